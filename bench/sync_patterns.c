// What one durable change costs on this disk in each way of writing it,
// against a raw 4 KiB write in place followed by fdatasync, the rate the
// storage benchmark measures durable calls against:
//
//   sync-patterns [DIR] [ROUNDS] [WRITES]      (defaults: . 11 300)
//
// Each round runs every pattern once, WRITES durable writes of a 2 KiB
// record each; a pattern's figure is the median over the rounds of its rate
// divided by the raw rate of the same round (a shared disk's rate moves by
// two to one from minute to minute, so only figures taken side by side
// count). The last patterns are the redo log's own (log.cpp): a record into
// space written ahead, the call's blocks written in place without a sync in
// two other files, a checkpoint (both synced, the log's header written and
// synced) per 2 MiB of records; then the same with the files' lengths asked
// before each call, as fstat (times and all) or as statx for the size alone.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kRecord = 2048, kLogSpace = 4 << 20, kCheckpoint = 2 << 20, kDat = 9 << 20, kIdx = 7 << 20 };

static char buf[1 << 16];

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void Die(const char* what) {
  perror(what);
  exit(1);
}

static void Put(int fd, const void* p, size_t n, off_t off) {
  if (pwrite(fd, p, n, off) != (ssize_t)n) Die("pwrite");
}

static void Sync(int fd) {
  if (fdatasync(fd) != 0) Die("fdatasync");
}

// A file of n bytes of zeros, synced, or only reserved (fallocate).
static int Make(const char* dir, const char* name, off_t n, int reserveOnly) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Die(path);
  unlink(path);  // gone at exit
  static char zeros[1 << 16];
  if (reserveOnly) {
    if (n && fallocate(fd, 0, 0, n) != 0) Die("fallocate");
  } else {
    for (off_t at = 0; at < n; at += (off_t)sizeof zeros) Put(fd, zeros, sizeof zeros, at);
  }
  if (fsync(fd) != 0) Die("fsync");
  return fd;
}

// The same file through a second descriptor whose writes are durable.
static int Dsync(int fd) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int d = open(path, O_WRONLY | O_DSYNC);
  if (d < 0) Die("open O_DSYNC");
  return d;
}

enum Pattern {
  kRaw,
  kAppend,
  kAppendDsync,
  kOverwrite,
  kOverwriteDsync,
  kReserved,
  kLog,
  kLogFstat,
  kLogStatx,
  kPatterns
};
static const char* const kNames[kPatterns] = {
    "raw: 4 KiB in place + fdatasync",
    "append to a growing file + fdatasync",
    "append to a growing file, O_DSYNC",
    "overwrite space written ahead + fdatasync",
    "overwrite space written ahead, O_DSYNC",
    "overwrite space fallocated + fdatasync",
    "the log: O_DSYNC + in place + checkpoint",
    "  the same, fstat of 3 files a call",
    "  the same, statx (size) of 3 files a call",
};

struct Files {
  int raw, log, logDsync, dat, idx, sum;
  off_t logAt;
  unsigned seed;
};

