#include "cli/import_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/common.h"
#include "isam/isam.h"
#include "pc/files.h"
#include "store/pair_swap.h"
#include "store/patch_store.h"

namespace xchg {
namespace {

// The copy, under a short name of its own beside the library (a pair's
// last name has at most 8 characters), and the folder that keeps a link to
// the library's data file while the swap runs, so that a swap whose second
// rename fails can put the first back.
constexpr const char* kCopyName = "DadoZ~im";
constexpr const char* kKeptFolder = "DadoZ~im.kept";

std::string KeptLink() { return std::string(kKeptFolder) + "/" + store::kPatchFileName + ".dat"; }

// What an import stopped by a kill left: its copy, and the link kept while
// it swapped. The library itself is as it was, or already has the import.
void RemoveLeftovers() {
  iserase(kCopyName);
  ::unlink(KeptLink().c_str());
  ::rmdir(kKeptFolder);
}

bool SyncFile(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  bool good = fd >= 0 && ::fsync(fd) == 0;
  if (!good) *error = "cannot write " + path + ": " + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return good;
}

}  // namespace

void ImportCopy::Begin(int* fd, std::string* error) {
  // Held alone only when nobody else has it open; an exclusive open never
  // waits. Opened without the journal's bookkeeping: it is only read (by
  // the copy), and its close must not look for a journal by the library's
  // name, which after the swap is the new pair's.
  CloseWithoutWaiting(*fd);
  *fd = -1;
  int alone = isopen(store::kPatchFileName, ISINOUT + ISEXCLLOCK + ISNOLOG);
  dictinfo info{};
  if (alone >= 0 && (isindexinfo(alone, &info, 0) != 0 || info.recsize != store::kPatchRecordSize)) {
    isclose(alone);
    alone = -1;  // OpenLibrary says what is wrong with it
  }
  if (alone >= 0) {
    RemoveLeftovers();
    swapHold_ = store::HoldPairSwap(store::kPatchFileName);  // the new files are no leftovers
    bool copied = iscopy(alone, kCopyName) == 0;
    // A call of another program still under way: refused as the first
    // write would be, after the same one wait.
    bool held = !copied && store::IsHeldElsewhere(iserrno);
    if (copied) copy_ = isopen(kCopyName, ISINOUT + ISEXCLLOCK + ISNOLOG);
    if (copy_ >= 0) {
      library_ = alone;
      *fd = copy_;
      return;
    }
    if (held) {
      RemoveLeftovers();
      store::ReleasePairSwap(swapHold_);
      swapHold_ = -1;
      CloseWithoutWaiting(alone);
      *error = InUseText();
      return;
    }
    // No room for a copy, say: the import goes call by call, and whatever
    // stops the copy stops that too, with the reason.
    RemoveLeftovers();
    store::ReleasePairSwap(swapHold_);
    swapHold_ = -1;
    isclose(alone);
  }
  *fd = OpenLibrary(true, error);
}

bool ImportCopy::Finish(bool keep, std::string* error) {
  if (copy_ < 0) return true;
  std::string name = store::kPatchFileName;
  std::string copy = kCopyName;
  // The close writes what the copy kept back in memory.
  bool good = isclose(copy_) == 0;
  bool keptNeeded = false;
  copy_ = -1;
  if (!good) *error = "cannot write the imported tones: " + IsamFailure(iserrno);
  if (good && keep) {
    // The copy's annex is the library's history with the import's step on
    // it: it goes in with the pair, or the history would lose that step.
    // Its records' checksums go with it the same way: the library's own
    // would not fit the new pair.
    bool annexed = ::access((copy + ".hst").c_str(), F_OK) == 0;
    bool summed = ::access((copy + ".sum").c_str(), F_OK) == 0;
    good = SyncFile(copy + ".dat", error) && SyncFile(copy + ".idx", error) &&
           (!annexed || SyncFile(copy + ".hst", error)) && (!summed || SyncFile(copy + ".sum", error));
    if (good && (::rename((copy + ".dat").c_str(), (name + ".dat.new").c_str()) != 0 ||
                 ::rename((copy + ".idx").c_str(), (name + ".idx.new").c_str()) != 0 ||
                 (annexed && ::rename((copy + ".hst").c_str(), (name + ".hst.new").c_str()) != 0) ||
                 (summed && ::rename((copy + ".sum").c_str(), (name + ".sum.new").c_str()) != 0))) {
      *error = std::string("cannot put the imported tones in place: ") + std::strerror(errno);
      good = false;
    }
    if (good && (::mkdir(kKeptFolder, 0755) != 0 ||
                 ::link((name + ".dat").c_str(), KeptLink().c_str()) != 0)) {
      *error = std::string("cannot put the imported tones in place: ") + std::strerror(errno);
      good = false;
    }
    if (!good) {
      *error += "; the library is as it was";
    } else {
      pc::SyncFolder(kKeptFolder);
      good = store::SwapInPair(name, kKeptFolder, error);
      // The old data file could not be put back: the link is all there is.
      keptNeeded = !good && error->find("the library is as it was") == std::string::npos;
    }
  }
  // The library is let go only now: until the new pair is in place nobody
  // may change the old one, whose changes the swap would lose.
  isclose(library_);
  library_ = -1;
  ::unlink((name + ".dat.new").c_str());
  ::unlink((name + ".idx.new").c_str());
  ::unlink((name + ".hst.new").c_str());
  ::unlink((name + ".sum.new").c_str());
  if (keptNeeded)
    iserase(kCopyName);
  else
    RemoveLeftovers();
  pc::SyncFolder(".");
  store::ReleasePairSwap(swapHold_);
  swapHold_ = -1;
  return good || !keep;
}

}  // namespace xchg
