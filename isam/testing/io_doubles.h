// Test doubles of the layer's file interface (isam/file_io.h): a wrapper
// that counts calls and fails chosen ones, and an in-memory file system with
// simulated power cuts. Only tests, fuzz targets and benchmarks link them
// (isam_testing); the program has the real file system alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "isam/file_io.h"

namespace isam_detail {

enum class IoKind {
  Open, Close, PRead, PWrite, Fsync, Fdatasync, Ftruncate, Fstat, Stat, Unlink, Rename, SyncDir, Lock, PWriteDurable,
  View, Count
};
const char* IoKindName(IoKind k);

// Wraps another FileIo: counts calls per kind and fails chosen ones.
class FaultyIo : public FileIo {
 public:
  explicit FaultyIo(FileIo& under) : under_(under) {}
  // The nth call (from 1) of the chosen kinds fails with err; with
  // persistent, every later one of them too. 0 turns failing off. A durable
  // write that fails has first written all its bytes without syncing them
  // (what a failed sync may leave: the bytes there, their call failed).
  void FailAt(uint64_t nth, int err, bool persistent, std::vector<IoKind> kinds = {});
  // Writes transfer at most half of what is asked (at least one byte).
  void ShortWrites(bool on) { shortWrites_ = on; }
  // A file system without some kinds of lock: open file description locks
  // refused as unknown (EINVAL), or classic record locks too (ENOLCK).
  enum class Locks { All, NoOpenFileLocks, None };
  void HaveLocks(Locks l) { locks_ = l; }
  // Called before each call with its number and kind (the call still runs).
  void OnCall(std::function<void(uint64_t, IoKind)>* hook) { hook_ = hook; }
  uint64_t Calls() const { return calls_; }
  uint64_t Calls(IoKind k) const { return perKind_[int(k)]; }
  uint64_t Failed() const { return failed_; }
  void ResetCounts();

  int Open(const char* path, int flags, mode_t mode) override;
  int Close(int fd) override;
  ssize_t PRead(int fd, void* buf, size_t n, off_t off) override;
  ssize_t PWrite(int fd, const void* buf, size_t n, off_t off) override;
  int PWriteDurable(int fd, const void* buf, size_t n, off_t off) override;
  int Fsync(int fd) override;
  int Fdatasync(int fd) override;
  int Ftruncate(int fd, off_t len) override;
  int Fstat(int fd, struct stat* st) override;
  int Stat(const char* path, struct stat* st) override;
  int Unlink(const char* path) override;
  int Rename(const char* from, const char* to) override;
  int SyncDir(const char* dir) override;
  int Fcntl(int fd, int cmd, struct flock* fl) override;
  const void* View(int fd, size_t len) override;
  bool ReadView(const void* view, void* out, size_t n) override;
  void Unview(const void* view, size_t len) override;

