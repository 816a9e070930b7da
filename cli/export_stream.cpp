#include "cli/export_stream.h"

#include <cstring>

#include "cli/file_whole.h"
#include "isam/isam.h"
#include "pc/files.h"

namespace xchg {
namespace {

// A text field of a record, for the world outside: UTF-8.
std::string Text(const char* field, size_t size) {
  return Cp437ToUtf8(std::string_view(field, strnlen(field, size)));
}

}  // namespace

bool ExportPatches(const PatchFilter& filter, const ExportTarget& target, size_t* count) {
  std::string error;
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
  // Into the standard output the reads are not held as one run: a pipe read
  // slowly would keep the library's writers waiting as long.
  bool hold = target.syxPath != "-" && target.cataloguePath != "-";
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
          text.Add(json ? CatalogueJsonPatch(entry, n) : CatalogueCsvRow(entry));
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
  if (!syx.Finish(&error) || (catalogue && !text.Finish(&error))) {
    Complain(error);
    return false;
  }
  *count = n;
  return true;
}

}  // namespace xchg
