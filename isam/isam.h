// The indexed sequential access layer that keeps the patch file pair.
//
// This is the only header the rest of the program includes from isam/. A
// pair is a data file (NAME.dat) of fixed-length records and an index file
// (NAME.idx) with a dictionary, key descriptions, one B-tree per index and
// free lists. Every call sets iserrno (0 on success) and returns -1 on
// failure; isbuild and isopen return the descriptor (the lowest free of 64),
// the others 0.
//
// Every call that changes a pair happens completely or not at all, and once
// it has returned it survives a kill or a power cut: its changed nodes, data
// blocks and dictionary go to a redo log beside the pair (NAME.log), synced
// once, before they are written in place. The next open replays what a
// stopped process or machine left in the log; the last close removes it.
// ISAMSYNC=off in the environment writes straight into the pair without a
// log or a sync (for tests and benchmarks), and so does a scratch pair
// opened with ISNOLOG, which its maker syncs whole. When the disk refuses to grow a
// file the call fails with the system's error number (28, 27) and the pair
// stays as it was before the call. A pair whose dictionary does not fit its
// files, or damage met during a call, gives kIsamCorrupted and changes
// nothing.
//
// A mode without lock bits counts as ISAUTOLOCK. Descriptors inherited by a
// forked child count as not open there (kIsamNotOpen); the child opens its
// own.
#pragma once

#include <cstdint>

// Key part types; ISDESC added for descending order.
#define CHARTYPE 0
#define INTTYPE 1
#define LONGTYPE 2
#define DOUBLETYPE 3
#define FLOATTYPE 4
#define ISDESC 0x80

// Key flags.
#define ISNODUPS 0
#define ISDUPS 1
#define DCOMPRESS 2
#define LCOMPRESS 4
#define TCOMPRESS 8
#define COMPRESS (DCOMPRESS | LCOMPRESS | TCOMPRESS)

// Open modes and lock modes.
#define ISINPUT 0
#define ISOUTPUT 1
#define ISINOUT 2
#define ISAUTOLOCK 0x200
#define ISMANULOCK 0x400
#define ISEXCLLOCK 0x800
// With ISEXCLLOCK: a scratch pair, changed without a redo log or a sync,
// and its close never looks for a log beside it (one found at the open is
// still recovered first). For a pair built whole, synced by its maker and
// only then put in place, and for holding a pair alone that is not changed.
#define ISNOLOG 0x1000

// Read and start modes.
#define ISFIRST 0
#define ISLAST 1
#define ISNEXT 2
#define ISPREV 3
#define ISCURR 4
#define ISEQUAL 5
#define ISGREAT 6
#define ISGTEQ 7

// The layer's own error numbers in iserrno; any other value is the system's
// errno. The program keeps their texts.
constexpr int kIsamDuplicate = 100;      // a unique key already on file
constexpr int kIsamNotOpen = 101;        // no such open descriptor in this process
constexpr int kIsamBadArgument = 102;    // a mode, length or pointer out of range
constexpr int kIsamBadKey = 103;         // a key description or index number
constexpr int kIsamTooManyFiles = 104;   // every descriptor in use
constexpr int kIsamCorrupted = 105;      // the pair does not hold together
constexpr int kIsamNeedExclusive = 106;  // the call needs ISEXCLLOCK
constexpr int kIsamLocked = 107;         // a record or the call lock held elsewhere
constexpr int kIsamIndexExists = 108;    // an index with the same parts
constexpr int kIsamPrimaryIndex = 109;   // the call needs a unique first index
constexpr int kIsamEndOfFile = 110;      // past the first or last entry
constexpr int kIsamNoRecord = 111;       // no entry with the key
constexpr int kIsamNoCurrent = 112;      // no current record to act on
constexpr int kIsamFileInUse = 113;      // the file lock held elsewhere

#define NPARTS 8
#define MAXKEYSIZE 120

struct keypart {
  int16_t start;   // offset in the record
  int16_t length;  // bytes
  int16_t type;    // CHARTYPE ... FLOATTYPE, + ISDESC
};

struct keydesc {
  int16_t flags;   // ISNODUPS or ISDUPS, + compression flags
  int16_t nparts;  // 1 to NPARTS
  keypart part[NPARTS];
  int16_t keylen;    // set by the layer
  int32_t rootnode;  // set by the layer
};

// What isindexinfo reports for number 0.
struct dictinfo {
  int16_t nkeys;      // number of indexes
  int16_t recsize;    // record length
  int16_t idxsize;    // node size - 1
  int32_t nrecords;   // records in the file
};

extern int iserrno;