// One durable change of pattern p; fd/fdDsync: the pattern's own file.
static void Change(enum Pattern p, struct Files* f, int fd, int fdDsync, int i) {
  buf[0] = (char)i;
  off_t at = (off_t)i * kRecord;
  switch (p) {
    case kRaw:
      Put(f->raw, buf, 4096, (off_t)(i % 64) * 4096);
      Sync(f->raw);
      return;
    case kAppend:
    case kOverwrite:
    case kReserved:
      Put(fd, buf, kRecord, at);
      Sync(fd);
      return;
    case kAppendDsync:
    case kOverwriteDsync:
      Put(fdDsync, buf, kRecord, at);
      return;
    default:
      break;
  }
  struct stat st;
  struct statx sx;
  for (int k = 0; k < 3; ++k) {
    int of = k == 0 ? f->idx : k == 1 ? f->dat : f->sum;
    if (p == kLogFstat && fstat(of, &st) != 0) Die("fstat");
    if (p == kLogStatx && statx(of, "", AT_EMPTY_PATH, STATX_SIZE, &sx) != 0) Die("statx");
  }
  char head[512];
  if (pread(f->log, head, sizeof head, 0) < 0) Die("pread");
  Put(f->logDsync, buf, kRecord, f->logAt);
  f->logAt += kRecord;
  // The call's blocks: two index nodes, a data block, the checksums' header
  // and block, the dictionary.
  for (int k = 0; k < 2; ++k) {
    f->seed = f->seed * 1103515245u + 12345u;
    Put(f->idx, buf, 512, (off_t)((f->seed >> 8) % (kIdx / 512)) * 512);
  }
  f->seed = f->seed * 1103515245u + 12345u;
  Put(f->dat, buf, 512, (off_t)((f->seed >> 8) % (kDat / 512)) * 512);
  Put(f->sum, buf, 512, 0);
  Put(f->sum, buf, 512, (off_t)(i % 800) * 512);
  Put(f->idx, buf, 54, 0);
  if (f->logAt >= kCheckpoint) {
    Sync(f->dat);
    Sync(f->idx);
    Sync(f->sum);
    Put(f->log, buf, 512, 0);
    Sync(f->log);
    f->logAt = 512;
  }
}

static int Compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : ".";
  int rounds = argc > 2 ? atoi(argv[2]) : 11;
  int writes = argc > 3 ? atoi(argv[3]) : 300;
  if (rounds < 1 || rounds > 99 || writes < 1 || (off_t)writes * kRecord > kLogSpace) {
    fprintf(stderr, "usage: sync-patterns [DIR] [ROUNDS 1-99] [WRITES 1-%d]\n", kLogSpace / kRecord);
    return 2;
  }
  memset(buf, 0x5A, sizeof buf);
  struct Files f = {0};
  f.raw = Make(dir, "sync-raw.tmp", 64 * 4096, 0);
  f.log = Make(dir, "sync-log.tmp", kLogSpace, 0);
  f.logDsync = Dsync(f.log);
  f.dat = Make(dir, "sync-dat.tmp", kDat, 0);
  f.idx = Make(dir, "sync-idx.tmp", kIdx, 0);
  f.sum = Make(dir, "sync-sum.tmp", 800 * 512, 0);
  f.logAt = 512;
  f.seed = 1;
  static double rate[kPatterns][99];
  for (int r = 0; r < rounds; ++r) {
    for (int p = 0; p < kPatterns; ++p) {
      int fd = -1, fdDsync = -1;
      if (p == kAppend || p == kAppendDsync) fd = Make(dir, "sync-own.tmp", 0, 0);
      if (p == kOverwrite || p == kOverwriteDsync) fd = Make(dir, "sync-own.tmp", kLogSpace, 0);
      if (p == kReserved) fd = Make(dir, "sync-own.tmp", kLogSpace, 1);
      if (fd >= 0) fdDsync = Dsync(fd);
      double t = Now();
      for (int i = 0; i < writes; ++i) Change((enum Pattern)p, &f, fd, fdDsync, i);
      rate[p][r] = writes / (Now() - t);
      if (fd >= 0) {
        close(fdDsync);
        close(fd);
      }
    }
  }
  printf("sync-patterns: %d rounds of %d durable writes of %d bytes; median rate, and median ratio to the raw rate "
         "of the same round\n",
         rounds, writes, kRecord);
  double raw[99];
  memcpy(raw, rate[kRaw], sizeof raw);
  for (int p = 0; p < kPatterns; ++p) {
    double ratio[99];
    for (int r = 0; r < rounds; ++r) ratio[r] = rate[p][r] / raw[r];
    qsort(rate[p], (size_t)rounds, sizeof(double), Compare);
    qsort(ratio, (size_t)rounds, sizeof(double), Compare);
    printf("%-44s %7.0f/s  %.2fx (%.2f-%.2f)\n", kNames[p], rate[p][rounds / 2], ratio[rounds / 2], ratio[0],
           ratio[rounds - 1]);
  }
  return 0;
}
