// polykeep export and polykeep list: the library's patches out to files and
// to the shell.
#include <unistd.h>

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

// A short digest that tells tones apart at a glance (FNV-1a of the 18
// bytes), as eight hex digits after `out`.
void AppendDigest(std::string* out, const Tone& tone) {
  uint32_t h = 2166136261u;
  for (uint8_t b : tone) h = (h ^ b) * 16777619u;
  static const char kHex[] = "0123456789ABCDEF";
  char text[8];
  for (int i = 7; i >= 0; --i, h >>= 4) text[i] = kHex[h & 0xF];
  out->append(text, sizeof text);
}

std::string Digest(const Tone& tone) {
  std::string text;
  AppendDigest(&text, tone);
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

// A text field as the listing shows it, padded to `width` characters. A
// text of printable ASCII alone (nearly every one) is its own UTF-8 and
// shows as it is; any other goes through the conversions.
// A text's control characters are shown, never sent to the terminal.
void AppendShown(std::string* out, const char* field, size_t size, size_t width) {
  size_t length = strnlen(field, size);
  for (size_t i = 0; i < length; ++i) {
    uint8_t b = static_cast<uint8_t>(field[i]);
    if (b < 0x20 || b >= 0x7F) {
      *out += PadRight(VisibleText(Text(field, size)), width);
      return;
    }
  }
  out->append(field, length);
  if (length < width) out->append(width - length, ' ');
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
  Arguments a(args, {"--instrument", "--search", "--format", "--channel", "-o", "--output", "--catalogue"},
              {"--force"});
  if (!a.ok()) return UsageError("export", a.error());
  if (!a.positional().empty()) return UsageError("export", "unexpected " + a.positional()[0]);
  if (a.Has("--instrument") && a.Has("--search"))
    return UsageError("export", "choose by --instrument or by --search, not both");
  std::string named = a.Value("--catalogue");
  // A catalogue named without a format has the format its name ends in.
  std::string format = a.Value("--format", EndsWith(named, ".csv") ? "csv" : "json");
  if (format != "syx" && format != "json" && format != "csv")
    return UsageError("export", "--format is syx, json or csv");
  if (format == "syx" && a.Has("--catalogue"))
    return UsageError("export", "--format syx writes no catalogue for --catalogue");
  uint8_t channel = 0;
  if (a.Has("--channel") && !ParseChannel(a.Value("--channel"), &channel))
    return UsageError("export", "--channel is 1 to 16");
  bool outputNamed = a.Has("-o") || a.Has("--output");
  std::string output = a.Value("-o", a.Value("--output", "DadoZado-export.syx"));
  if (output == "-" && named == "-")
    return UsageError("export", "the dumps and the catalogue cannot both go to the standard output");
  bool toStdout = output == "-";
  // Dumps are bytes, not text: on a terminal they would be taken as its
  // control codes.
  std::string syxPath = toStdout ? output : store::CallerPath(output);
  if (IsTerminal(syxPath))
    return UsageError("export", "-o " + output + " writes patch dumps, which are not for a terminal; "
                                "send them into a pipe or a file");
  // The catalogue goes beside the .syx (ending in .json or .csv, never a
  // library file's name), or where --catalogue says; beside the standard
  // output there is no place, so there it is written only when named.
  // Nor is there beside a device or a pipe (/dev/null, /dev/stdout).
  bool stream = toStdout || IsDeviceOrPipe(syxPath);
  std::string catalogue;
  if (format != "syx") catalogue = a.Has("--catalogue") ? named : stream ? "" : StemOf(output) + "." + format;
  std::string cataloguePath =
      catalogue.empty() || catalogue == "-" ? catalogue : store::CallerPath(catalogue);
  if (!catalogue.empty() && cataloguePath == syxPath)
    return UsageError("export", "the dumps and the catalogue need two names");
  if (!toStdout && IsLibraryFile(output)) return RefuseLibraryFile("export", output);
  if (a.Has("--catalogue") && named != "-" && IsLibraryFile(named))
    return RefuseLibraryFile("export", named);
  // Every file is checked before any is written: a refusal writes nothing.
  bool force = a.Has("--force");
  if (!toStdout && !MayReplace("export", output, syxPath, outputNamed, force, "-o names another"))
    return kExitFailed;
  if (!catalogue.empty() && catalogue != "-" &&
      !MayReplace("export", catalogue, cataloguePath, a.Has("--catalogue"), force,
                  "--catalogue names another"))
    return kExitFailed;

  ExportTarget target;
  target.syxPath = syxPath;
  target.format = format;
  target.cataloguePath = cataloguePath;
  target.channel = channel;
  target.catalogueVisible = !catalogue.empty() && IsTerminal(cataloguePath);
  size_t count = 0;
  if (!ExportPatches({Utf8ToCp437(a.Value("--instrument")), Utf8ToCp437(a.Value("--search"))}, target, &count))
    return kExitFailed;
  std::string written = toStdout ? "the standard output" : output;
  if (!catalogue.empty()) written += " and " + (catalogue == "-" ? std::string("the standard output") : catalogue);
  // What the command says goes where no file went.
  std::FILE* say = toStdout || catalogue == "-" || IsStandardOutput(syxPath) ||
                           (!catalogue.empty() && IsStandardOutput(cataloguePath))
                       ? stderr
                       : stdout;
  std::fprintf(say, "exported %zu patches to %s\n", count, VisibleText(written).c_str());
  if (count > 128)
    std::fprintf(say, "(more than 128: the patch numbers start again at A11 after B88)\n");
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
  // 78 columns for a description of up to 58 characters. The lines go out
  // in large writes: at 100,000 patches, a write per stdio buffer and a
  // formatted print per line were most of the command's time.
  std::string out;
  constexpr size_t kChunk = 64 << 10;
  out.reserve(kChunk + 256);
  for (const store::PatchRecord& r : patches) {
    AppendShown(&out, r.instrument, sizeof r.instrument, 10);
    out += ' ';
    AppendShown(&out, r.description, sizeof r.description, 58);
    out += ' ';
    AppendDigest(&out, ToneOf(r));
    out += '\n';
    if (out.size() >= kChunk) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (patches.empty()) std::fprintf(stderr, "no patches\n");
  return kExitOk;
}

}  // namespace xchg
