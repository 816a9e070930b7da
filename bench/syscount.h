// Counts the file system calls the benchmark process makes while counting is
// on: both engines' calls are caught at their libc entry points (see
// syscount.c), so the same definition of "a system call" holds for both.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kSysRead,   // read, pread
  kSysWrite,  // write, pwrite
  kSysLock,   // fcntl lock requests
  kSysSync,   // fsync, fdatasync, a write through an O_DSYNC descriptor
  kSysOther,  // fstat, ftruncate, lseek, open, close, other fcntl
  kSysKinds
};

void SyscountStart(void);
void SyscountStop(void);
// Calls counted since the last start, by kind.
void SyscountGet(uint64_t out[kSysKinds]);

#ifdef __cplusplus
}
#endif