int isbuild(const char* name, int reclen, keydesc* key, int mode);
int isopen(const char* name, int mode);
// A redo log beside the pair that belongs to another pair (its identity, the
// pair's state when it began, does not match: copied in from another
// library, or left when the pair was replaced) is never applied. The open
// that finds it, when it may replay, renames it NAME.log.foreign-YYYYMMDD-
// HHMMSS and goes on; this gives that new name after such an isopen, and
// nullptr after any other.
const char* isforeignlog();
int isclose(int fd);
int isaddindex(int fd, keydesc* key);
// number 0: a dictinfo in buffer; number n >= 1: the keydesc of index n.
int isindexinfo(int fd, void* buffer, int number);
int isstart(int fd, keydesc* key, int length, char* record, int mode);
int isread(int fd, char* record, int mode);
int iswrite(int fd, char* record);
int isrewcurr(int fd, char* record);
int isdelete(int fd, char* record);

// Removes the files of a pair (NAME.idx, NAME.dat, the annex NAME.hst and a
// redo log left beside them). Files already missing are passed over; ENOENT when none was
// there. Meant for a pair nobody has open, such as one left half-made.
int iserase(const char* name);
// Renames a closed pair: its annex, the data file, then the index file, and
// makes the new names durable. Never replaces another pair (EEXIST when
// NEW.idx exists or NEW.dat holds anything); EBUSY while OLD has a log. A pair whose index file is not there yet is
// not taken for a pair, so a rename cut short never leaves a second library.
int isrename(const char* oldname, const char* newname);
// Copies the open pair, its annex with it, as the new, durable pair NEWNAME (EEXIST if a file of
// it is there), taken as one state between calls: the call lock is held as
// a changing call holds it, and a redo log's pending records are applied
// first. The copy has no log; only NEWNAME's last part is held to the name
// rules. For backups while other programs use the pair.
int iscopy(int fd, const char* newname);

// The pair's annex, NAME.hst: a file beside the pair that the layer keeps
// exactly as durable as the calls that carry it and never interprets.
// Appended to, and now and then replaced whole. The program keeps its
// history of changes there. With ISAMSYNC=off the bytes are written at
// once, without a log. iscopy, isrename and iserase carry it with the pair.
//
// Stages LEN bytes to go at the annex's end. The next changing call on fd
// (iswrite, isrewcurr, isdelete) carries them in its own log record, so
// they are durable exactly when that call is, at no extra sync; they are
// placed at the annex's end as it stands under that call's call lock
// (another process may have appended meanwhile). A call that fails drops
// what was staged.
int isannexappend(int fd, const void* data, int len);
// Makes what is staged durable in a log record of its own (for a step that
// changes no record).
int isannexcommit(int fd);
// Where the bytes carried by the last successful changing call or commit on
// fd were placed (-1: none).
int64_t isannexlastoffset(int fd);
// The annex's length as every process sees it (a dead writer's pending
// record applied first); 0 when the file is not there yet.
int64_t isannexsize(int fd);
// Reads up to LEN bytes at OFFSET; returns the number read (0 at the end).
int64_t isannexread(int fd, int64_t offset, void* data, int64_t len);
// Replaces the whole annex with LEN bytes, atomically and durably (a new
// file renamed in), under the call lock. For trimming to a bound now and
// then, not for every change. Only while the annex is EXPECTED bytes long
// (the length the caller read it at): when another process has appended
// since, nothing changes and the call fails with EAGAIN (read it again).
int isannexreplace(int fd, const void* data, int64_t len, int64_t expected);

// on: the reading calls on the descriptor's pair keep the shared part of
// the call lock from one call to the next, so that a run of reads costs one
// lock and one look at the dictionary and the log, not one per call, and
// its record locks are taken only as it lets the call lock go (no writer
// can change a record before then; a record another program write locks
// when the run takes the lock is still refused with 107). A
// changing call lets it go; so does the run itself every 2 ms (or 1024 calls),
// then waiting its turn behind a writer that waits. Only for a reader that
// reads on without pausing and then says off (or closes): writers wait for
// the held lock as for a reading call in progress, and one held by a
// process that pauses keeps them waiting, and refused after their wait.
int isholdreads(int fd, int on);

// Lets go the record that the descriptor's last read locked (ISAUTOLOCK
// keeps it locked until the descriptor's next call), for a reader that only
// shows the record and must not keep it from another program meanwhile.
int isrelease(int fd);

// The most bytes the read cache under the buffer pool may take in this
// process (never less than its 16 MiB). It takes the size of the pairs'
// files, up to 256 MiB, so that a library read again and again is read
// from memory; a process that reads a library through once (an export, a
// listing) gains nothing from that and says so before opening, so that its
// memory stays the same whatever the library's size. Returns the limit
// that now holds.
int64_t isreadcachelimit(int64_t bytes);

// A waiting call (a lock another process holds) tries again after short
// sleeps for about three seconds, then fails with 107 (the call lock). The
// hook, when set, is called between tries, so the program can service its
// signal traps meanwhile. nullptr removes it.
void issetwaithook(void (*hook)());
// The longest wait for another process's lock, in milliseconds (3000 unless
// set; 0: refused at once). For tests of refusals, which would otherwise
// wait the full three seconds each, and for a caller that has already waited
// once and should not wait again to close.
void issetlockwait(int ms);
int isgetlockwait();
