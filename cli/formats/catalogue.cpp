#include <strings.h>

#include <cstring>
#include <algorithm>
#include <deque>
#include <map>

#include <nlohmann/json.hpp>

#include "cli/formats/formats.h"
#include "cli/formats/json_events.h"
#include "tone/tone.h"

namespace xchg {
namespace {

using json = nlohmann::ordered_json;

NamedValue Number(std::string name, int value) { return {std::move(name), true, value, ""}; }
NamedValue Text(std::string name, std::string value) {
  return {std::move(name), false, 0, std::move(value)};
}

// Quotes a CSV field when it holds a separator, a quote or a line end.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

namespace {

// The parameters a tone decodes to, without their names (ParameterNames),
// in DecodeTone's order.
constexpr int kParameterCount = tone::kSliderCount + 8;
struct ParameterValue {
  bool isNumber = true;
  int number = 0;
  char text[8] = {};
};

void SetText(ParameterValue* v, const char* text) {
  v->isNumber = false;
  std::snprintf(v->text, sizeof v->text, "%s", text);
}

void ParameterValues(const Tone& tone, ParameterValue (&values)[kParameterCount]) {
  for (int i = 0; i < tone::kSliderCount; ++i) values[i].number = tone[i];
  uint8_t s1 = tone[16], s2 = tone[17];
  ParameterValue* v = values + tone::kSliderCount;
  v->isNumber = false;
  std::snprintf(v->text, sizeof v->text, "%d'", tone::RangeFeet(s1));
  SetText(++v, (s1 & tone::kPulse) ? "on" : "off");
  SetText(++v, (s1 & tone::kSaw) ? "on" : "off");
  SetText(++v, tone::ChorusName(tone::ChorusOf(s1)));
  SetText(++v, (s2 & tone::kPwmManual) ? "MAN" : "LFO");
  SetText(++v, (s2 & tone::kEnvInverted) ? "-" : "+");
  SetText(++v, (s2 & tone::kVcaGate) ? "GATE" : "ENV");
  (++v)->number = tone::HighPass(s2);
}

const std::vector<std::string>& ParameterNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (int i = 0; i < tone::kSliderCount; ++i)
      n.push_back(std::string(tone::kSliderSections[i]) + " " + tone::kSliderLabels[i]);
    for (const char* name : {"range", "pulse", "saw", "chorus", "PWM", "VCF ENV polarity", "VCA", "HPF"})
      n.push_back(name);
    return n;
  }();
  return names;
}

}  // namespace

std::vector<NamedValue> DecodeTone(const Tone& tone) {
  ParameterValue values[kParameterCount];
  ParameterValues(tone, values);
  std::vector<NamedValue> out;
  for (int i = 0; i < kParameterCount; ++i)
    out.push_back(values[i].isNumber ? Number(ParameterNames()[i], values[i].number)
                                     : Text(ParameterNames()[i], values[i].text));
  return out;
}

namespace {

std::string Dump(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

// A text as the whole document's dump writes it. Printable ASCII other
// than a quote or a backslash (nearly every text) needs no escape and no
// look at its UTF-8, and is written here; anything else by the dump itself
// (its escapes, U+FFFD for bytes that are not UTF-8).
void AppendJsonText(std::string* out, std::string_view text) {
  for (char c : text) {
    uint8_t b = static_cast<uint8_t>(c);
    if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') {
      *out += Dump(json(std::string(text)));
      return;
    }
  }
  *out += '"';
  out->append(text);
  *out += '"';
}

}  // namespace

std::string CatalogueJsonBegin() { return "{\n  \"format\": \"polykeep catalogue\",\n  \"version\": 1,\n  \"patches\": ["; }

// A patch's object as the whole document's dump shows it inside the list,
// two levels in, written field by field: the dump of an object built for
// each patch was nearly all of an export's time.
std::string CatalogueJsonPatch(const CataloguePatch& p, size_t index) {
  std::string out = index == 0 ? "\n    {\n      \"position\": " : ",\n    {\n      \"position\": ";
  out.reserve(1024);
  out += std::to_string(p.position);
  out += ",\n      \"patch\": ";
  AppendJsonText(&out, PatchName(p.patch));
  out += ",\n      \"instrument\": ";
  AppendJsonText(&out, p.instrument);
  out += ",\n      \"description\": ";
  AppendJsonText(&out, p.description);
  out += ",\n      \"tone\": ";
  AppendJsonText(&out, ToneHex(p.tone));
  out += ",\n      \"parameters\": {";
  ParameterValue values[kParameterCount];
  ParameterValues(p.tone, values);
  const std::vector<std::string>& names = ParameterNames();
  for (int i = 0; i < kParameterCount; ++i) {
    out += i == 0 ? "\n        " : ",\n        ";
    AppendJsonText(&out, names[i]);
    out += ": ";
    if (values[i].isNumber)
      out += std::to_string(values[i].number);
    else
      AppendJsonText(&out, values[i].text);
  }
  out += "\n      }\n    }";
  return out;
}

