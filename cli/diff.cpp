// polykeep diff: where two tones differ, control by control, by the names
// and in the values the front panel shows.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/common.h"
#include "store/library.h"
#include "tone/controls.h"

namespace xchg {
namespace {

constexpr size_t kMaxSyxSize = 64u << 20;

struct Chosen {
  std::string given;  // as the command line named it
  Tone tone{};
};

// FILE.syx or FILE.syx:N, N counting the file's tones from 1.
bool ToneFromSyx(const std::string& given, Tone* tone, std::string* error) {
  // Position 0 stands for no :N given. The last colon counts, and only when .syx comes before it,
  // so a:b/bank.syx is all path while a:b/bank.syx:3 splits into a:b/bank.syx and 3.
  std::string path = given;
  long position = 0;
  size_t colon = given.rfind(':');
  if (colon != std::string::npos && EndsWith(given.substr(0, colon), ".syx")) {
    path = given.substr(0, colon);
    std::string number = given.substr(colon + 1);
    char* end = nullptr;
    position = std::strtol(number.c_str(), &end, 10);
    // strtol must reach the end of the text: 3x stops at the x. 0 and -1 fall below the first
    // position, and a number too large for a long becomes LONG_MAX, which the tone count refuses
    // below.
    if (number.empty() || *end != '\0' || position < 1) {
      *error = "no tone position '" + number + "' in " + given + " (1 is the file's first tone)";
      return false;
    }
  }
  Bytes data;
  if (!ReadWholeFile(store::CallerPath(path), kMaxSyxSize, &data, error)) return false;
  SyxScan scan = ParseSyx(data.data(), data.size());
  // Without :N the file must hold exactly one tone, so a file with none is refused here as well as
  // one with several.
  if (position == 0) {
    if (scan.tones.size() != 1) {
      *error = path + " holds " + std::to_string(scan.tones.size()) + " tones; say which: " + path + ":N";
      return false;
    }
    position = 1;
  }
  // The position is at least 1 by now, so the cast cannot wrap and position - 1 below is a valid
  // index.
  if (static_cast<size_t>(position) > scan.tones.size()) {
    *error = path + " holds " + std::to_string(scan.tones.size()) + " tones, not " + std::to_string(position);
    return false;
  }
  *tone = scan.tones[static_cast<size_t>(position - 1)].tone;
  return true;
}

bool ToneFromLibrary(const std::string& text, Tone* tone, std::string* error) {
  int fd = OpenLibrary(false, error);
  if (fd < 0) return false;
  std::vector<store::PatchRecord> found;
  PatchFilter filter{"", Utf8ToCp437(text)};
  bool good = ReadPatches(fd, filter, &found, error);
  // Closed before the result is looked at, so that both outcomes release the library. This
  // function only reads, so there is no work of its own to wait for.
  CloseWithoutWaiting(fd);
  if (!good) return false;
  if (found.size() != 1) {
    *error = "--search '" + text + "' finds " + std::to_string(found.size()) +
             " patches; it must find exactly one";
    return false;
  }
  *tone = ToneOf(found[0]);
  return true;
}

bool Take(const std::string& given, Tone* tone, std::string* error) {
  if (ParseToneHex(given, tone)) return true;
  // The right length in hex digits (2 x 18 = 36) yet refused by ParseToneHex: this names the
  // broken rule instead of falling through to the general complaint.
  if (given.size() == 2 * tone->size() &&
      given.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    *error = given + " is no tone: every byte of one is below 80";
    return false;
  }
  if (EndsWith(given, ".syx") || given.find(".syx:") != std::string::npos ||
      given.find(".SYX:") != std::string::npos)
    return ToneFromSyx(given, tone, error);
  *error = "'" + given + "' is neither 36 hexadecimal digits nor a .syx file (FILE.syx:N)";
  return false;
}

}  // namespace

// Resolves the tones from left to right as it meets them, so the first that fails ends the command
// with kExitFailed before later ones are looked at. The status is kExitOk whether or not the two
// tones differ.
int RunDiff(const std::vector<std::string>& args) {
  std::vector<Chosen> tones;
  bool json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string error;
    Chosen c;
    if (a == "--json") {
      json = true;
      continue;
    }
    if (a == "--search") {
      if (i + 1 >= args.size()) return UsageError("diff", "--search needs a text");
      // Stepping i here keeps the loop from seeing the text again, so a search text that begins
      // with a dash is not read as an option.
      c.given = "--search " + args[++i];
      if (!ToneFromLibrary(args[i], &c.tone, &error)) {
        Complain("diff: " + error);
        return kExitFailed;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError("diff", "unknown option " + a);
    } else {
      c.given = a;
      if (!Take(a, &c.tone, &error)) {
        Complain("diff: " + error);
        return kExitFailed;
      }
    }
    tones.push_back(c);
  }
  if (tones.size() != 2) return UsageError("diff", "two tones are compared, not " + std::to_string(tones.size()));

  const uint8_t* a = tones[0].tone.data();
  const uint8_t* b = tones[1].tone.data();
  std::vector<int> differ;
  // Compared by control value, not byte by byte. The numbers are gathered in rising order, which
  // both outputs keep.
  for (int control = 0; control < tone::kControlCount; ++control) {
    if (tone::ControlValue(a, control) != tone::ControlValue(b, control)) differ.push_back(control);
  }
  if (json) {
    // Made an array from the start so that equal tones give [] rather than null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int control : differ)
      list.push_back({{"control", tone::kControls[control].name},
                      {"parameter", tone::kControls[control].parameter},
                      {"a", tone::ControlValueText(a, control)},
                      {"b", tone::ControlValueText(b, control)}});
    nlohmann::ordered_json out = {{"a", ToneHex(tones[0].tone)},
                                  {"b", ToneHex(tones[1].tone)},
                                  {"same", differ.empty()},
                                  {"differences", list}};
    std::printf("%s\n", out.dump(2).c_str());
    return kExitOk;
  }
  if (differ.empty()) {
    std::printf("the two tones are the same\n");
    return kExitOk;
  }
  // The heading uses the same widths as the rows, 13 and 6, to keep the columns in line.
  std::printf("%-13s %-6s %s\n", "", "A", "B");
  for (int control : differ)
    std::printf("%-13s %-6s %s\n", tone::kControls[control].name, tone::ControlValueText(a, control).c_str(),
                tone::ControlValueText(b, control).c_str());
  return kExitOk;
}

}  // namespace xchg
