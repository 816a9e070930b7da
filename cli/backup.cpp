// polykeep backup, polykeep restore-backup and polykeep repair.
//
// A backup is a folder named with the date and time (DadoZado-20261223-1650)
// holding a copy of the pair under its own name, so that it is a library of
// its own: `polykeep --library FOLDER list` shows what it holds. It is
// written under a temporary name beside (.DadoZado-…-PID.part) and gets its
// dated name only when complete.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <map>
#include <vector>

#include "cli/commands.h"
#include "cli/common.h"
#include "isam/isam.h"
#include "pc/files.h"
#include "store/library.h"
#include "store/pair_swap.h"
#include "store/history.h"
#include "store/patch_store.h"
#include "check/check.h"

namespace xchg {
namespace {

constexpr size_t kMaxPairFile = 1u << 30;

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// A new folder "PARENT/NAME", or "PARENT/NAME-2", ... when that exists.
bool MakeDatedFolder(const std::string& parent, const std::string& name, std::string* made,
                     std::string* error) {
  for (int n = 1; n < 100; ++n) {
    std::string path = parent + "/" + name;
    if (n > 1) {
      path += '-';
      path += std::to_string(n);
    }
    if (::mkdir(path.c_str(), 0755) == 0) {
      *made = path;
      return true;
    }
    if (errno != EEXIST) {
      *error = "cannot make " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  *error = "too many backups named " + name + " in " + parent;
  return false;
}

// A backup is written into a folder of this name beside the dated one and
// renamed to it only once complete, synced and checked: a backup cut off
// (a kill, a power cut) never looks like a backup. The leading dot keeps it
// out of listings and of the dated names' pattern.
constexpr char kUnfinishedPrefix[] = ".DadoZado-";
constexpr char kUnfinishedSuffix[] = ".part";

bool IsUnfinishedBackupName(const std::string& name) {
  size_t p = std::strlen(kUnfinishedPrefix), q = std::strlen(kUnfinishedSuffix);
  return name.size() > p + q && name.compare(0, p, kUnfinishedPrefix) == 0 &&
         name.compare(name.size() - q, q, kUnfinishedSuffix) == 0;
}

// Makes the unfinished folder for a backup stamped STAMP and holds its lock
// (*lock, open until the process ends or the folder has its dated name), by
// which the next backup tells a live backup's folder from a dead one's.
bool MakeUnfinishedFolder(const std::string& parent, const std::string& stamp, std::string* made,
                          int* lock, std::string* error) {
  std::string path = parent + "/" + kUnfinishedPrefix + stamp + "-" + std::to_string(::getpid()) +
                     kUnfinishedSuffix;
  if (::mkdir(path.c_str(), 0755) != 0) {
    *error = "cannot make " + path + ": " + std::strerror(errno);
    return false;
  }
  *lock = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (*lock < 0 || ::flock(*lock, LOCK_EX | LOCK_NB) != 0) {
    *error = "cannot lock " + path + ": " + std::strerror(errno);
    if (*lock >= 0) ::close(*lock);
    ::rmdir(path.c_str());
    return false;
  }
  *made = path;
  return true;
}

// Gives the finished folder its dated name "PARENT/NAME", or "NAME-2", ...
// when that is taken; a name is never taken from another folder (no
// replacing rename), and the parent is synced so that the name stays.
bool NameFinishedFolder(const std::string& from, const std::string& parent, const std::string& name,
                        std::string* made, std::string* error) {
  for (int n = 1; n < 100; ++n) {
    std::string path = parent + "/" + name;
    if (n > 1) {
      path += '-';
      path += std::to_string(n);
    }
    int r = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (r != 0 && errno == EINVAL) {  // a file system without it: test, then rename
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) {
        errno = EEXIST;
      } else {
        r = ::rename(from.c_str(), path.c_str());
      }
    }
    if (r == 0) {
      *made = path;
      if (!pc::SyncFolder(parent)) {
        *error = "cannot sync " + parent + ": " + std::strerror(errno);
        return false;
      }
      return true;
    }
    if (errno != EEXIST && errno != ENOTEMPTY) {
      *error = "cannot rename " + from + " to " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  *error = "too many backups named " + name + " in " + parent;
  return false;
}

// Removes what killed backups left in PARENT: an unfinished folder whose
// lock can be had belongs to no live backup. Only the library's files a
// backup writes there are removed; a folder that holds anything else is
// named on the standard error stream and left.
void CleanUnfinishedBackups(const std::string& parent) {
  DIR* dir = ::opendir(parent.c_str());
  if (!dir) return;
  std::vector<std::string> found;
  while (dirent* entry = ::readdir(dir)) {
    if (IsUnfinishedBackupName(entry->d_name)) found.push_back(parent + "/" + entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& path : found) {
    int lock = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (lock < 0) continue;
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {  // a backup is writing it now
      ::close(lock);
      continue;
    }
    std::string name = store::kPatchFileName;
    for (const char* ext : {".dat", ".idx", ".hst", ".sum", ".seq", ".seq.part"})
      ::unlink((path + "/" + name + ext).c_str());
    if (::rmdir(path.c_str()) == 0) {
      pc::SyncFolder(parent);
    } else {
      Complain("backup: " + path + " is left of a backup that did not finish; it holds other files, "
               "so it is left as it is");
    }
    ::close(lock);
  }
}

// Both files of the pair BASE.idx / BASE.dat.
bool ReadPair(const std::string& base, Bytes* idx, Bytes* dat, std::string* error) {
  return ReadWholeFile(base + ".idx", kMaxPairFile, idx, error) &&
         ReadWholeFile(base + ".dat", kMaxPairFile, dat, error);
}

std::string ProblemsText(const isamcheck::CheckResult& result) {
  std::string text;
  for (size_t i = 0; i < result.problems.size() && i < 3; ++i)
    text += (i ? "; " : "") + result.problems[i];
  if (result.ProblemCount() > 3) text += "; ...";
  return text;
}

// Where a backup's pair is: a folder holding DadoZado.dat/.idx, or one of
// the two files, or their base name.
std::string BackupBase(const std::string& given) {
  struct stat st;
  std::string path = store::CallerPath(given);
  // A folder as a shell completes it ends in a slash: the folder's own name
  // is what tells a backup from what a cut-off one left.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return path + "/" + store::kPatchFileName;
  for (const char* ext : {".dat", ".idx"}) {
    size_t n = std::strlen(ext);
    if (path.size() > n && path.compare(path.size() - n, n, ext) == 0)
      return path.substr(0, path.size() - n);
  }
  return path;
}

}  // namespace

int RunBackup(const std::vector<std::string>& args) {
  Arguments a(args, {}, {});
  if (!a.ok()) return UsageError("backup", a.error());
  if (a.positional().size() > 1) return UsageError("backup", "one folder at most");
  std::string parent =
      a.positional().empty() ? store::LibraryFolder() : store::CallerPath(a.positional()[0]);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();  // as a shell completes it
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Complain("backup: " + parent + " is not a folder");
    return kExitFailed;
  }

  // Opened through the layer first: a pair it refuses is reported as the
  // other commands report it, and the open keeps others from taking the
  // pair exclusively while it is copied.
  std::string error;
  int fd = OpenLibrary(false, &error);
  if (fd < 0) {
    Complain(error);
    return kExitFailed;
  }
  CleanUnfinishedBackups(parent);
  std::string stamp = Stamp();
  std::string unfinished;
  int lock = -1;
  if (!MakeUnfinishedFolder(parent, stamp, &unfinished, &lock, &error)) {
    isclose(fd);
    Complain("backup: " + error);
    return kExitFailed;
  }
  // The layer copies the pair between calls, while no call of any program
  // runs, with whatever a killed writer left in its log applied first.
  std::string base = unfinished + "/" + store::kPatchFileName;
  int copied = iscopy(fd, base.c_str());
  int copyError = iserrno;
  bool held = copied != 0 && store::IsHeldElsewhere(copyError);
  if (held)
    CloseWithoutWaiting(fd);  // waited once already
  else
    isclose(fd);
  if (copied != 0) {
    ::rmdir(unfinished.c_str());
    ::close(lock);
    Complain(held ? InUseText() : "backup: nothing copied: " + IsamFailure(copyError));
    return kExitFailed;
  }
  std::string seqName = std::string(store::kPatchFileName) + ".seq";
  Bytes seq;
  std::string seqError;
  bool seqCopied = true;
  if (::access(seqName.c_str(), F_OK) == 0) {
    seqCopied = ReadWholeFile(seqName, kMaxPairFile, &seq, &seqError) &&
                WriteFileWhole(unfinished + "/" + seqName, seq, &seqError);
    if (!seqCopied) Complain("backup: the sequence was not copied: " + seqError);
  }
  if (!pc::SyncFolder(unfinished)) {
    Complain("backup: cannot sync " + unfinished + ": " + std::strerror(errno));
    return kExitFailed;
  }

  // The copy is checked as written, from the disk, by the checker's own
  // reader. A copy of a damaged library is still what the library holds: it
  // gets its dated name too, and the command fails saying what was found.
  Bytes idxBack, datBack;
  if (!ReadPair(base, &idxBack, &datBack, &error)) {
    Complain("backup: " + error);
    return kExitFailed;
  }
  isamcheck::CheckResult result = isamcheck::CheckImages(base, idxBack, datBack);
  std::string folder;
  if (!NameFinishedFolder(unfinished, parent, std::string(store::kPatchFileName) + "-" + stamp,
                          &folder, &error)) {
    Complain("backup: " + error);
    return kExitFailed;
  }
  ::close(lock);
  if (!result.Clean()) {
    Complain("backup written to " + folder + ", but its check found " +
             std::to_string(result.ProblemCount()) + " problems: " + ProblemsText(result));
    return kExitFailed;
  }
  std::printf("backup of %llu patches in %s (checked: clean)\n",
              static_cast<unsigned long long>(result.storedRecords), VisibleText(folder).c_str());
  // The patches are safe, but the backup lacks what the library holds.
  return seqCopied ? kExitOk : kExitFailed;
}

namespace {

// Why COMMAND leaves the library alone when the layer would not open it
// exclusively (e): in use elsewhere, or not to be opened.
std::string NotOpenedText(const char* command, int e) {
  if (store::IsHeldElsewhere(e)) return InUseText();
  return std::string(command) + ": cannot open the library (" + IsamFailure(e) + "); nothing changed";
}

// The keep folder while the question waits: a Ctrl-C, the terminal closing
// or a kill then takes it away as a "no" does, instead of leaving an empty
// folder named as if a library were kept there. Plain handlers, since the
// wait is a read of the standard input, where the program's traps do not run.
char g_keepAsked[4096];
constexpr int kQuestionSignals[] = {SIGINT, SIGTERM, SIGHUP};

void DropKeepOnSignal(int sig) {
  if (g_keepAsked[0]) ::rmdir(g_keepAsked);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// --yes, or a y typed on the next line of the standard input; `keep` is the
// folder made for the library now there ("" for none).
bool Confirmed(const Arguments& a, const std::string& keep) {
  if (a.Has("--yes") || a.Has("-y")) return true;
  std::snprintf(g_keepAsked, sizeof g_keepAsked, "%s", keep.size() < sizeof g_keepAsked ? keep.c_str() : "");
  struct sigaction drop {}, before[std::size(kQuestionSignals)];
  drop.sa_handler = DropKeepOnSignal;
  sigemptyset(&drop.sa_mask);
  for (size_t i = 0; i < std::size(kQuestionSignals); ++i) sigaction(kQuestionSignals[i], &drop, &before[i]);
  std::printf("Type y and Enter to go on: ");
  std::fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) answer.clear();
  for (size_t i = 0; i < std::size(kQuestionSignals); ++i) sigaction(kQuestionSignals[i], &before[i], nullptr);
  g_keepAsked[0] = 0;
  return answer == "y" || answer == "Y" || answer == "yes";
}

// Makes the folder in which the library now there is kept, before the user
// is asked, so that the name asked about is the one used (a second run in
// the same second gets NAME-2): *keep is "NAME" or "NAME-2", ... in the
// library folder.
bool MakeKeepFolder(const std::string& name, std::string* keep, std::string* error) {
  std::string made;
  if (!MakeDatedFolder(".", name, &made, error)) return false;
  *keep = made.substr(2);
  return true;
}

// Takes the keep folder away again when nothing was put in it (the user
// said no, or the replacing failed before it).
void DropKeepFolder(const std::string& keep) {
  if (!keep.empty()) ::rmdir(keep.c_str());
}

// Puts the pair images in place of the library in this folder. The files
// there now (held open by fd when it is not negative) are first linked into
// the folder `keep` (made by MakeKeepFolder), a journal left beside them
// included, so that it is never applied to the
// new pair; with `keep` empty there is no library to keep. New files are
// written under temporary names, then swapped into place (a swap that a kill
// stops is finished by the next open).
// The new pair's annex (its history of changes) replaces the library's
// when annex is given (empty bytes: a pair without one); without it the
// library's annex stays with the new pair.
// fd is closed. False with *error when the library is as it was, or when
// the new one, in place, does not open as a library.
bool ReplaceLibrary(int fd, const Bytes& idx, const Bytes& dat, const Bytes* annex, const Bytes& sums,
                    const std::string& keep, std::string* error) {
  std::string name = store::kPatchFileName;
  int hold = store::HoldPairSwap(name);  // the new files are no leftovers
  bool good = WriteFileWhole(name + ".dat.new", dat, error) && WriteFileWhole(name + ".idx.new", idx, error) &&
              (!annex || WriteFileWhole(name + ".hst.new", *annex, error)) &&
              (sums.empty() || WriteFileWhole(name + ".sum.new", sums, error));
  if (good && !keep.empty()) {
    for (const char* ext : {".dat", ".idx", ".hst", ".sum", ".log"}) {
      bool optional = std::strcmp(ext, ".dat") != 0 && std::strcmp(ext, ".idx") != 0;
      if (::link((name + ext).c_str(), (keep + "/" + name + ext).c_str()) != 0 && !(errno == ENOENT && optional)) {
        *error = "cannot keep the old " + name + ext + ": " + std::strerror(errno);
        good = false;
        break;
      }
    }
    pc::SyncFolder(keep);
  }
  // A pair held open finishes its own journal at its close; one that could
  // not be opened leaves it to be taken away here.
  if (good && fd < 0 && ::unlink((name + ".log").c_str()) != 0 && errno != ENOENT) {
    *error = "cannot move the old " + name + ".log away: " + std::strerror(errno);
    good = false;
  }
  if (good) good = store::SwapInPair(name, keep, error);
  pc::SyncFolder(".");
  if (fd >= 0) isclose(fd);
  ::unlink((name + ".dat.new").c_str());
  ::unlink((name + ".idx.new").c_str());
  ::unlink((name + ".hst.new").c_str());
  ::unlink((name + ".sum.new").c_str());
  store::ReleasePairSwap(hold);
  if (!good) return false;
  int check = store::OpenPatchFile(store::kPatchFileName);
  if (check < 0) {
    *error = "the new library is in place but does not open: " + IsamFailure(iserrno);
    return false;
  }
  isclose(check);
  return true;
}

std::vector<store::PatchRecord> RecordsIn(const Bytes& dat);

// The library's history with the restore of the backup at BASE as its
// newest step, "Restored backup NAME": every patch the restore adds, takes
// away or changes, so that U brings the library back as it was. fd holds
// the library exclusively (negative: there is none, and the step is all
// but what a history left without its pair holds). A cut-off undo is
// finished first, so that it is never applied over the restored patches.
bool RestoreHistory(int fd, const std::string& base, const std::vector<store::PatchRecord>& restored,
                    Bytes* annex, std::string* error) {
  // Named by its folder (DadoZado-20261223-1650), however the user wrote
  // it; a pair of another name by that name.
  std::string folder = pc::FolderOf(base), pair = pc::LastName(base);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string shown = pc::LastName(folder);
  if (pair != store::kPatchFileName || shown.empty() || shown == "." || shown == "..") shown = pair;
  std::string text = "Restored backup " + shown;
  std::vector<store::PatchRecord> now;
  std::string bytes;
  error->clear();
  if (fd >= 0) {
    if (!store::SettleHistory(fd) || !ReadPatches(fd, PatchFilter{}, &now, error) ||
        !store::HistoryWithStep(fd, text, store::ChangesBetween(now, restored), &bytes)) {
      if (error->empty()) *error = "cannot read the library's history: " + IsamFailure(iserrno);
      return false;
    }
  } else {
    std::string name = std::string(store::kPatchFileName) + ".hst";
    if (::access(name.c_str(), F_OK) == 0) {
      Bytes left;
      if (!ReadWholeFile(name, kMaxPairFile, &left, error)) return false;
      bytes.assign(left.begin(), left.end());
    }
    store::AppendStep(&bytes, text, store::ChangesBetween({}, restored));
  }
  annex->assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace

int RunRestoreBackup(const std::vector<std::string>& args) {
  Arguments a(args, {}, {"--yes", "-y"});
  if (!a.ok()) return UsageError("restore-backup", a.error());
  if (a.positional().size() != 1) return UsageError("restore-backup", "name one backup");
  std::string base = BackupBase(a.positional()[0]);
  // What a backup cut off left is no backup, however much of it is there.
  if (IsUnfinishedBackupName(pc::LastName(pc::FolderOf(base)))) {
    Complain("restore-backup: " + pc::FolderOf(base) +
             " is what is left of a backup that did not finish, not a backup; nothing changed");
    return kExitFailed;
  }

  Bytes idx, dat;
  std::string error;
  if (!ReadPair(base, &idx, &dat, &error)) {
    Complain("restore-backup: " + error);
    return kExitFailed;
  }
  isamcheck::CheckResult check = isamcheck::CheckImages(base, idx, dat);
  if (!check.Clean()) {
    Complain("restore-backup: " + base + " is damaged (" + std::to_string(check.ProblemCount()) +
             " problems: " + ProblemsText(check) + "); nothing changed");
    return kExitFailed;
  }

  // Held exclusively from here to the end, so that no program uses the
  // library while it is replaced; a library in use is left alone.
  std::string name = store::kPatchFileName;
  int fd = -1;
  long current = -1;
  store::FinishPairSwap(name);
  if (LibraryExists()) {
    fd = isopen(store::kPatchFileName, ISINOUT + ISEXCLLOCK);
    if (fd < 0) {
      Complain(NotOpenedText("restore-backup", iserrno));
      return kExitFailed;
    }
    dictinfo info{};
    if (isindexinfo(fd, &info, 0) == 0) current = info.nrecords;
  }

  std::string keep;
  if (fd >= 0 && !MakeKeepFolder(name + "-replaced-" + Stamp(), &keep, &error)) {
    isclose(fd);
    Complain("restore-backup: " + error + "; nothing changed");
    return kExitFailed;
  }
  std::printf("Replace the library in %s%s with the backup %s (%llu patches)?\n",
              VisibleText(store::LibraryFolder()).c_str(),
              current >= 0 ? (" (" + std::to_string(current) + " patches)").c_str() : "",
              VisibleText(base).c_str(), static_cast<unsigned long long>(check.storedRecords));
  if (!keep.empty()) std::printf("The library now there is kept in %s.\n", keep.c_str());
  if (!Confirmed(a, keep)) {
    if (fd >= 0) isclose(fd);
    DropKeepFolder(keep);
    std::printf("Nothing changed.\n");
    return kExitFailed;
  }

  // The library's history goes on across the swap, the restore its newest
  // step (what U takes back): written into the new annex that the swap puts
  // in place with the pair, so that the step is there exactly when the
  // restored patches are. The backup's own history stays in the backup.
  Bytes annex;
  if (!RestoreHistory(fd, base, RecordsIn(dat), &annex, &error)) {
    if (fd >= 0) isclose(fd);
    DropKeepFolder(keep);
    Complain("restore-backup: " + error + "; nothing changed");
    return kExitFailed;
  }
  // No history before and no change to record: none after either.
  bool noAnnex = annex.empty() && ::access((name + ".hst").c_str(), F_OK) != 0;
  // Its records' checksums too, when it has them (a backup of an older
  // version has none, and gets them at the first change).
  Bytes sums;
  if (::access((base + ".sum").c_str(), F_OK) == 0 && !ReadWholeFile(base + ".sum", kMaxPairFile, &sums, &error)) {
    if (fd >= 0) isclose(fd);
    DropKeepFolder(keep);
    Complain("restore-backup: " + error + "; nothing changed");
    return kExitFailed;
  }
  if (!ReplaceLibrary(fd, idx, dat, noAnnex ? nullptr : &annex, sums, keep, &error)) {
    DropKeepFolder(keep);
    Complain("restore-backup: " + error);
    return kExitFailed;
  }
  std::printf("Restored %llu patches from %s.\n",
              static_cast<unsigned long long>(check.storedRecords), VisibleText(base).c_str());
  return kExitOk;
}

namespace {

// A slot of the data file whose record a rebuild cannot keep, or a run of
// records the index counts and the data file no longer has.
struct Lost {
  size_t first = 0, last = 0;  // record numbers (slot positions from 1)
  std::string text;            // what of its description and instrument is readable
  const char* why = "";
};

// The readable part of a text field: up to its first zero, bytes that are
// no text shown as '?'.
std::string Readable(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && p[i]; ++i) s += p[i] >= 0x20 && p[i] != 0x7F ? char(p[i]) : '?';
  return Cp437ToUtf8(s);
}

// The records a data file image still holds: every slot marked in use whose
// tone bytes are tone data (each below 0x80) and, where the records'
// checksums can be gone by, whose bytes are those it was written with; in
// slot order. What cannot be kept goes to *lost: slots holding bytes but not
// marked in use, records that are not tone data or not as written, and the
// records the dictionary counts beyond the data file's end.
std::vector<store::PatchRecord> RecordsIn(const Bytes& idx, const Bytes& dat, const Bytes& sums,
                                          std::vector<Lost>* lost) {
  constexpr size_t kSlot = store::kPatchRecordSize + 1;
  bool usable = false;
  std::vector<uint64_t> mismatched = isamcheck::MismatchedRecords(idx, dat, sums, &usable);
  std::vector<store::PatchRecord> records;
  size_t number = 0;
  for (size_t at = 0; at + kSlot <= dat.size(); at += kSlot) {
    ++number;
    const uint8_t* s = &dat[at];
    auto lose = [&](const char* why) {
      Lost l;
      l.first = l.last = number;
      std::string desc = Readable(s + offsetof(store::PatchRecord, description), sizeof(store::PatchRecord::description));
      std::string instr = Readable(s + offsetof(store::PatchRecord, instrument), sizeof(store::PatchRecord::instrument));
      l.text = "\"" + desc + "\", instrument \"" + instr + "\"";
      l.why = why;
      lost->push_back(l);
    };
    if (s[store::kPatchRecordSize] != 0x0A) {
      bool empty = std::all_of(s, s + kSlot, [](uint8_t b) { return b == 0; });
      if (!empty) lose("its slot holds bytes but is not marked as a record");
      continue;
    }
    bool tone = true;
    for (size_t k = 0; k < sizeof(store::PatchRecord::tone); ++k) tone = tone && s[k] < 0x80;
    if (!tone) {
      lose("its tone bytes are not tone data");
      continue;
    }
    if (usable && std::binary_search(mismatched.begin(), mismatched.end(), uint64_t(number))) {
      lose("its bytes are not those it was written with");
      continue;
    }
    store::PatchRecord r;
    std::memcpy(&r, s, store::kPatchRecordSize);
    records.push_back(r);
  }
  // The dictionary's count of records, where the index file still has it.
  if (idx.size() >= 54 && idx[0] == 0xFE && idx[1] == 0x53) {
    size_t counted = (size_t(idx[33]) << 24) | (size_t(idx[34]) << 16) | (size_t(idx[35]) << 8) | idx[36];
    if (counted > number && counted - number < (size_t(1) << 24)) {
      Lost l;
      l.first = number + 1;
      l.last = counted;
      l.why = "the data file ends before them";
      lost->push_back(l);
    }
  }
  return records;
}

// The records of a data file that has been checked already (a backup's), in
// slot order.
std::vector<store::PatchRecord> RecordsIn(const Bytes& dat) {
  std::vector<Lost> lost;
  return RecordsIn(Bytes{}, dat, Bytes{}, &lost);
}

// One line for each slot or run of records a rebuild cannot keep.
std::string LostText(const Lost& l) {
  std::string where = l.first == l.last ? "record " + std::to_string(l.first)
                                        : "records " + std::to_string(l.first) + " to " + std::to_string(l.last);
  return where + (l.text.empty() ? "" : " (" + l.text + ")") + ": " + l.why;
}

// What a rebuild did with the records it was given.
struct Rebuilt {
  size_t stored = 0;
  size_t sameTone = 0;  // a tone already stored, the first one kept
  std::map<std::string, size_t> instrumentFull;  // not stored: no room left in the instrument
};

// A new pair holding the records, built beside the library in a folder of
// its own and read back as images; the folder is gone again afterwards.
bool BuildPair(const std::vector<store::PatchRecord>& records, Bytes* idx, Bytes* dat, Bytes* sums,
               Rebuilt* rebuilt, std::string* error) {
  char folder[] = "DadoZado-repair-XXXXXX";
  if (!::mkdtemp(folder)) {
    *error = std::string("cannot make a folder to rebuild in: ") + std::strerror(errno);
    return false;
  }
  std::string base = std::string(folder) + "/" + store::kPatchFileName;
  int fd = -1;
  bool good = true;
  if (const char* failed = store::CreatePatchFile(base.c_str(), &fd)) {
    *error = std::string(failed) + ": " + IsamFailure(iserrno);
    good = false;
  } else {
    // Nobody else knows this pair: held alone, its changes wait in memory.
    isclose(fd);
    fd = isopen(base.c_str(), ISINOUT + ISEXCLLOCK);
    if (fd < 0) {
      *error = "cannot open the rebuilt library: " + IsamFailure(iserrno);
      good = false;
    }
  }
  *rebuilt = Rebuilt{};
  for (size_t i = 0; good && i < records.size(); ++i) {
    store::PatchRecord r = records[i];
    // A damaged data file may hold more records of an instrument than its
    // index can number; iswrite refuses those as it refuses a tone stored
    // twice, and only the lookup after it tells them apart.
    store::PatchOutcome outcome = store::WriteNewPatch(fd, &r).outcome;
    if (outcome == store::PatchOutcome::kSaved) {
      ++rebuilt->stored;
    } else if (outcome == store::PatchOutcome::kOnFile) {
      ++rebuilt->sameTone;
    } else if (outcome == store::PatchOutcome::kTooManyOfInstrument) {
      store::PatchRecord named = records[i];
      store::ZeroFillField(named.instrument, sizeof named.instrument);
      ++rebuilt->instrumentFull[std::string(named.instrument, strnlen(named.instrument, sizeof named.instrument))];
    } else {
      *error = "cannot store a record: " + IsamFailure(iserrno);
      good = false;
    }
  }
  if (fd >= 0 && isclose(fd) != 0 && good) {
    *error = "cannot close the rebuilt library: " + IsamFailure(iserrno);
    good = false;
  }
  if (good) good = ReadPair(base, idx, dat, error);
  sums->clear();
  if (good && ::access((base + ".sum").c_str(), F_OK) == 0) good = ReadWholeFile(base + ".sum", kMaxPairFile, sums, error);
  iserase(base.c_str());
  ::rmdir(folder);
  return good;
}

}  // namespace

namespace {

// The journals an open set aside as another library's (NAME.log.foreign-…),
// newest first.
std::vector<std::string> SetAsideJournals(const std::string& name) {
  std::vector<std::string> found;
  std::string prefix = name + ".log.foreign-";
  if (DIR* d = ::opendir(".")) {
    while (dirent* e = ::readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(found.rbegin(), found.rend());  // the stamp sorts as the time
  return found;
}

// A journal of this library whose pair's index file was damaged does not
// match the index any more, and the open sets it aside as another
// library's; judged by the data file (the one copy of every record) it is
// this library's, and holds saves that a rebuild must not lose. Such a
// journal is put back as NAME.log, so that it is applied and then kept
// with the damaged files.
bool TakeBackJournal(const std::string& name, const Bytes& idx, const Bytes& dat, Bytes* log) {
  for (const std::string& aside : SetAsideJournals(name)) {
    Bytes bytes, idxCopy = idx, datCopy = dat;
    std::string error;
    if (!ReadWholeFile(aside, kMaxPairFile, &bytes, &error)) continue;
    isamcheck::PendingLog p = isamcheck::ApplyLog(bytes, idxCopy, datCopy, isamcheck::LogOwner::kDataFile);
    if (p.foreign || p.headerDamaged || p.calls == 0) continue;
    if (::rename(aside.c_str(), (name + ".log").c_str()) != 0) continue;
    pc::SyncFolder(".");
    std::printf("%s is this library's journal after all (its index file is damaged): taken back.\n",
                aside.c_str());
    *log = std::move(bytes);
    return true;
  }
  return false;
}

}  // namespace

int RunRepair(const std::vector<std::string>& args) {
  Arguments a(args, {}, {"--yes", "-y"});
  if (!a.ok()) return UsageError("repair", a.error());
  if (!a.positional().empty()) return UsageError("repair", "no file names");
  store::FinishPairSwap(store::kPatchFileName);
  if (!LibraryExists()) {
    Complain("repair: no library in " + store::LibraryFolder() + "; nothing to repair");
    return kExitFailed;
  }
  // Held exclusively when the layer can open it at all (it then finishes a
  // journal left behind first); a library in use elsewhere is left alone.
  int fd = isopen(store::kPatchFileName, ISINOUT + ISEXCLLOCK);
  int openError = fd < 0 ? iserrno : 0;
  if (store::IsHeldElsewhere(openError)) {
    Complain(NotOpenedText("repair", openError));
    return kExitFailed;
  }
  std::string name = store::kPatchFileName, error;
  Bytes idx, dat, log;
  if (!ReadPair(name, &idx, &dat, &error)) {
    if (fd >= 0) isclose(fd);
    Complain("repair: " + error);
    return kExitFailed;
  }
  // What a journal still holds is part of the library: applied to the
  // images as the next open would, but judged by the data file, since the
  // index file may be the damage. A journal that an open set aside as
  // another library's only because the index no longer matched it is
  // taken back first. No journal: nothing to apply.
  std::string noLog;
  Bytes sums;
  bool haveSums = ReadWholeFile(name + ".sum", kMaxPairFile, &sums, &noLog);
  if (ReadWholeFile(name + ".log", kMaxPairFile, &log, &noLog) || TakeBackJournal(name, idx, dat, &log))
    isamcheck::ApplyLog(log, idx, dat, isamcheck::LogOwner::kDataFile, &sums);
  isamcheck::CheckResult check = isamcheck::CheckImages(name, idx, dat);
  std::string sumNote;
  isamcheck::CheckSums(name, idx, dat, haveSums ? &sums : nullptr, &check, &sumNote);
  if (check.Clean() && fd >= 0) {
    isclose(fd);
    std::printf("The library in %s is not damaged (%llu patches); nothing changed.\n",
                VisibleText(store::LibraryFolder()).c_str(),
                static_cast<unsigned long long>(check.storedRecords));
    return kExitOk;
  }
  std::vector<Lost> lost;
  std::vector<store::PatchRecord> records = RecordsIn(idx, dat, sums, &lost);
  std::string keep;
  if (!MakeKeepFolder(name + "-damaged-" + Stamp(), &keep, &error)) {
    if (fd >= 0) isclose(fd);
    Complain("repair: " + error + "; nothing changed");
    return kExitFailed;
  }
  if (check.Clean())  // as the checker reads it, but the layer refuses it
    std::printf("The library in %s does not open (%s).\n", VisibleText(store::LibraryFolder()).c_str(),
                IsamFailure(openError).c_str());
  else
    std::printf("The library in %s is damaged (%llu problems: %s).\n",
                VisibleText(store::LibraryFolder()).c_str(),
                static_cast<unsigned long long>(check.ProblemCount()), ProblemsText(check).c_str());
  if (!lost.empty()) {
    std::printf("These cannot be kept (the damaged files keep them):\n");
    for (const Lost& l : lost) std::printf("  %s\n", LostText(l).c_str());
  }
  std::printf("Rebuild it from the %zu records its data file holds? The damaged files are kept in %s.\n",
              records.size(), keep.c_str());
  if (!Confirmed(a, keep)) {
    if (fd >= 0) isclose(fd);
    DropKeepFolder(keep);
    std::printf("Nothing changed.\n");
    return kExitFailed;
  }
  Bytes newIdx, newDat, newSums;
  Rebuilt rebuilt;
  if (!BuildPair(records, &newIdx, &newDat, &newSums, &rebuilt, &error)) {
    if (fd >= 0) isclose(fd);
    DropKeepFolder(keep);
    Complain("repair: " + error + "; nothing changed");
    return kExitFailed;
  }
  // The history goes on with the rebuilt pair, as a file of its own: the
  // damaged files keep theirs as it was. The repair itself is no step: every
  // record it keeps is the data file's own, unchanged, and the ones it
  // leaves out could not be brought back by an undo (a second record of a
  // tone has no place beside the first; one more of a full instrument is
  // refused again), so such a step would stand refused in front of every
  // older one. They stay in the damaged files, and the user is told so.
  Bytes annex;
  bool hasAnnex = ::access((name + ".hst").c_str(), F_OK) == 0;
  if (hasAnnex && !ReadWholeFile(name + ".hst", kMaxPairFile, &annex, &error)) {
    if (fd >= 0) isclose(fd);
    DropKeepFolder(keep);
    Complain("repair: " + error + "; nothing changed");
    return kExitFailed;
  }
  if (!ReplaceLibrary(fd, newIdx, newDat, hasAnnex ? &annex : nullptr, newSums, keep, &error)) {  // closes fd
    DropKeepFolder(keep);
    Complain("repair: " + error);
    return kExitFailed;
  }
  std::printf("Rebuilt the library with %zu patches", rebuilt.stored);
  if (rebuilt.sameTone) std::printf(" (%zu records with a tone already stored left out)", rebuilt.sameTone);
  std::printf("; the damaged files are in %s.\n", keep.c_str());
  if (!lost.empty()) {
    size_t n = 0;
    for (const Lost& l : lost) n += l.last - l.first + 1;
    Complain("repair: " + std::to_string(n) + (n == 1 ? " record" : " records") + " could not be kept: " +
             LostText(lost.front()) + (lost.size() > 1 ? "; ..." : "") + "; the damaged files in " + keep +
             " still hold what is left of them");
  }
  if (rebuilt.instrumentFull.empty()) return lost.empty() ? kExitOk : kExitFailed;
  // Records are missing from the rebuilt library that no other record
  // stands for: the damaged files keep them.
  Complain("repair: " + NotStoredText(rebuilt.instrumentFull) + "; the damaged files in " + keep +
           " still hold them");
  return kExitFailed;
}

}  // namespace xchg