std::string CatalogueJsonEnd(size_t count, const std::string& syxName) {
  std::string out = count == 0 ? "]" : "\n  ]";
  if (!syxName.empty()) out += ",\n  \"syx\": " + Dump(json(syxName));
  return out + "\n}\n";
}

std::string WriteCatalogueJson(const std::vector<CataloguePatch>& patches,
                               const std::string& syxName) {
  std::string out = CatalogueJsonBegin();
  for (size_t i = 0; i < patches.size(); ++i) out += CatalogueJsonPatch(patches[i], i);
  return out + CatalogueJsonEnd(patches.size(), syxName);
}

std::string CatalogueCsvHeader() {
  Tone zero{};
  std::string out = "position,patch,instrument,description,tone";
  for (const NamedValue& v : DecodeTone(zero)) {
    out += ',';
    out += CsvField(v.name);
  }
  return out + "\r\n";
}

std::string CatalogueCsvRow(const CataloguePatch& p) {
  std::string out = std::to_string(p.position) + "," + PatchName(p.patch) + "," + CsvField(p.instrument) +
                    "," + CsvField(p.description) + "," + ToneHex(p.tone);
  ParameterValue values[kParameterCount];
  ParameterValues(p.tone, values);
  for (const ParameterValue& v : values) {
    out += ',';
    out += v.isNumber ? std::to_string(v.number) : CsvField(v.text);
  }
  return out + "\r\n";
}

std::string WriteCatalogueCsv(const std::vector<CataloguePatch>& patches) {
  std::string out = CatalogueCsvHeader();
  for (const CataloguePatch& p : patches) out += CatalogueCsvRow(p);
  return out;
}

namespace {

// Reads a catalogue as the parser goes, keeping only the entries, not the
// whole document in memory (a map per patch and a string per key, built to
// look four keys up). What it finds is what the document read whole gives: a key given twice counts by its last value, the first entry
// that is wrong is the one named, and text that is not JSON is refused
// before anything else.
class CatalogueReader : public JsonSax {
 public:
  // One of an entry's fields as the document gives it.
  struct Field {
    enum Kind { kAbsent, kText, kInteger, kOther } kind = kAbsent;
    std::string text;
    long long number = 0;  // an integer; out of range when `big`
    bool big = false;
  };

