// polykeep export and polykeep list: the library's patches out to files and
// to the shell.
#include <cstring>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/export_stream.h"
#include "isam/isam.h"
#include "pc/files.h"
#include "store/library.h"

namespace xchg {
namespace {

// A text field of a record, for the world outside: UTF-8.
std::string Text(const char* field, size_t size) {
  return Cp437ToUtf8(std::string_view(field, strnlen(field, size)));
}

// A short digest that tells tones apart at a glance (FNV-1a of the 18 bytes).
std::string Digest(const Tone& tone) {
  uint32_t h = 2166136261u;
  for (uint8_t b : tone) h = (h ^ b) * 16777619u;
  char text[12];
  std::snprintf(text, sizeof text, "%08X", h);
  return text;
}

// Blanks after a UTF-8 text up to `width` characters.
std::string PadRight(std::string text, size_t width) {
  size_t characters = 0;
  for (char c : text)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++characters;
  if (characters < width) text.append(width - characters, ' ');
  return text;
}

// Opens the library and reads the patches the options choose.
bool ChosenPatches(const Arguments& a, std::vector<store::PatchRecord>* patches) {
  std::string error;
  int fd = OpenLibrary(false, &error);
  if (fd < 0) {
    Complain(error);
    return false;
  }
  PatchFilter filter{Utf8ToCp437(a.Value("--instrument")), Utf8ToCp437(a.Value("--search"))};
  bool good = ReadPatches(fd, filter, patches, &error);
  CloseWithoutWaiting(fd);  // nothing of its own to finish
  if (!good) Complain(error);
  return good;
}

std::string StemOf(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    return path.substr(0, dot);
  return path;
}

}  // namespace

int RunExport(const std::vector<std::string>& args) {
  Arguments a(args, {"--instrument", "--search", "--format", "--channel", "-o", "--output"}, {});
  if (!a.ok()) return UsageError("export", a.error());
  if (!a.positional().empty()) return UsageError("export", "unexpected " + a.positional()[0]);
  if (a.Has("--instrument") && a.Has("--search"))
    return UsageError("export", "choose by --instrument or by --search, not both");
  std::string format = a.Value("--format", "json");
  if (format != "syx" && format != "json" && format != "csv")
    return UsageError("export", "--format is syx, json or csv");
  uint8_t channel = 0;
  if (a.Has("--channel") && !ParseChannel(a.Value("--channel"), &channel))
    return UsageError("export", "--channel is 1 to 16");
  std::string output = a.Value("-o", a.Value("--output", "DadoZado-export.syx"));
  std::string syxPath = store::CallerPath(output);
  // The catalogue beside it ends in .json or .csv, never a library file's name.
  std::string cataloguePath = StemOf(syxPath) + "." + format;
  if (IsLibraryFile(output)) return RefuseLibraryFile("export", output);

  PatchFilter filter{Utf8ToCp437(a.Value("--instrument")), Utf8ToCp437(a.Value("--search"))};
  size_t count = 0;
  if (!ExportPatches(filter, {syxPath, format, cataloguePath, channel}, &count)) return kExitFailed;
  std::string written = output;
  if (format != "syx") written += " and " + StemOf(output) + "." + format;
  std::printf("exported %zu patches to %s\n", count, written.c_str());
  if (count > 128)
    std::printf("(more than 128: the patch numbers start again at A11 after B88)\n");
  return kExitOk;
}

int RunList(const std::vector<std::string>& args) {
  Arguments a(args, {"--instrument", "--search"}, {"--json"});
  if (!a.ok()) return UsageError("list", a.error());
  if (!a.positional().empty()) return UsageError("list", "unexpected " + a.positional()[0]);
  std::vector<store::PatchRecord> patches;
  if (!ChosenPatches(a, &patches)) return kExitFailed;
  if (a.Has("--json")) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const store::PatchRecord& r : patches)
      list.push_back({{"instrument", Text(r.instrument, sizeof r.instrument)},
                      {"description", Text(r.description, sizeof r.description)},
                      {"tone", ToneHex(ToneOf(r))},
                      {"digest", Digest(ToneOf(r))}});
    std::printf("%s\n",
                list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    return kExitOk;
  }
  for (const store::PatchRecord& r : patches)
    // 78 columns for a description of up to 58 characters.
    std::printf("%s %s %s\n", PadRight(Text(r.instrument, sizeof r.instrument), 10).c_str(),
                PadRight(Text(r.description, sizeof r.description), 58).c_str(),
                Digest(ToneOf(r)).c_str());
  if (patches.empty()) std::fprintf(stderr, "no patches\n");
  return kExitOk;
}

}  // namespace xchg
