// The calls as the patch store uses them, and their errors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "isam/test_util.h"

using namespace isam_test;

namespace {

// The fixture adds nothing to TempDir, whose dir_ and base_ the tests build their names from.
// Several tests expect descriptor 0 from their first build or open, which holds only when no
// earlier test has left a descriptor open.
class Calls : public TempDir {};

// The records are written with tones 5, 2, 9 and must come back as 2, 5, 9: reading follows the
// primary index, not the order of writing.
TEST_F(Calls, BuildWriteReadCloseReopen) {
  int fd = CreatePatchFile();
  ASSERT_EQ(fd, 0);
  Rec a(5, "Piano", "first"), b(2, "Organ", "second"), c(9, "Bass", "third");
  for (Rec* r : {&a, &b, &c}) ASSERT_EQ(iswrite(fd, r->b), 0) << iserrno;
  ASSERT_EQ(isclose(fd), 0);

  fd = Open();
  ASSERT_EQ(fd, 0) << iserrno;
  Rec got;
  // isopen: primary index current, before its first entry.
  ASSERT_EQ(isread(fd, got.b, ISNEXT), 0) << iserrno;
  EXPECT_EQ(got, b);
  ASSERT_EQ(isread(fd, got.b, ISNEXT), 0);
  EXPECT_EQ(got, a);
  ASSERT_EQ(isread(fd, got.b, ISNEXT), 0);
  EXPECT_EQ(got, c);
  EXPECT_EQ(isread(fd, got.b, ISNEXT), -1);
  EXPECT_EQ(iserrno, kIsamEndOfFile);
  // Running off the end is repeatable: a second ISNEXT fails the same way, and the position stays
  // behind the last entry, so ISPREV then returns tone 9 rather than tone 5.
  EXPECT_EQ(isread(fd, got.b, ISNEXT), -1);
  EXPECT_EQ(iserrno, kIsamEndOfFile);
  ASSERT_EQ(isread(fd, got.b, ISPREV), 0);
  EXPECT_EQ(got, c);

  Rec key(2, "");
  ASSERT_EQ(isread(fd, key.b, ISEQUAL), 0);
  EXPECT_EQ(key, b);
  // A failed ISEQUAL also costs the descriptor its position. The ISNEXT after it therefore reports
  // kIsamNoCurrent, not the end of the file.
  Rec missing(3, "");
  EXPECT_EQ(isread(fd, missing.b, ISEQUAL), -1);
  EXPECT_EQ(iserrno, kIsamNoRecord);
  EXPECT_EQ(isread(fd, got.b, ISNEXT), -1);
  EXPECT_EQ(iserrno, kIsamNoCurrent);
  // The buffer of the failed read is used again as the search key, so that failure must have left
  // tone 3 in it. The first tone at or above 3 is 5, record a.
  EXPECT_EQ(isread(fd, missing.b, ISGTEQ), 0);
  EXPECT_EQ(missing, a);
  // ISGREAT skips the equal key: from 5 it lands on 9, and from 100 it finds nothing.
  Rec five(5, "");
  EXPECT_EQ(isread(fd, five.b, ISGREAT), 0);
  EXPECT_EQ(five, c);
  Rec big(100, "");
  EXPECT_EQ(isread(fd, big.b, ISGREAT), -1);
  EXPECT_EQ(iserrno, kIsamNoRecord);
  // ISLAST and ISFIRST need no current record, so they work straight after the failed search.
  EXPECT_EQ(isread(fd, got.b, ISLAST), 0);
  EXPECT_EQ(got, c);
  EXPECT_EQ(isread(fd, got.b, ISFIRST), 0);
  EXPECT_EQ(got, b);
  EXPECT_EQ(isread(fd, got.b, ISCURR), 0);
  EXPECT_EQ(got, b);
  EXPECT_EQ(isclose(fd), 0);
}

// Unlike isopen, isbuild leaves no position before the first entry, and writing a record does not
// set one either. Every relative read, and isrewcurr, must fail until an absolute read or isstart
// has positioned the descriptor.
TEST_F(Calls, BuildPositionsNowhere) {
  int fd = CreatePatchFile();
  Rec r(1, "Piano");
  ASSERT_EQ(iswrite(fd, r.b), 0);
  Rec got;
  for (int mode : {ISNEXT, ISPREV, ISCURR}) {
    EXPECT_EQ(isread(fd, got.b, mode), -1);
    EXPECT_EQ(iserrno, kIsamNoCurrent);
  }
  EXPECT_EQ(isrewcurr(fd, r.b), -1);
  EXPECT_EQ(iserrno, kIsamNoCurrent);
}

TEST_F(Calls, DuplicatePrimaryKey) {
  int fd = CreatePatchFile();
  Rec r(7, "Piano"), again(7, "Organ");
  ASSERT_EQ(iswrite(fd, r.b), 0);
  // The whole index file is compared, so a refused write may not leave even a changed counter or
  // free list behind.
  auto before = ReadAll(idx());
  EXPECT_EQ(iswrite(fd, again.b), -1);
  EXPECT_EQ(iserrno, kIsamDuplicate);
  EXPECT_EQ(ReadAll(idx()), before);  // no entry in either index, number given back
  Rec next(8, "Strings");
  ASSERT_EQ(iswrite(fd, next.b), 0);
  // The refused write gave back its number: the next record is number 2.
  dictinfo di{};
  // Index number 0 asks for the dictinfo; numbers from 1 up return a keydesc instead.
  ASSERT_EQ(isindexinfo(fd, &di, 0), 0);
  EXPECT_EQ(di.nrecords, 2);
  ASSERT_EQ(isclose(fd), 0);
  auto d = ReadAll(dat());
  // A slot is the 90 record bytes and one byte after them, 91 in all. Record 1 ends at byte 90,
  // record 2 starts at 91 and ends at 181, and a small tone shows in the fourth byte of its
  // record, here byte 94.
  ASSERT_GE(d.size(), 2u * 91);
  EXPECT_EQ(d[90], 0x0A);
  EXPECT_EQ(d[91 + 3], 8);  // record 2 holds tone 8
  EXPECT_EQ(d[181], 0x0A);
}

TEST_F(Calls, RewriteAndDelete) {
  int fd = CreatePatchFile();
  for (uint32_t t = 1; t <= 5; ++t) {
    Rec r(t, "Piano");
    ASSERT_EQ(iswrite(fd, r.b), 0);
  }
  keydesc pk = PrimaryKey();
  Rec key(3, "");
  // isstart only positions: the next ISNEXT returns the record it found, tone 3, and not the one
  // after it. That read makes tone 3 the current record, which isrewcurr then replaces.
  ASSERT_EQ(isstart(fd, &pk, 0, key.b, ISEQUAL), 0);
  Rec got;
  ASSERT_EQ(isread(fd, got.b, ISNEXT), 0);
  EXPECT_EQ(got.tone(), 3u);
  Rec changed(3, "Organ", "changed");
  ASSERT_EQ(isrewcurr(fd, changed.b), 0) << iserrno;
  Rec k3(3, "");
  ASSERT_EQ(isread(fd, k3.b, ISEQUAL), 0);
  EXPECT_EQ(k3, changed);
  // isdelete finds its record by the primary key alone. The other fields of del are blank and need
  // not match what is stored.
  Rec del(2, "");
  ASSERT_EQ(isdelete(fd, del.b), 0);
  EXPECT_EQ(isdelete(fd, del.b), -1);
  EXPECT_EQ(iserrno, kIsamNoRecord);
  Rec k2(2, "");
  EXPECT_EQ(isread(fd, k2.b, ISEQUAL), -1);
  EXPECT_EQ(iserrno, kIsamNoRecord);
}

// The order matters here: the first loop needs descriptor 0 unused, and the isopen after it needs
// the pair not to exist yet.
TEST_F(Calls, ErrorsOfEveryCall) {
  Rec r(1, "x");
  keydesc pk = PrimaryKey();
  dictinfo di{};
  // Descriptors not open.
  for (int fd : {-1, 0, 63, 64}) {
    // -1 and 64 lie just outside the descriptor table, while 0 and 63 are its first and last
    // entries, in range but unused. All four must give the same error from every call.
    EXPECT_EQ(isclose(fd), -1);
    EXPECT_EQ(iserrno, kIsamNotOpen);
    EXPECT_EQ(isread(fd, r.b, ISNEXT), -1);
    EXPECT_EQ(iserrno, kIsamNotOpen);
    EXPECT_EQ(iswrite(fd, r.b), -1);
    EXPECT_EQ(iserrno, kIsamNotOpen);
    EXPECT_EQ(isrewcurr(fd, r.b), -1);
    EXPECT_EQ(iserrno, kIsamNotOpen);
    EXPECT_EQ(isdelete(fd, r.b), -1);
    EXPECT_EQ(iserrno, kIsamNotOpen);
    EXPECT_EQ(isstart(fd, &pk, 0, r.b, ISFIRST), -1);
    EXPECT_EQ(iserrno, kIsamNotOpen);
    EXPECT_EQ(isindexinfo(fd, &di, 0), -1);
    EXPECT_EQ(iserrno, kIsamNotOpen);
    EXPECT_EQ(isaddindex(fd, &pk), -1);
    EXPECT_EQ(iserrno, kIsamNotOpen);
  }
  EXPECT_EQ(isopen(base_.c_str(), ISINOUT + ISAUTOLOCK), -1);
  // Error numbers of the system pass through iserrno unchanged; 2 is ENOENT, as no index file
  // exists yet.
  EXPECT_EQ(iserrno, 2);

  // Bad modes.
  for (int mode : {ISINOUT + 0x100, ISINOUT + 0x600, ISINOUT + 0x700, ISINOUT + 0x900, 3 + ISAUTOLOCK, 0x1002}) {
    // The mode is checked before the file is looked for: with no pair on disk, isopen would
    // otherwise answer ENOENT. The list has lock parts that are not accepted, the access value 3,
    // and a bit above the lock bits.
    EXPECT_EQ(isbuild(base_.c_str(), 90, &pk, mode), -1) << mode;
    EXPECT_EQ(iserrno, kIsamBadArgument);
    EXPECT_EQ(isopen(base_.c_str(), mode), -1) << mode;
    EXPECT_EQ(iserrno, kIsamBadArgument);
  }
  // Record lengths 0 and 32512 fall outside the accepted range, whose upper end is kMaxRecLen,
  // 32511.
  EXPECT_EQ(isbuild(base_.c_str(), 0, &pk, ISINOUT + ISEXCLLOCK), -1);
  EXPECT_EQ(iserrno, 132);
  EXPECT_EQ(isbuild(base_.c_str(), 32512, &pk, ISINOUT + ISEXCLLOCK), -1);
  EXPECT_EQ(iserrno, 132);
  // None of the refused builds may have created an index file.
  EXPECT_NE(access(idx().c_str(), F_OK), 0);

  int fd = CreatePatchFile();
  ASSERT_EQ(fd, 0);
  // Building over an existing pair.
  EXPECT_EQ(isbuild(base_.c_str(), 90, &pk, ISINOUT + ISEXCLLOCK), -1);
  EXPECT_EQ(iserrno, 17);
  EXPECT_EQ(isread(fd, r.b, 8), -1);
  EXPECT_EQ(iserrno, kIsamBadArgument);
  EXPECT_EQ(isread(fd, r.b, -1), -1);
  EXPECT_EQ(iserrno, kIsamBadArgument);
  // ISNEXT, ISPREV and ISCURR are good modes for isread, but isstart takes only modes that do not
  // depend on a current position.
  for (int mode : {ISNEXT, ISPREV, ISCURR, 8}) {
    EXPECT_EQ(isstart(fd, &pk, 0, r.b, mode), -1);
    EXPECT_EQ(iserrno, kIsamBadArgument);
  }
  // This description is well formed but matches no index of the pair, so isstart answers
  // kIsamBadKey. The same description is later offered to isaddindex, where only the shared open
  // stands in its way.
  keydesc other{};
  other.nparts = 1;
  other.part[0] = {20, 4, CHARTYPE};
  EXPECT_EQ(isstart(fd, &other, 0, r.b, ISFIRST), -1);
  EXPECT_EQ(iserrno, kIsamBadKey);
  // A negative index number is a bad argument, while a number past the last index is reported as a
  // bad key.
  EXPECT_EQ(isindexinfo(fd, &di, -1), -1);
  EXPECT_EQ(iserrno, kIsamBadArgument);
  EXPECT_EQ(isindexinfo(fd, &other, 3), -1);
  EXPECT_EQ(iserrno, kIsamBadKey);
  keydesc ik = InstrumentKey();
  EXPECT_EQ(isaddindex(fd, &ik), -1);
  EXPECT_EQ(iserrno, kIsamIndexExists);
  ASSERT_EQ(isclose(fd), 0);

  fd = Open();
  EXPECT_EQ(isaddindex(fd, &other), -1);
  EXPECT_EQ(iserrno, kIsamNeedExclusive);
  ASSERT_EQ(isclose(fd), 0);

  // Read-only and write-only descriptors.
  fd = Open(ISINPUT + ISAUTOLOCK);
  ASSERT_GE(fd, 0);
  // Begin reports a descriptor opened for the other direction as kIsamNotOpen, the same error as
  // for one that was never opened.
  EXPECT_EQ(iswrite(fd, r.b), -1);
  EXPECT_EQ(iserrno, kIsamNotOpen);
  EXPECT_EQ(isdelete(fd, r.b), -1);
  EXPECT_EQ(iserrno, kIsamNotOpen);
  ASSERT_EQ(isclose(fd), 0);
  fd = Open(ISOUTPUT + ISAUTOLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(isread(fd, r.b, ISFIRST), -1);
  EXPECT_EQ(iserrno, kIsamNotOpen);
  EXPECT_EQ(iswrite(fd, r.b), 0);
  ASSERT_EQ(isclose(fd), 0);
}

TEST_F(Calls, KeyDescriptionRules) {
  struct Case {
    const char* what;
    keydesc k;
    int reclen;
    int err;
  };
  // The number of parts is passed apart from the parts themselves, so a case can claim nine parts,
  // or none, without filling the array.
  auto key = [](int flags, int nparts, std::initializer_list<keypart> parts) {
    keydesc k{};
    k.flags = int16_t(flags);
    k.nparts = int16_t(nparts);
    int i = 0;
    for (const keypart& p : parts) k.part[i++] = p;
    return k;
  };
  // Each refused case breaks one rule. For example, a part at 80 of length 11 ends at 91 in a
  // record of 90, and 100 + 21 makes a key of 121 where 120 is the limit. The long keys use
  // records of 200 bytes so that the record's length cannot be what refuses them.
  const Case cases[] = {
      {"no parts", key(0, 0, {}), 90, kIsamBadKey},
      {"nine parts", key(0, 9, {}), 90, kIsamBadKey},
      {"part beyond record", key(0, 1, {{80, 11, CHARTYPE}}), 90, kIsamBadKey},
      {"negative start", key(0, 1, {{-1, 4, CHARTYPE}}), 90, kIsamBadKey},
      {"negative length", key(0, 1, {{0, -4, CHARTYPE}}), 90, kIsamBadKey},
      {"bad type", key(0, 1, {{0, 4, 5}}), 90, kIsamBadKey},
      {"int of 4 bytes", key(0, 1, {{0, 4, INTTYPE}}), 90, kIsamBadKey},
      {"key over 120", key(0, 2, {{0, 100, CHARTYPE}, {100, 21, CHARTYPE}}), 200, kIsamBadKey},
      {"unknown flag", key(16, 1, {{0, 4, CHARTYPE}}), 90, kIsamBadKey},
      {"key of 120", key(0, 2, {{0, 100, CHARTYPE}, {100, 20, CHARTYPE}}), 200, 0},
      {"typed descending parts",
       key(ISDUPS | COMPRESS, 4,
           {{0, 2, INTTYPE + ISDESC}, {2, 4, LONGTYPE}, {6, 8, DOUBLETYPE}, {14, 4, FLOATTYPE + ISDESC}}),
       90, 0},
  };
  for (const Case& c : cases) {
    keydesc k = c.k;
    int fd = isbuild(base_.c_str(), c.reclen, &k, ISINOUT + ISEXCLLOCK);
    if (c.err) {
      EXPECT_EQ(fd, -1) << c.what;
      EXPECT_EQ(iserrno, c.err) << c.what;
      // A bad key must be refused before anything is created on disk.
      EXPECT_NE(access(idx().c_str(), F_OK), 0) << c.what;
    } else {
      ASSERT_GE(fd, 0) << c.what << " " << iserrno;
      keydesc back{};
      ASSERT_EQ(isindexinfo(fd, &back, 1), 0);
      EXPECT_EQ(back.flags, c.k.flags) << c.what;
      EXPECT_EQ(back.nparts, c.k.nparts);
      // The length is compared with k, the copy handed to isbuild, because the table's own entry
      // leaves keylen at 0.
      EXPECT_EQ(back.keylen, k.keylen);
      EXPECT_EQ(back.rootnode, 3);
      for (int i = 0; i < c.k.nparts; ++i) {
        EXPECT_EQ(back.part[i].start, c.k.part[i].start);
        EXPECT_EQ(back.part[i].length, c.k.part[i].length);
        EXPECT_EQ(back.part[i].type, c.k.part[i].type);
      }
      ASSERT_EQ(isclose(fd), 0);
      // Both files go before the next case, whose isbuild would otherwise fail because the pair
      // exists.
      unlink(idx().c_str());
      unlink(dat().c_str());
    }
  }
}

TEST_F(Calls, NameRules) {
  keydesc pk = PrimaryKey();
  struct Case {
    std::string name;
    bool ok;
  };
  const std::string d = dir_ + "/";
  // The limit of eight characters applies to the last part of the path: ABCDEFGH passes and
  // ABCDEFGHI does not. A name ending in a slash has an empty last part and is refused like the
  // empty name.
  const Case cases[] = {
      {d + "ABCDEFGH", true},   {d + "ABCDEFGHI", false}, {d + "A|B", false},   {d + "A<B", false},
      {d + "A>B", false},       {d, false},               {"", false},          {d + "a.b", true},
      {std::string(50, 'x'), false},
  };
  for (const Case& c : cases) {
    int fd = isbuild(c.name.c_str(), 90, &pk, ISINOUT + ISEXCLLOCK);
    if (c.ok) {
      EXPECT_GE(fd, 0) << c.name;
      EXPECT_EQ(isclose(fd), 0);
    } else {
      EXPECT_EQ(fd, -1) << c.name;
      EXPECT_EQ(iserrno, 114) << c.name;
      // isopen applies the same name rules before it looks for a file, hence 114 here and not
      // ENOENT.
      EXPECT_EQ(isopen(c.name.c_str(), ISINOUT + ISAUTOLOCK), -1);
      EXPECT_EQ(iserrno, 114) << c.name;
    }
  }
  // 59 characters or more, though the last part is short.
  std::string deep = d;
  while (deep.size() < 50) deep += "sub/";
  ASSERT_EQ(std::system(("mkdir -p '" + deep + "'").c_str()), 0);
  // Both names are padded to an exact total length. With a directory part of 52 characters the
  // last parts have 6 and 7, both within eight, so only the total of 58 or 59 decides.
  std::string n58 = deep + std::string(58 - deep.size(), 'z');
  std::string n59 = deep + std::string(59 - deep.size(), 'z');
  if (n58.size() - deep.size() <= 8) {
    int fd = isbuild(n58.c_str(), 90, &pk, ISINOUT + ISEXCLLOCK);
    EXPECT_GE(fd, 0) << n58;
    isclose(fd);
  }
  EXPECT_EQ(isbuild(n59.c_str(), 90, &pk, ISINOUT + ISEXCLLOCK), -1);
  EXPECT_EQ(iserrno, 114);
}

// The lock part of a mode: 0x300 counts as 0x200, 0x500 as 0x800, none as
// ISAUTOLOCK; only an exclusive open may add an index.
TEST_F(Calls, LockModes) {
  int fd = CreatePatchFile();
  ASSERT_EQ(isclose(fd), 0);
  struct Case {
    int mode;
    bool exclusive;
  };
  const Case cases[] = {{ISINOUT + 0x200, false}, {ISINOUT + 0x300, false}, {ISINOUT + 0x400, false},
                        {ISINOUT, false},         {ISINOUT + 0x500, true},  {ISINOUT + 0x800, true}};
  // The start moves on with each case, so no key repeats one added earlier and a refusal cannot
  // come from an index that already exists.
  int16_t start = 20;
  for (const Case& c : cases) {
    fd = Open(c.mode);
    ASSERT_GE(fd, 0) << c.mode;
    keydesc k{};
    k.flags = ISDUPS;
    k.nparts = 1;
    k.part[0] = {start++, 2, CHARTYPE};
    EXPECT_EQ(isaddindex(fd, &k), c.exclusive ? 0 : -1) << c.mode;
    if (!c.exclusive) {
      EXPECT_EQ(iserrno, kIsamNeedExclusive);
    }
    // The mode serves as the tone, which keeps the primary keys apart in the one pair that all the
    // cases write to.
    Rec r(uint32_t(c.mode), "x");
    EXPECT_EQ(iswrite(fd, r.b), 0);
    ASSERT_EQ(isclose(fd), 0);
  }
}

// Counts the process's open handles through Linux's /proc. The directory is still open while it is
// read, so its own handle is among the entries.
int OpenFiles() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n - 3;  // ".", ".." and the directory itself
}

// Out of file handles: the data file of the least recently used other pair
// is closed and opened again when that pair needs it.
TEST_F(Calls, RunningOutOfFileHandles) {
  std::fflush(nullptr);
  // The lowered limit would stay with the process, so the test runs in a child, which reports the
  // step that failed through its exit status.
  pid_t pid = fork();
  if (pid == 0) {
    // Descriptors inherited through fork count as not open in the child, but isclose still frees
    // them, along with their numbers. Closing an unused number merely fails.
    for (int i = 0; i < 64; ++i) isclose(i);
    int fds[3];
    for (int i = 0; i < 2; ++i) {
      keydesc pk = PrimaryKey();
      fds[i] = isbuild((dir_ + "/P" + std::to_string(i)).c_str(), 90, &pk, ISINOUT + ISEXCLLOCK);
      Rec r(uint32_t(i), "x");
      if (fds[i] < 0 || iswrite(fds[i], r.b) != 0) _exit(1);
    }
    // Leaves room for one more handle, while the new pair needs an index file and a data file. The
    // second can be had only by closing another pair's data file.
    struct rlimit lim {rlim_t(OpenFiles() + 1), rlim_t(OpenFiles() + 1)};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(2);
    keydesc pk = PrimaryKey();
    fds[2] = isbuild((dir_ + "/P2").c_str(), 90, &pk, ISINOUT + ISEXCLLOCK);
    if (fds[2] < 0) _exit(3);
    // Writing to the three pairs in turn keeps asking for a data file that may have been closed to
    // make room. The tones run from 100 to 122 without repeats.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 3; ++i) {
        Rec r(uint32_t(100 + round * 10 + i), "y");
        if (iswrite(fds[i], r.b) != 0) _exit(4);
      }
    }
    for (int i = 0; i < 3; ++i) {
      Rec got;
      int n = 0;
      if (isread(fds[i], got.b, ISFIRST) != 0) _exit(5);
      do ++n; while (isread(fds[i], got.b, ISNEXT) == 0);
      // The first two pairs hold the record written before the limit and one from each of three
      // rounds, 4 in all; the third pair has only its 3.
      if (n != (i < 2 ? 4 : 3)) _exit(6);
    }
    _exit(0);
  }
  // A child that crashed fails WIFEXITED; otherwise the status names the failing step, from 1 to
  // 6.
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Calls, DescriptorsLowestFreeAndLimit) {
  int fd = CreatePatchFile();
  ASSERT_EQ(fd, 0);
  ASSERT_EQ(isclose(fd), 0);
  std::vector<int> fds;
  // All 64 opens are of the same pair, so it is the table of descriptors that runs out, not the
  // pairs.
  for (int i = 0; i < 64; ++i) {
    int f = Open();
    ASSERT_EQ(f, i) << iserrno;
    fds.push_back(f);
  }
  EXPECT_EQ(Open(), -1);
  EXPECT_EQ(iserrno, kIsamTooManyFiles);
  ASSERT_EQ(isclose(5), 0);
  ASSERT_EQ(isclose(9), 0);
  // Freed numbers are handed out lowest first, 5 before 9.
  EXPECT_EQ(Open(), 5);
  EXPECT_EQ(Open(), 9);
}

}  // namespace