  bool null() override { return Scalar(Field{}); }
  bool boolean(bool) override { return Scalar(Other()); }
  bool number_integer(number_integer_t v) override {
    Field f;
    f.kind = Field::kInteger;
    f.number = v;
    return Scalar(std::move(f));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Field f;
    f.kind = Field::kInteger;
    f.big = v > (1ULL << 30);
    f.number = f.big ? 0 : static_cast<long long>(v);
    return Scalar(std::move(f));
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar(Other()); }
  bool string(string_t& v) override {
    Field f;
    f.kind = Field::kText;
    f.text = std::move(v);
    return Scalar(std::move(f));
  }
  bool binary(binary_t&) override { return Scalar(Other()); }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ == 1 && rootObject_) {
      patchesKey_ = k == "patches";
    } else if (inItem_ && depth_ == listDepth_ + 2) {
      field_ = k == "instrument" ? 0 : k == "description" ? 1 : k == "position" ? 2 : k == "tone" ? 3 : -1;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // After a parse that succeeded.
  bool Finish(std::vector<CatalogueEntry>* entries, std::string* error) {
    if (rootObject_ && !listSeen_) {
      *error = "no \"patches\" list";
      return false;
    }
    if (!listIsArray_) {
      *error = "\"patches\" is not a list";
      return false;
    }
    if (!error_.empty()) {
      *error = error_;
      return false;
    }
    *entries = std::move(entries_);
    return true;
  }

 private:
  static Field Other() {
    Field f;
    f.kind = Field::kOther;
    return f;
  }

  // Where the next value stands: the start of the list, an element of it,
  // or a field of the entry being read.
  void BeginList(bool isArray) {
    listSeen_ = true;
    listIsArray_ = isArray;
    entries_.clear();
    error_.clear();
    index_ = 0;
  }
  // A value at the top that is no object is the list (or not a list).
  bool AtListStart() const {
    return depth_ == 0 ? !rootObject_ : depth_ == 1 && rootObject_ && patchesKey_;
  }
  bool AtElement() const { return listDepth_ >= 0 && depth_ == listDepth_ + 1; }

  bool Scalar(Field f) {
    if (AtListStart()) {
      BeginList(false);
      return true;
    }
    if (AtElement()) {
      NotAnObject();
      return true;
    }
    if (inItem_ && depth_ == listDepth_ + 2) Take(std::move(f));
    return true;
  }

  bool Open(bool object) {
    if (depth_ == 0) rootObject_ = object;
    if (AtListStart() && !(depth_ == 0 && object)) {
      BeginList(!object);
      if (!object) listDepth_ = depth_;
    } else if (AtElement()) {
      if (object) {
        inItem_ = true;
        fields_[0] = fields_[1] = fields_[2] = fields_[3] = Field{};
      } else {
        NotAnObject();
      }
    } else if (inItem_ && depth_ == listDepth_ + 2) {
      Take(Other());
    }
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    if (inItem_ && depth_ == listDepth_ + 1) {
      inItem_ = false;
      EndItem();
    } else if (listDepth_ >= 0 && depth_ == listDepth_) {
      listDepth_ = -1;
    }
    return true;
  }

  void Take(Field f) {
    if (field_ >= 0) fields_[field_] = std::move(f);
  }

  std::string Where() const { return "patch " + std::to_string(index_); }

  void NotAnObject() {
    if (error_.empty()) error_ = Where() + " is not an object";
    ++index_;
  }

  void EndItem() {
    size_t index = index_++;
    if (!error_.empty()) return;
    auto where = [&] { return "patch " + std::to_string(index); };
    CatalogueEntry e;
    static const char* const kTexts[] = {"instrument", "description"};
    std::string* texts[] = {&e.instrument, &e.description};
    for (int i = 0; i < 2; ++i) {
      Field& f = fields_[i];
      if (f.kind == Field::kAbsent) continue;
      if (f.kind != Field::kText) {
        error_ = where() + ": \"" + kTexts[i] + "\" is not a text";
        return;
      }
      *texts[i] = std::move(f.text);  // the fields start again with the next entry
    }
    if (const Field& f = fields_[2]; f.kind != Field::kAbsent) {
      if (f.kind != Field::kInteger || f.big || f.number < 0 || f.number > (1LL << 30)) {
        error_ = where() + ": \"position\" is not a whole number of 0 or more";
        return;
      }
      e.position = static_cast<long>(f.number);
    }
    if (const Field& f = fields_[3]; f.kind != Field::kAbsent) {
      if (f.kind != Field::kText) {
        error_ = where() + ": \"tone\" is not a text";
        return;
      }
      if (!f.text.empty()) {
        if (!ParseToneHex(f.text, &e.tone)) {
          error_ = where() + ": \"tone\" is not 18 bytes of 00-7F as 36 hex digits";
          return;
        }
        e.hasTone = true;
      }
    }
    entries_.push_back(std::move(e));
  }

  int depth_ = 0;             // containers open around the next value
  bool rootObject_ = false;   // the document is an object (else the list itself)
  bool patchesKey_ = false;   // the root object's current key is "patches"
  bool listSeen_ = false;
  bool listIsArray_ = false;
  int listDepth_ = -1;        // depth_ at which the list opened, -1 outside it
  bool inItem_ = false;
  int field_ = -1;            // which of the entry's fields the current key is
  Field fields_[4];
  size_t index_ = 0;          // the element's place in the list
  std::vector<CatalogueEntry> entries_;
  std::string error_;         // the first entry that is wrong
};

}  // namespace

bool ParseCatalogueJson(std::string_view text, std::vector<CatalogueEntry>* entries,
                        std::string* error) {
  CatalogueReader reader;
  if (!ReadJson(text, &reader)) {
    *error = "not valid JSON";
    return false;
  }
  return reader.Finish(entries, error);
}

namespace {

// The fields of CSV records (RFC 4180: quoted fields may hold separators,
// quotes doubled and line ends; lines end in CR LF or LF alone), one record
// at a time.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {
    // A spreadsheet's UTF-8 mark before the first field is no part of it.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
  }
  bool AtEnd() const { return at_ >= text_.size(); }
  // The next record's fields; false with *error for a quote left open.
  bool Next(std::vector<std::string>* fields, std::string* error) {
    fields->assign(1, "");
    bool quoted = false;
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (quoted) {
        if (c != '"') {
          fields->back() += c;
        } else if (at_ < text_.size() && text_[at_] == '"') {
          fields->back() += '"';
          ++at_;
        } else {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == ',') {
        fields->emplace_back();
      } else if (c == '\n') {
        break;
      } else if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') {
        ++at_;
        break;
      } else {
        fields->back() += c;
      }
    }
    if (quoted) {
      *error = "a quoted field does not end";
      return false;
    }
    return true;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

