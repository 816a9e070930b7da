#include "cli/export_stream.h"

#include <cstring>
#include <vector>

#include "cli/file_whole.h"
#include "isam/isam.h"
#include "pc/files.h"

namespace xchg {
namespace {

// A text field of a record, for the world outside: UTF-8.
std::string Text(const char* field, size_t size) {
  return Cp437ToUtf8(std::string_view(field, strnlen(field, size)));
}

// A CSV's text as a terminal shows it: control characters visibly, as list
// shows them, its line ends as they are.
std::string Shown(const std::string& text) {
  std::string shown;
  for (char c : text) shown += c == '\r' || c == '\n' ? std::string(1, c) : VisibleText(std::string(1, c));
  return shown;
}

}  // namespace

bool ExportPatches(const PatchFilter& filter, const ExportTarget& target, size_t* count) {
  std::string error;
  // One pass through the library, written out as it is read: a read cache
  // the size of the library's files would make the command's memory grow
  // with the library, for blocks read once. (A listing keeps its cache: it
  // reads ahead through it, and its time is what a user waits for.)
  isreadcachelimit(0);
  int fd = OpenLibrary(false, &error);
  if (fd < 0) {
    Complain(error);
    return false;
  }
  bool catalogue = target.format != "syx" && !target.cataloguePath.empty();
  bool json = target.format == "json";
  FileWhole syx, text;
  bool good = syx.Open(target.syxPath, &error) && (!catalogue || text.Open(target.cataloguePath, &error));
  if (!good) {
    CloseWithoutWaiting(fd);
    Complain(error);
    return false;
  }
  // A catalogue says which file its dumps are in, when they are in one.
  std::string name = target.syxPath == "-" ? "" : pc::LastName(target.syxPath);
  if (catalogue) text.Add(json ? CatalogueJsonBegin() : CatalogueCsvHeader());
  size_t n = 0;
  // Into the standard output, a device or a pipe the reads are not held as
  // one run: a pipe read slowly would keep the library's writers waiting as
  // long.
  bool hold = !syx.Streams() && !(catalogue && text.Streams());
  bool read = ForEachPatch(
      fd, filter,
      [&](const store::PatchRecord& r) {
        uint8_t patch = static_cast<uint8_t>(n % 128);  // memories in order, wrapping after B88
        Tone tone = ToneOf(r);
        Bytes dump = EncodePatchDump(target.channel, patch, tone);
        syx.Add(dump.data(), dump.size());
        if (catalogue) {
          CataloguePatch entry{static_cast<long>(n), patch, Text(r.instrument, sizeof r.instrument),
                               Text(r.description, sizeof r.description), tone};
          std::string piece = json ? CatalogueJsonPatch(entry, n) : CatalogueCsvRow(entry);
          text.Add(!json && target.catalogueVisible ? Shown(piece) : piece);
        }
        ++n;
      },
      &error, hold);
  CloseWithoutWaiting(fd);  // nothing of its own to finish
  if (!read) {
    Complain(error);
    return false;
  }
  if (n == 0) {
    Complain("export: no patches chosen; nothing written");
    return false;
  }
  if (json) text.Add(CatalogueJsonEnd(n, name));
  // Both files complete and synced before either is renamed into place:
  // a catalogue that cannot be written leaves the .syx as it was too. The
  // streams go last, so that a file that fails stops them short.
  std::vector<FileWhole*> files{&syx};
  if (catalogue) files.push_back(&text);
  good = true;
  for (bool streams : {false, true})
    for (FileWhole* file : files)
      if (good && file->Streams() == streams) good = file->Ready(&error);
  for (FileWhole* file : files)
    if (good) good = file->Commit(&error);
  if (!good) {
    for (FileWhole* file : files) file->Abandon();
    Complain(error);
    return false;
  }
  *count = n;
  return true;
}

}  // namespace xchg
