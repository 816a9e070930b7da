#include <strings.h>

#include <cstring>
#include <algorithm>
#include <deque>
#include <map>

#include <nlohmann/json.hpp>

#include "cli/formats/formats.h"
#include "tone/tone.h"

namespace xchg {
namespace {

using json = nlohmann::ordered_json;

NamedValue Number(std::string name, int value) { return {std::move(name), true, value, ""}; }
NamedValue Text(std::string name, std::string value) {
  return {std::move(name), false, 0, std::move(value)};
}

json ParametersObject(const Tone& tone) {
  json parameters = json::object();
  for (const NamedValue& v : DecodeTone(tone)) {
    if (v.isNumber)
      parameters[v.name] = v.number;
    else
      parameters[v.name] = v.text;
  }
  return parameters;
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

std::vector<NamedValue> DecodeTone(const Tone& tone) {
  std::vector<NamedValue> values;
  for (int i = 0; i < tone::kSliderCount; ++i)
    values.push_back(
        Number(std::string(tone::kSliderSections[i]) + " " + tone::kSliderLabels[i], tone[i]));
  uint8_t s1 = tone[16], s2 = tone[17];
  values.push_back(Text("range", std::to_string(tone::RangeFeet(s1)) + "'"));
  values.push_back(Text("pulse", (s1 & tone::kPulse) ? "on" : "off"));
  values.push_back(Text("saw", (s1 & tone::kSaw) ? "on" : "off"));
  values.push_back(Text("chorus", tone::ChorusName(tone::ChorusOf(s1))));
  values.push_back(Text("PWM", (s2 & tone::kPwmManual) ? "MAN" : "LFO"));
  values.push_back(Text("VCF ENV polarity", (s2 & tone::kEnvInverted) ? "-" : "+"));
  values.push_back(Text("VCA", (s2 & tone::kVcaGate) ? "GATE" : "ENV"));
  values.push_back(Number("HPF", tone::HighPass(s2)));
  return values;
}

namespace {

// A patch's object as the whole document's dump shows it inside the list.
json PatchObject(const CataloguePatch& p) {
  // Texts on file are bytes; anything that is not valid UTF-8 is kept as
  // it is readable rather than refused.
  return {{"position", p.position},
          {"patch", PatchName(p.patch)},
          {"instrument", p.instrument},
          {"description", p.description},
          {"tone", ToneHex(p.tone)},
          {"parameters", ParametersObject(p.tone)}};
}

std::string Dump(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string CatalogueJsonBegin() { return "{\n  \"format\": \"polykeep catalogue\",\n  \"version\": 1,\n  \"patches\": ["; }

std::string CatalogueJsonPatch(const CataloguePatch& patch, size_t index) {
  // Two levels in: every line of the patch's own dump four blanks further.
  std::string object = Dump(PatchObject(patch));
  std::string out = index == 0 ? "\n    " : ",\n    ";
  out.reserve(out.size() + object.size() + object.size() / 8);
  for (char c : object) {
    out += c;
    if (c == '\n') out += "    ";
  }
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
  for (const NamedValue& v : DecodeTone(p.tone)) {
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

bool ParseCatalogueJson(std::string_view text, std::vector<CatalogueEntry>* entries,
                        std::string* error) {
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    *error = "not valid JSON";
    return false;
  }
  const json* list = &doc;
  if (doc.is_object()) {
    auto it = doc.find("patches");
    if (it == doc.end()) {
      *error = "no \"patches\" list";
      return false;
    }
    list = &*it;
  }
  if (!list->is_array()) {
    *error = "\"patches\" is not a list";
    return false;
  }
  std::vector<CatalogueEntry> out;
  size_t index = 0;
  for (const json& item : *list) {
    std::string where = "patch " + std::to_string(index++);
    if (!item.is_object()) {
      *error = where + " is not an object";
      return false;
    }
    CatalogueEntry e;
    auto text_of = [&](const char* key, std::string* value) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) return true;
      if (!it->is_string()) {
        *error = where + ": \"" + key + "\" is not a text";
        return false;
      }
      *value = it->get<std::string>();
      return true;
    };
    if (!text_of("instrument", &e.instrument) || !text_of("description", &e.description))
      return false;
    if (auto it = item.find("position"); it != item.end() && !it->is_null()) {
      if (!it->is_number_integer() || it->get<long long>() < 0 ||
          it->get<long long>() > (1LL << 30)) {
        *error = where + ": \"position\" is not a whole number of 0 or more";
        return false;
      }
      e.position = static_cast<long>(it->get<long long>());
    }
    std::string hex;
    if (!text_of("tone", &hex)) return false;
    if (!hex.empty()) {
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