bool ParseCatalogueCsv(std::string_view text, std::vector<CatalogueEntry>* entries,
                       std::string* error) {
  CsvReader reader(text);
  std::vector<std::string> header, fields;
  if (!reader.Next(&header, error)) {
    *error = "the header line: " + *error;
    return false;
  }
  // The columns are found by their names, so that a spreadsheet may have
  // moved them, left out the parameters or added columns of its own; a name
  // typed by hand may have blanks around it or capitals.
  auto trimmed = [](std::string text) {
    size_t first = text.find_first_not_of(' '), last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  };
  auto column = [&](const char* name) -> long {
    for (size_t k = 0; k < header.size(); ++k) {
      std::string h = trimmed(header[k]);
      if (h.size() == std::strlen(name) && strncasecmp(h.c_str(), name, h.size()) == 0)
        return static_cast<long>(k);
    }
    return -1;
  };
  long position = column("position"), instrument = column("instrument"),
       description = column("description"), tone = column("tone");
  if (tone < 0) {
    *error = "no \"tone\" column in the first line (the columns of polykeep export's CSV: "
             "position,patch,instrument,description,tone,...)";
    return false;
  }
  auto field = [&](long k) -> std::string {
    return k >= 0 && static_cast<size_t>(k) < fields.size() ? fields[static_cast<size_t>(k)] : "";
  };
  std::vector<CatalogueEntry> out;
  for (size_t line = 2; !reader.AtEnd(); ++line) {
    std::string where = "line " + std::to_string(line);
    if (!reader.Next(&fields, error)) {
      *error = where + ": " + *error;
      return false;
    }
    if (fields.size() == 1 && fields[0].empty()) continue;  // a blank line
    CatalogueEntry e;
    e.instrument = field(instrument);
    e.description = field(description);
    if (std::string p = field(position); !p.empty()) {
      bool digits = p.size() <= 10 && p.find_first_not_of("0123456789") == std::string::npos;
      long long value = digits ? std::stoll(p) : -1;
      if (!digits || value > (1LL << 30)) {
        *error = where + ": \"position\" is not a whole number of 0 or more";
        return false;
      }
      e.position = static_cast<long>(value);
    }
    if (std::string hex = trimmed(field(tone)); !hex.empty()) {
      if (!ParseToneHex(hex, &e.tone)) {
        *error = where + ": \"tone\" is not 18 bytes of 00-7F as 36 hex digits";
        return false;
      }
      e.hasTone = true;
    }
    out.push_back(std::move(e));
  }
  *entries = std::move(out);
  return true;
}

const CatalogueEntry* CatalogueEntryFor(const std::vector<CatalogueEntry>& entries,
                                        size_t position, const Tone& tone) {
  for (const CatalogueEntry& e : entries)
    if (e.position == static_cast<long>(position) && (!e.hasTone || e.tone == tone)) return &e;
  return nullptr;
}

CatalogueIndex::CatalogueIndex(const std::vector<CatalogueEntry>& entries) : entries_(entries) {
  byPosition_.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) byPosition_[i] = i;
  std::stable_sort(byPosition_.begin(), byPosition_.end(),
                   [&](size_t a, size_t b) { return entries[a].position < entries[b].position; });
}

const CatalogueEntry* CatalogueIndex::EntryFor(size_t position, const Tone& tone) const {
  long wanted = static_cast<long>(position);
  auto first = std::lower_bound(byPosition_.begin(), byPosition_.end(), wanted,
                                [&](size_t i, long at) { return entries_[i].position < at; });
  // The first entry in file order that fits, as CatalogueEntryFor takes it.
  for (auto it = first; it != byPosition_.end() && entries_[*it].position == wanted; ++it) {
    const CatalogueEntry& e = entries_[*it];
    if (!e.hasTone || e.tone == tone) return &e;
  }
  return nullptr;
}

std::vector<const CatalogueEntry*> MatchCatalogue(const std::vector<CatalogueEntry>& entries,
                                                  const std::vector<Tone>& tones) {
  std::vector<const CatalogueEntry*> out(tones.size(), nullptr);
  CatalogueIndex byPosition(entries);
  // A catalogue written by hand or by another tool may leave positions
  // out: its tones still say which entry is which, each entry naming one
  // tone, taken in file order.
  std::map<Tone, std::deque<size_t>> byTone;
  for (size_t k = 0; k < entries.size(); ++k)
    if (entries[k].position < 0 && entries[k].hasTone) byTone[entries[k].tone].push_back(k);
  for (size_t i = 0; i < tones.size(); ++i) {
    out[i] = byPosition.EntryFor(i, tones[i]);
    if (out[i] != nullptr) continue;
    auto it = byTone.find(tones[i]);
    if (it == byTone.end() || it->second.empty()) continue;
    out[i] = &entries[it->second.front()];
    it->second.pop_front();
  }
  return out;
}

}  // namespace xchg
