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

}  // namespace xchg