namespace {

// These calls take names instead of descriptors, so the tests close each pair before renaming or
// erasing it.
class EraseRename : public TempDir {};

TEST_F(EraseRename, RenameMovesBothFilesAndEraseRemovesThem) {
  int fd = CreatePatchFile();
  Rec r(7, "Piano");
  ASSERT_EQ(iswrite(fd, r.b), 0);
  ASSERT_EQ(isclose(fd), 0);
  std::string other = dir_ + "/Other";
  ASSERT_EQ(isrename(base_.c_str(), other.c_str()), 0) << iserrno;
  struct stat st {};
  EXPECT_NE(stat(idx().c_str(), &st), 0);
  EXPECT_NE(stat(dat().c_str(), &st), 0);
  fd = isopen(other.c_str(), ISINOUT + ISAUTOLOCK);
  ASSERT_GE(fd, 0) << iserrno;
  Rec k(7, "");
  EXPECT_EQ(isread(fd, k.b, ISEQUAL), 0);
  EXPECT_TRUE(k == r);
  ASSERT_EQ(isclose(fd), 0);
  // A missing pair is not renamed, and no rename replaces a pair.
  EXPECT_EQ(isrename(base_.c_str(), (dir_ + "/Third").c_str()), -1);
  EXPECT_EQ(iserrno, ENOENT);
  fd = CreatePatchFile();
  ASSERT_EQ(isclose(fd), 0);
  // Both pairs must survive the refused rename: each is erased successfully further on.
  EXPECT_EQ(isrename(base_.c_str(), other.c_str()), -1);
  EXPECT_EQ(iserrno, EEXIST);
  ASSERT_EQ(iserase(base_.c_str()), 0);
  // The new name has 11 characters in its last part, over the limit of eight, and the pair keeps
  // its old name.
  EXPECT_EQ(isrename(other.c_str(), "toolongname"), -1);
  EXPECT_EQ(iserrno, 114);

  ASSERT_EQ(iserase(other.c_str()), 0) << iserrno;
  EXPECT_NE(stat((other + ".idx").c_str(), &st), 0);
  EXPECT_NE(stat((other + ".dat").c_str(), &st), 0);
  EXPECT_EQ(iserase(other.c_str()), -1);
  EXPECT_EQ(iserrno, ENOENT);
  // Half a pair is erased too.
  WriteAll(idx(), {1, 2, 3});
  // Three bytes are no valid index file, yet erasing succeeds: it needs neither a readable
  // dictionary nor a data file.
  EXPECT_EQ(iserase(base_.c_str()), 0);
  EXPECT_NE(stat(idx().c_str(), &st), 0);

  // A data file without its index file: an empty one (a creation cut
  // short) is taken over, one that holds anything never.
  WriteAll(dat(), {});
  fd = CreatePatchFile();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(isclose(fd), 0);
  ASSERT_EQ(iserase(base_.c_str()), 0);
  WriteAll(dat(), {1});
  keydesc pk = PrimaryKey();
  EXPECT_EQ(isbuild(base_.c_str(), kRecLen, &pk, ISINOUT + ISEXCLLOCK), -1);
  EXPECT_EQ(iserrno, EEXIST);
  // The refused build must leave the foreign byte as it was and no index file beside it.
  EXPECT_EQ(ReadAll(dat()), std::vector<uint8_t>{1});
  EXPECT_NE(stat(idx().c_str(), &st), 0);
}

}  // namespace