 private:
  bool Fails(IoKind k);  // counts the call; true with errno set when it must fail
  FileIo& under_;
  uint64_t calls_ = 0;
  uint64_t perKind_[int(IoKind::Count)] = {};
  uint64_t counted_ = 0;  // calls of the chosen kinds
  uint64_t failAt_ = 0;
  uint64_t failed_ = 0;
  int err_ = 0;
  bool persistent_ = false;
  bool shortWrites_ = false;
  Locks locks_ = Locks::All;
  std::vector<IoKind> kinds_;
  std::function<void(uint64_t, IoKind)>* hook_ = nullptr;
};

// Files in memory with a power cut, durable per 512-byte sector as a disk
// is. Each file keeps its durable bytes (as of its last sync) and the
// writes and truncations made since, in order; the names of the folder are
// durable as of the last folder sync. A sync of a file makes all of it
// durable; a durable write makes exactly the sectors it touched durable
// (whole, as the file holds them then), as a write through an O_DSYNC
// descriptor does, and none of the file's other unsynced writes, even
// those in the same page. A power cut (Crash) gives a new file system with
// what a disk could hold after it: the durable bytes, then any subset of
// the unsynced changes in order, each write among them possibly torn at a
// 512-byte boundary (only its first sectors kept), and the durable names.
// Locks always succeed (one process). Paths are taken as plain names.
class MemFs : public FileIo {
 public:
  using Bytes = std::vector<uint8_t>;
  // For fuzzing and fixtures: puts a durable file with these bytes.
  void Put(const std::string& path, const Bytes& bytes);
  // The current bytes of a file (what a reader sees now); false if absent.
  bool Get(const std::string& path, Bytes& out) const;
  bool Exists(const std::string& path) const { return names_.count(path) != 0; }
  std::vector<std::string> Names() const;
  // Unsynced changes in all files, for choosing what a crash keeps.
  size_t PendingChanges() const;
  // Called inside every durable write, after its bytes were written and
  // before the file is synced: a power cut taken there may keep any of them.
  void DuringDurableWrites(std::function<void()>* hook) { duringDurable_ = hook; }
  // The state after a power cut: keep[i] says whether unsynced change i (in
  // the order made, over all files) reached the disk; sectors[i], when
  // given and not kWhole, tears a kept write: only that many 512-byte
  // sectors from its start survive. The sectors of durable writes survive
  // whatever is chosen.
  static constexpr size_t kWhole = size_t(-1);
  std::unique_ptr<MemFs> Crash(const std::vector<bool>& keep, const std::vector<size_t>& sectors) const;
  // A random power cut: every unsynced change kept with probability 1/2,
  // a quarter of them torn.
  std::unique_ptr<MemFs> Crash(std::mt19937& rng) const;
  // The power cut that keeps only what was synced.
  std::unique_ptr<MemFs> CrashKeepingNothing() const;
  // What the files and names are now, all of it durable (a process killed
  // with the machine running keeps everything it wrote).
  std::unique_ptr<MemFs> Clone() const;

  int Open(const char* path, int flags, mode_t mode) override;
  int Close(int fd) override;
  ssize_t PRead(int fd, void* buf, size_t n, off_t off) override;
  ssize_t PWrite(int fd, const void* buf, size_t n, off_t off) override;
  int PWriteDurable(int fd, const void* buf, size_t n, off_t off) override;
  int Fsync(int fd) override;
  int Fdatasync(int fd) override;
  int Ftruncate(int fd, off_t len) override;
  int Fstat(int fd, struct stat* st) override;
  int Stat(const char* path, struct stat* st) override;
  int Unlink(const char* path) override;
  int Rename(const char* from, const char* to) override;
  int SyncDir(const char* dir) override;
  int Fcntl(int fd, int cmd, struct flock* fl) override;
  // A view reads the file's bytes as they are now, zeros past its end, and
  // nothing once the file is cut to nothing (as a mapping of its first page).
  const void* View(int fd, size_t len) override;
  bool ReadView(const void* view, void* out, size_t n) override;
  void Unview(const void* view, size_t len) override;

 private:
  struct Change {
    uint64_t order;  // over all files, to keep them in the order made
    bool truncate;
    off_t off;       // the write's offset or the new length
    Bytes data;
    // The sectors of a durable write, taken from the file as it was then:
    // on the disk whatever the power cut keeps.
    bool forced;
  };
  struct Inode {
    ino_t ino = 0;
    Bytes durable;
    Bytes now;
    std::vector<Change> pending;
  };
  using InodeP = std::shared_ptr<Inode>;
  struct Fd {
    InodeP inode;
    int flags = 0;
  };
  static constexpr size_t kSector = 512;
  struct Ref {
    const Inode* in;
    const Change* c;
  };
  std::vector<Ref> AllPending() const;
  Fd* Find(int fd);
  InodeP NewInode();
  std::map<std::string, InodeP> names_;    // now
  std::map<std::string, InodeP> durableNames_;
  std::map<int, Fd> fds_;
  std::map<const void*, std::unique_ptr<InodeP>> views_;  // a view is the address of its entry's inode handle
  uint64_t order_ = 0;
  ino_t nextIno_ = 1;
  std::function<void()>* duringDurable_ = nullptr;
};

}  // namespace isam_detail
