#include <strings.h>

#include <cstring>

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

std::string WriteCatalogueJson(const std::vector<CataloguePatch>& patches,
                               const std::string& syxName) {
  json list = json::array();
  for (const CataloguePatch& p : patches) {
    // Texts on file are bytes; anything that is not valid UTF-8 is kept as
    // it is readable rather than refused.
    list.push_back({{"position", p.position},
                    {"patch", PatchName(p.patch)},
                    {"instrument", p.instrument},
                    {"description", p.description},
                    {"tone", ToneHex(p.tone)},
                    {"parameters", ParametersObject(p.tone)}});
  }
  json doc = {{"format", "polykeep catalogue"}, {"version", 1}, {"patches", list}};
  if (!syxName.empty()) doc["syx"] = syxName;
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string WriteCatalogueCsv(const std::vector<CataloguePatch>& patches) {
  Tone zero{};
  std::string out = "position,patch,instrument,description,tone";
  for (const NamedValue& v : DecodeTone(zero)) {
    out += ',';
    out += CsvField(v.name);
  }
  out += "\r\n";
  for (const CataloguePatch& p : patches) {
    out += std::to_string(p.position) + "," + PatchName(p.patch) + "," + CsvField(p.instrument) +
           "," + CsvField(p.description) + "," + ToneHex(p.tone);
    for (const NamedValue& v : DecodeTone(p.tone)) {
      out += ',';
      out += v.isNumber ? std::to_string(v.number) : CsvField(v.text);
    }
    out += "\r\n";
  }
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

std::vector<const CatalogueEntry*> MatchCatalogue(const std::vector<CatalogueEntry>& entries,
                                                  const std::vector<Tone>& tones) {
  std::vector<const CatalogueEntry*> out(tones.size(), nullptr);
  std::vector<bool> taken(entries.size(), false);
  for (size_t i = 0; i < tones.size(); ++i) {
    for (const CatalogueEntry& e : entries)
      if (e.position == static_cast<long>(i) && (!e.hasTone || e.tone == tones[i])) {
        out[i] = &e;
        break;
      }
    if (out[i] != nullptr) continue;
    // A catalogue written by hand or by another tool may leave positions
    // out: its tones still say which entry is which.
    for (size_t k = 0; k < entries.size(); ++k)
      if (!taken[k] && entries[k].position < 0 && entries[k].hasTone && entries[k].tone == tones[i]) {
        taken[k] = true;
        out[i] = &entries[k];
        break;
      }
  }
  return out;
}

}  // namespace xchg
