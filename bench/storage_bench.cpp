// Side-by-side benchmark of the patch file layer against SQLite, in one
// process and one run, on the same patch-shaped records: 90 bytes, the 18
// tone bytes as the unique key, the 11-byte instrument (64 values) as a key
// with duplicates.
//
//   storage-bench [--sizes 1000,100000] [--reps 5] [--ops N] [--durable-ops N]
//                 [--scan N] [--only ENGINE]... [--dir DIR] [--isamcheck PATH]
//                 [--keep] [--results FILE]
//
// For each size every engine starts from the same library of that many
// records (built once, copied), then each repetition times, on a file of
// about that size: N inserts of new records, N lookups, a scan in tone order
// and one in instrument order, N rewrites (read, then a new instrument and
// description) and the N deletes of the records it inserted. Durable engines
// do --durable-ops changes per repetition (each costs a sync).
//
// How a phase is measured, so that a measurement of its own can agree
// (bench/crosscheck.py is one): every repetition starts from the same
// state, a new copy of the starting library (its inserts extend the files,
// as a library's first inserts do, instead of reusing what an earlier
// repetition's deletes freed: that made SQLite's later repetitions a fifth
// faster than a measurement on the starting library), opened by the engine
// and read through once in tone order, untimed, so that every engine's
// caches hold what reading the library leaves in them (without it the
// first repetition's lookups met cold caches and the others warm ones).
// SQLite's statements are prepared at the open, outside every clock. A
// phase's clock (steady_clock) starts after its set-up (the ISAM engines'
// isstart on the tone index, SQLite's BEGIN in the transaction mode) and
// stops after its last call, a transaction's COMMIT included; its rate is
// its calls (a scan's rows) over that time, and each figure is the median
// of the repetitions. Inserts are of records never on file, and lookups of
// records of the starting library picked at random (one seeded pick per
// repetition); both are the same records for every engine. SQLite's
// per-statement mode runs each statement in its own implicit transaction,
// synchronous OFF, as ISAMSYNC=off leaves the layer's calls without a sync;
// the durable engines are the layer's default and SQLite WAL with
// synchronous FULL, and the layer's durable calls are also set against the
// disk's own rate (a 4 KiB write in place and fdatasync), measured before
// each of their repetitions, as the disk is shared. The ISAM engines'
// scans are one held run of reads (isholdreads), as the library commands
// read; lookups are single calls, as the program makes them.
//
// --keep leaves the starting libraries in --dir; --results FILE adds each
// engine's medians and each verdict against the goals to FILE, for the
// cross-check and the summary ./dev bench ends with.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/syscount.h"
#include "isam/isam.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRecLen = 90;
constexpr int kToneLen = 18;
constexpr int kDescAt = 18;
constexpr int kDescLen = 61;
constexpr int kInstrAt = 79;
constexpr int kInstrLen = 11;
constexpr int kInstruments = 64;

using Record = std::array<uint8_t, kRecLen>;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "storage-bench: %s\n", what.c_str());
  std::exit(1);
}

void SetInstrument(Record& r, unsigned which) {
  std::memset(r.data() + kInstrAt, 0, kInstrLen);
  std::snprintf(reinterpret_cast<char*>(r.data() + kInstrAt), kInstrLen, "Category%02u", which % kInstruments);
}

void SetDescription(Record& r, const char* what, uint64_t n) {
  std::memset(r.data() + kDescAt, 0, kDescLen);
  std::snprintf(reinterpret_cast<char*>(r.data() + kDescAt), kDescLen, "%s patch %010" PRIu64, what, n);
}

// Unique random tones (sliders 0-127, two switch bytes), each with an
// instrument and a description.
std::vector<Record> MakeRecords(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Record> out;
  out.reserve(n);
  std::unordered_set<std::string> seen;
  seen.reserve(n * 2);
  while (out.size() < n) {
    Record r{};
    for (int i = 0; i < kToneLen; ++i) r[size_t(i)] = uint8_t(rng() & 0x7F);
    if (!seen.insert(std::string(reinterpret_cast<char*>(r.data()), kToneLen)).second) continue;
    SetDescription(r, "Stored", out.size());
    SetInstrument(r, unsigned(rng() % kInstruments));
    out.push_back(r);
  }
  return out;
}

// ---- engines ----

struct Engine {
  virtual ~Engine() = default;
  virtual std::string Name() const = 0;
  virtual bool Durable() const { return false; }
  virtual bool Isam() const { return false; }
  virtual void Open(const fs::path& dir) = 0;
  virtual void Close() = 0;
  virtual std::vector<fs::path> Files(const fs::path& dir) const = 0;
  // One phase of calls: batching engines wrap it in a transaction.
  virtual void BeginPhase() {}
  virtual void EndPhase() {}
  virtual void Insert(const Record& r) = 0;
  virtual void Lookup(const Record& r) = 0;
  virtual size_t Scan(bool byTone, size_t limit) = 0;
  virtual void Rewrite(const Record& r, unsigned instrument, uint64_t n) = 0;
  virtual void Delete(const Record& r) = 0;
};

keydesc ToneKey() {
  keydesc k{};
  k.flags = ISNODUPS;
  k.nparts = 1;
  k.part[0] = {0, kToneLen, CHARTYPE};
  return k;
}

keydesc InstrumentKey() {
  keydesc k{};
  k.flags = ISDUPS;
  k.nparts = 1;
  k.part[0] = {kInstrAt, kInstrLen, CHARTYPE};
  return k;
}

// ISAMSYNC=off keeps the write-through-without-sync behaviour for the
// per-call columns; a durable engine leaves the layer's default.
void SetIsamSync(bool durable) {
  if (durable) ::unsetenv("ISAMSYNC");
  else ::setenv("ISAMSYNC", "off", 1);
}

struct IsamEngine : Engine {
  int lock;
  bool durable;
  int fd = -1;
  keydesc tone = ToneKey(), instr = InstrumentKey();
  IsamEngine(int lockMode, bool durableMode) : lock(lockMode), durable(durableMode) {}
  std::string Name() const override {
    if (durable) return "ISAM durable";
    return lock == ISEXCLLOCK ? "ISAM excl" : "ISAM auto";
  }
  bool Durable() const override { return durable; }
  bool Isam() const override { return true; }
  void Open(const fs::path& dir) override {
    SetIsamSync(durable);
    fd = isopen((dir / "bench").c_str(), ISINOUT + lock);
    if (fd < 0) Die("isopen: " + std::to_string(iserrno));
  }
  void Close() override {
    if (isclose(fd) < 0) Die("isclose: " + std::to_string(iserrno));
  }
  std::vector<fs::path> Files(const fs::path& dir) const override {
    std::vector<fs::path> out{dir / "bench.idx", dir / "bench.dat"};
    for (const char* extra : {"bench.log", "bench.jnl"})
      if (fs::exists(dir / extra)) out.push_back(dir / extra);
    return out;
  }
  void Index(keydesc* k) {
    char rec[kRecLen] = {};
    if (isstart(fd, k, 0, rec, ISFIRST) < 0) Die("isstart: " + std::to_string(iserrno));
  }
  void BeginPhase() override { Index(&tone); }
  void Insert(const Record& r) override {
    Record c = r;
    if (iswrite(fd, reinterpret_cast<char*>(c.data())) < 0) Die("iswrite: " + std::to_string(iserrno));
  }
  void Lookup(const Record& r) override {
    Record c = r;
    if (isread(fd, reinterpret_cast<char*>(c.data()), ISEQUAL) < 0) Die("isread: " + std::to_string(iserrno));
  }
  size_t Scan(bool byTone, size_t limit) override {
    // As the commands read a library through: one held run of reads.
    isholdreads(fd, 1);
    Index(byTone ? &tone : &instr);
    Record c{};
    size_t rows = 0;
    while (rows < limit && isread(fd, reinterpret_cast<char*>(c.data()), ISNEXT) == 0) ++rows;
    if (rows < limit && iserrno != kIsamEndOfFile) Die("isread ISNEXT: " + std::to_string(iserrno));
    Index(&tone);
    isholdreads(fd, 0);
    return rows;
  }
  void Rewrite(const Record& r, unsigned instrument, uint64_t n) override {
    Record c = r;
    if (isread(fd, reinterpret_cast<char*>(c.data()), ISEQUAL) < 0) Die("isread: " + std::to_string(iserrno));
    SetInstrument(c, instrument);
    SetDescription(c, "Rewritten", n);
    if (isrewcurr(fd, reinterpret_cast<char*>(c.data())) < 0) Die("isrewcurr: " + std::to_string(iserrno));
  }
  void Delete(const Record& r) override {
    Record c = r;
    if (isdelete(fd, reinterpret_cast<char*>(c.data())) < 0) Die("isdelete: " + std::to_string(iserrno));
  }
};

void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    Die(std::string(what) + ": " + sqlite3_errmsg(db));
}

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) Die(std::string(sql) + ": " + (err ? err : "?"));
}

constexpr const char* kSchema =
    "CREATE TABLE patches(tone BLOB PRIMARY KEY, descr BLOB NOT NULL, instrument BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX by_instrument ON patches(instrument);";

enum class SqlMode { Statement, Transaction, Wal };

struct SqliteEngine : Engine {
  SqlMode mode;
  sqlite3* db = nullptr;
  sqlite3_stmt *ins = nullptr, *get = nullptr, *byTone = nullptr, *byInstr = nullptr, *upd = nullptr,
               *del = nullptr;
  explicit SqliteEngine(SqlMode m) : mode(m) {}
  std::string Name() const override {
    switch (mode) {
      case SqlMode::Statement: return "SQLite stmt";
      case SqlMode::Transaction: return "SQLite txn";
      case SqlMode::Wal: return "SQLite WAL";
    }
    return "?";
  }
  bool Durable() const override { return mode == SqlMode::Wal; }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    Check(db, sqlite3_prepare_v2(db, sql, -1, &s, nullptr), sql);
    return s;
  }
  void Open(const fs::path& dir) override {
    if (sqlite3_open((dir / "bench.db").c_str(), &db) != SQLITE_OK) Die("sqlite3_open");
    if (mode == SqlMode::Wal) {
      Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    } else {
      Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;");
    }
    ins = Prepare("INSERT INTO patches VALUES(?1, ?2, ?3)");
    get = Prepare("SELECT tone, descr, instrument FROM patches WHERE tone = ?1");
    byTone = Prepare("SELECT tone, descr, instrument FROM patches ORDER BY tone");
    byInstr = Prepare("SELECT tone, descr, instrument FROM patches ORDER BY instrument");
    upd = Prepare("UPDATE patches SET descr = ?2, instrument = ?3 WHERE tone = ?1");
    del = Prepare("DELETE FROM patches WHERE tone = ?1");
  }
  void Close() override {
    for (sqlite3_stmt* s : {ins, get, byTone, byInstr, upd, del}) sqlite3_finalize(s);
    if (mode == SqlMode::Wal) Exec(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    if (sqlite3_close(db) != SQLITE_OK) Die("sqlite3_close");
    db = nullptr;
  }
  std::vector<fs::path> Files(const fs::path& dir) const override {
    std::vector<fs::path> out{dir / "bench.db"};
    for (const char* extra : {"bench.db-wal", "bench.db-shm"})
      if (fs::exists(dir / extra)) out.push_back(dir / extra);
    return out;
  }
  void BeginPhase() override {
    if (mode == SqlMode::Transaction) Exec(db, "BEGIN");
  }
  void EndPhase() override {
    if (mode == SqlMode::Transaction) Exec(db, "COMMIT");
  }
  void Run(sqlite3_stmt* s, const char* what) {
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) Check(db, rc, what);
    sqlite3_reset(s);
  }
  static void Copy(sqlite3_stmt* s, Record& out) {
    std::memcpy(out.data(), sqlite3_column_blob(s, 0), kToneLen);
    std::memcpy(out.data() + kDescAt, sqlite3_column_blob(s, 1), kDescLen);
    std::memcpy(out.data() + kInstrAt, sqlite3_column_blob(s, 2), kInstrLen);
  }
  void Insert(const Record& r) override {
    sqlite3_bind_blob(ins, 1, r.data(), kToneLen, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, r.data() + kDescAt, kDescLen, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 3, r.data() + kInstrAt, kInstrLen, SQLITE_STATIC);
    Run(ins, "insert");
  }
  void Lookup(const Record& r) override {
    sqlite3_bind_blob(get, 1, r.data(), kToneLen, SQLITE_STATIC);
    if (sqlite3_step(get) != SQLITE_ROW) Die("lookup found nothing");
    Record c;
    Copy(get, c);
    sqlite3_reset(get);
  }
  size_t Scan(bool tone, size_t limit) override {
    sqlite3_stmt* s = tone ? byTone : byInstr;
    size_t rows = 0;
    Record c;
    while (rows < limit && sqlite3_step(s) == SQLITE_ROW) {
      Copy(s, c);
      ++rows;
    }
    sqlite3_reset(s);
    return rows;
  }
  void Rewrite(const Record& r, unsigned instrument, uint64_t n) override {
    Record c = r;
    SetInstrument(c, instrument);
    SetDescription(c, "Rewritten", n);
    sqlite3_bind_blob(upd, 1, c.data(), kToneLen, SQLITE_STATIC);
    sqlite3_bind_blob(upd, 2, c.data() + kDescAt, kDescLen, SQLITE_STATIC);
    sqlite3_bind_blob(upd, 3, c.data() + kInstrAt, kInstrLen, SQLITE_STATIC);
    Run(upd, "update");
    if (sqlite3_changes(db) != 1) Die("update changed nothing");
  }
  void Delete(const Record& r) override {
    sqlite3_bind_blob(del, 1, r.data(), kToneLen, SQLITE_STATIC);
    Run(del, "delete");
    if (sqlite3_changes(db) != 1) Die("delete changed nothing");
  }
};

// ---- building the starting libraries ----

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double BuildIsam(const fs::path& dir, const std::vector<Record>& recs, size_t n) {
  SetIsamSync(false);
  auto t0 = std::chrono::steady_clock::now();
  keydesc tone = ToneKey(), instr = InstrumentKey();
  int fd = isbuild((dir / "bench").c_str(), kRecLen, &tone, ISINOUT + ISEXCLLOCK);
  if (fd < 0) Die("isbuild: " + std::to_string(iserrno));
  if (isaddindex(fd, &instr) < 0) Die("isaddindex: " + std::to_string(iserrno));
  for (size_t i = 0; i < n; ++i) {
    Record c = recs[i];
    if (iswrite(fd, reinterpret_cast<char*>(c.data())) < 0) Die("iswrite: " + std::to_string(iserrno));
  }
  if (isclose(fd) < 0) Die("isclose");
  return Seconds(std::chrono::steady_clock::now() - t0);
}

double BuildSqlite(const fs::path& dir, const std::vector<Record>& recs, size_t n) {
  auto t0 = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "bench.db").c_str(), &db) != SQLITE_OK) Die("sqlite3_open");
  Exec(db, "PRAGMA synchronous=OFF;");
  Exec(db, kSchema);
  Exec(db, "BEGIN");
  sqlite3_stmt* s = nullptr;
  Check(db, sqlite3_prepare_v2(db, "INSERT INTO patches VALUES(?1, ?2, ?3)", -1, &s, nullptr), "prepare");
  for (size_t i = 0; i < n; ++i) {
    const Record& r = recs[i];
    sqlite3_bind_blob(s, 1, r.data(), kToneLen, SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, r.data() + kDescAt, kDescLen, SQLITE_STATIC);
    sqlite3_bind_blob(s, 3, r.data() + kInstrAt, kInstrLen, SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) Die("preload insert");
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  Exec(db, "COMMIT");
  sqlite3_close(db);
  return Seconds(std::chrono::steady_clock::now() - t0);
}

// ---- measuring ----

const char* const kOps[] = {"insert", "lookup", "scan tone", "scan instr", "rewrite", "delete"};
constexpr int kNumOps = 6;

struct Result {
  std::vector<double> rates[kNumOps];  // per repetition
  uint64_t sys[kNumOps][kSysKinds] = {};
  uint64_t calls[kNumOps] = {};
  uintmax_t bytes = 0;
  long peakKb = 0;  // peak resident memory above what the process held before
  std::string check;  // isamcheck's verdict
  // A durable engine's: the raw sync rate, measured before each of its
  // repetitions, so that its ratio to the disk's rate is taken over the
  // same minutes (the shared disk's rate moves with the other programs'
  // syncs: 4.7k/s and 9.6k/s an hour apart).
  std::vector<double> raw;
  bool ran = false;
};

void ResetPeakRss() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// VmHWM (peak) or VmRSS (now) of this process, in KiB.
long RssKb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      kb = std::atol(line + n + 1);
      break;
    }
  std::fclose(f);
  return kb;
}

struct Options {
  std::vector<size_t> sizes{1000, 100000};
  int reps = 5;
  size_t ops = 5000;
  size_t durableOps = 300;
  size_t scan = 100000;
  fs::path dir;
  std::string isamcheck;
  std::vector<std::string> only;  // engine names, empty: all
  bool keep = false;  // leave the starting libraries in --dir
  std::string results;  // a file the medians and the goals are added to
};

template <typename F>
void Timed(Result& res, int op, size_t calls, Engine& e, F body) {
  e.BeginPhase();
  SyscountStart();
  auto t0 = std::chrono::steady_clock::now();
  size_t done = body();
  e.EndPhase();
  double s = Seconds(std::chrono::steady_clock::now() - t0);
  SyscountStop();
  uint64_t c[kSysKinds];
  SyscountGet(c);
  for (int k = 0; k < kSysKinds; ++k) res.sys[op][k] += c[k];
  res.calls[op] += done ? done : calls;
  res.rates[op].push_back(double(done ? done : calls) / s);
}

double RawSyncRate(const fs::path& dir, int count, uint64_t* syncs);

Result RunEngine(Engine& e, const fs::path& start, const fs::path& dir, const std::vector<Record>& recs, size_t n,
                 const Options& o) {
  Result res;
  res.ran = true;
  size_t k = std::min(e.Durable() ? o.durableOps : o.ops, n);
  std::mt19937_64 rng(n * 31 + 7);
  ResetPeakRss();
  long base = RssKb("VmRSS");
  for (int rep = 0; rep < o.reps; ++rep) {
    // Every repetition starts from the same state: a new copy of the
    // starting library (so its inserts extend the files, as the first
    // inserts into a library do, rather than reuse what the last one's
    // deletes freed), opened, and read through once, so that the caches
    // hold what reading the library leaves in them.
    if (rep > 0) e.Close();
    if (e.Durable()) {
      uint64_t syncs = 0;
      res.raw.push_back(RawSyncRate(o.dir, 100, &syncs));
    }
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy(start, dir);
    e.Open(dir);
    e.Scan(true, n);
    size_t first = n + size_t(rep) * k;
    std::vector<size_t> picks(k);
    for (auto& p : picks) p = size_t(rng() % n);
    Timed(res, 0, k, e, [&] {
      for (size_t i = 0; i < k; ++i) e.Insert(recs[first + i]);
      return size_t(0);
    });
    Timed(res, 1, k, e, [&] {
      for (size_t i : picks) e.Lookup(recs[i]);
      return size_t(0);
    });
    size_t scan = std::min(o.scan, n);
    Timed(res, 2, scan, e, [&] { return e.Scan(true, scan); });
    Timed(res, 3, scan, e, [&] { return e.Scan(false, scan); });
    Timed(res, 4, k, e, [&] {
      for (size_t i = 0; i < k; ++i) e.Rewrite(recs[picks[i]], unsigned(rng()), uint64_t(rep) * k + i);
      return size_t(0);
    });
    Timed(res, 5, k, e, [&] {
      for (size_t i = 0; i < k; ++i) e.Delete(recs[first + i]);
      return size_t(0);
    });
  }
  e.Close();
  res.peakKb = RssKb("VmHWM") - base;
  for (const fs::path& f : e.Files(dir)) res.bytes += fs::file_size(f);
  if (e.Isam() && !o.isamcheck.empty()) {
    std::string cmd = o.isamcheck + " '" + (dir / "bench").string() + "' >/dev/null 2>&1";
    res.check = std::system(cmd.c_str()) == 0 ? "clean" : "PROBLEMS";
  }
  return res;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string Rate(double r) {
  char b[32];
  if (r >= 1e6) std::snprintf(b, sizeof b, "%.2fM", r / 1e6);
  else if (r >= 1e4) std::snprintf(b, sizeof b, "%.0fk", r / 1e3);
  else if (r >= 1e3) std::snprintf(b, sizeof b, "%.1fk", r / 1e3);
  else std::snprintf(b, sizeof b, "%.0f", r);
  return b;
}

// The raw rate of the smallest durable change: 4 KiB written in place, then fdatasync.
double RawSyncRate(const fs::path& dir, int count, uint64_t* syncs) {
  fs::path f = dir / "sync.tmp";
  int fd = ::open(f.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Die("open sync.tmp");
  std::vector<uint8_t> block(4096, 0x5A);
  for (int i = 0; i < 64; ++i)
    if (::pwrite(fd, block.data(), block.size(), off_t(i) * 4096) != 4096) Die("pwrite");
  if (::fsync(fd) != 0) Die("fsync");
  SyscountStart();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    block[0] = uint8_t(i);
    if (::pwrite(fd, block.data(), block.size(), off_t(i % 64) * 4096) != 4096) Die("pwrite");
    if (::fdatasync(fd) != 0) Die("fdatasync");
  }
  double s = Seconds(std::chrono::steady_clock::now() - t0);
  SyscountStop();
  uint64_t c[kSysKinds];
  SyscountGet(c);
  *syncs = c[kSysSync];
  ::close(fd);
  fs::remove(f);
  return count / s;
}

std::vector<size_t> ParseSizes(const char* s) {
  std::vector<size_t> out;
  for (const char* p = s; *p;) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p || v == 0) Die(std::string("bad size list: ") + s);
    out.push_back(size_t(v));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

void Usage() {
  std::puts(
      "usage: storage-bench [--sizes 1000,100000[,1000000]] [--reps N] [--ops N] [--durable-ops N]\n"
      "                     [--scan ROWS] [--only NAME]... [--dir DIR] [--isamcheck PATH]\n"
      "                     [--keep] [--results FILE]\n"
      "engines: 'ISAM auto', 'ISAM excl', 'ISAM durable', 'SQLite stmt', 'SQLite txn', 'SQLite WAL'");
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) Die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--sizes") o.sizes = ParseSizes(next());
    else if (a == "--reps") o.reps = std::max(1, std::atoi(next()));
    else if (a == "--ops") o.ops = size_t(std::max(1, std::atoi(next())));
    else if (a == "--durable-ops") o.durableOps = size_t(std::max(1, std::atoi(next())));
    else if (a == "--scan") o.scan = size_t(std::max(1, std::atoi(next())));
    else if (a == "--dir") o.dir = next();
    else if (a == "--isamcheck") o.isamcheck = next();
    else if (a == "--only") o.only.push_back(next());
    else if (a == "--keep") o.keep = true;
    else if (a == "--results") o.results = next();
    else if (a == "--help" || a == "-h") {
      Usage();
      std::exit(0);
    } else {
      Usage();
      std::exit(2);
    }
  }
  return o;
}

std::string SysText(const Result& r, int op) {
  if (!r.calls[op]) return "-";
  double n = double(r.calls[op]);
  double total = 0;
  for (int k = 0; k < kSysKinds; ++k) total += double(r.sys[op][k]);
  char b[96];
  std::snprintf(b, sizeof b, "%.2f (r%.1f w%.1f l%.1f s%.1f o%.1f)", total / n, r.sys[op][kSysRead] / n,
                r.sys[op][kSysWrite] / n, r.sys[op][kSysLock] / n, r.sys[op][kSysSync] / n,
                r.sys[op][kSysOther] / n);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  bool ownDir = o.dir.empty();
  if (ownDir) {
    char tmpl[] = "/tmp/storage-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) Die("mkdtemp");
    o.dir = tmpl;
  }
  std::vector<std::unique_ptr<Engine>> engines;
  engines.emplace_back(new IsamEngine(ISAUTOLOCK, false));
  engines.emplace_back(new IsamEngine(ISEXCLLOCK, false));
  engines.emplace_back(new SqliteEngine(SqlMode::Statement));
  engines.emplace_back(new SqliteEngine(SqlMode::Transaction));
  engines.emplace_back(new IsamEngine(ISAUTOLOCK, true));
  engines.emplace_back(new SqliteEngine(SqlMode::Wal));
  auto wanted = [&](const Engine& e) {
    return o.only.empty() || std::find(o.only.begin(), o.only.end(), e.Name()) != o.only.end();
  };

  // The results file: tab-separated lines, "rate SIZE ENGINE PHASE MEDIAN
  // MIN MAX" (calls a second) and "goal SECTION WHAT FIGURE GOAL VERDICT",
  // added to what is there, for bench/crosscheck.py and the summary of
  // ./dev bench (bench/summary.py).
  FILE* out = nullptr;
  if (!o.results.empty() && !(out = std::fopen(o.results.c_str(), "a"))) Die("cannot open " + o.results);
  std::printf("storage-bench: SQLite %s; %d repetitions; %zu calls per repetition (%zu for durable engines), "
              "scans of up to %zu rows; ops/s as median (min-max)\n",
              sqlite3_libversion(), o.reps, o.ops, o.durableOps, o.scan);
  uint64_t rawSyncs = 0;
  double raw = RawSyncRate(o.dir, 500, &rawSyncs);
  std::printf("raw write 4 KiB in place + fdatasync: %s/s (%" PRIu64 " syncs in 500)\n\n", Rate(raw).c_str(),
              rawSyncs);

  for (size_t n : o.sizes) {
    size_t most = std::max(o.ops, o.durableOps);
    std::vector<Record> recs = MakeRecords(n + size_t(o.reps) * most, n);
    fs::path startPair = o.dir / ("start-pair-" + std::to_string(n));
    fs::path startSqlite = o.dir / ("start-sqlite-" + std::to_string(n));
    fs::create_directories(startPair);
    fs::create_directories(startSqlite);
    double ti = BuildIsam(startPair, recs, n);
    double ts = BuildSqlite(startSqlite, recs, n);
    std::printf("== %zu records: built in %.2f s (ISAM excl, %s/s) and %.2f s (SQLite, one transaction, %s/s)\n", n,
                ti, Rate(double(n) / ti).c_str(), ts, Rate(double(n) / ts).c_str());

    std::map<std::string, Result> results;
    for (auto& e : engines) {
      if (!wanted(*e)) continue;
      fs::path dir = o.dir / ("run-" + std::to_string(n));
      results[e->Name()] = RunEngine(*e, e->Isam() ? startPair : startSqlite, dir, recs, n, o);
      std::fflush(stdout);
      fs::remove_all(dir);
    }
    if (!o.keep) {
      fs::remove_all(startPair);
      fs::remove_all(startSqlite);
    }

    std::printf("%-11s", "ops/s");
    for (auto& e : engines)
      if (results.count(e->Name())) std::printf(" | %-22s", e->Name().c_str());
    std::printf("\n");
    for (int op = 0; op < kNumOps; ++op) {
      std::printf("%-11s", kOps[op]);
      for (auto& e : engines) {
        auto it = results.find(e->Name());
        if (it == results.end()) continue;
        auto& v = it->second.rates[op];
        std::string cell = Rate(Median(v)) + " (" + Rate(*std::min_element(v.begin(), v.end())) + "-" +
                           Rate(*std::max_element(v.begin(), v.end())) + ")";
        std::printf(" | %-22s", cell.c_str());
      }
      std::printf("\n");
    }

    struct Ratio {
      const char* a;
      const char* b;
    };
    const Ratio ratios[] = {{"ISAM auto", "SQLite stmt"}, {"ISAM excl", "SQLite stmt"},
                            {"ISAM auto", "SQLite txn"},  {"ISAM excl", "SQLite txn"},
                            {"ISAM durable", "SQLite WAL"}};
    std::printf("\nratios of medians");
    for (const Ratio& r : ratios)
      if (results.count(r.a) && results.count(r.b)) std::printf(" | %s / %s", r.a, r.b);
    std::printf("\n");
    for (int op = 0; op < kNumOps; ++op) {
      std::printf("%-17s", kOps[op]);
      for (const Ratio& r : ratios) {
        if (!results.count(r.a) || !results.count(r.b)) continue;
        double x = Median(results[r.a].rates[op]) / Median(results[r.b].rates[op]);
        std::printf(" | %*.2fx", int(std::strlen(r.a) + std::strlen(r.b) + 2), x);
      }
      std::printf("\n");
    }

    // The disk's rate beside the layer's durable repetitions, else the one
    // measured at the start.
    double rawHere = raw;
    if (results.count("ISAM durable") && !results["ISAM durable"].raw.empty()) {
      const auto& v = results["ISAM durable"].raw;
      rawHere = Median(v);
      std::printf("\nraw write 4 KiB in place + fdatasync beside the ISAM durable repetitions: %s/s (%s-%s)\n",
                  Rate(rawHere).c_str(), Rate(*std::min_element(v.begin(), v.end())).c_str(),
                  Rate(*std::max_element(v.begin(), v.end())).c_str());
    }
    if (results.count("ISAM durable")) {
      // The durable changing calls against the smallest durable change the
      // disk can make (the goal is 0.9x for inserts).
      std::printf("\nISAM durable / raw write + fdatasync");
      for (int op : {0, 4, 5})
        std::printf(" | %s %.2fx", kOps[op], Median(results["ISAM durable"].rates[op]) / rawHere);
      std::printf("\n");
    }

    // The shared mode the program and every command open a library in,
    // and the durable one, against what they are meant to reach.
    struct Goal {
      const char* what;
      const char* a;
      const char* b;  // nullptr: the raw write + fdatasync rate
      int op;
      double atLeast;
      bool atMillion;  // also a goal at a million records (the summary's)
    };
    const Goal goals[] = {
        {"insert, auto / SQLite per statement", "ISAM auto", "SQLite stmt", 0, 10, false},
        {"lookup, auto / SQLite per statement", "ISAM auto", "SQLite stmt", 1, 3, true},
        {"scan in tone order, auto / SQLite per statement", "ISAM auto", "SQLite stmt", 2, 1, true},
        {"scan in instrument order, auto / SQLite per statement", "ISAM auto", "SQLite stmt", 3, 1, false},
        {"insert, auto / SQLite in one transaction", "ISAM auto", "SQLite txn", 0, 1, false},
        {"delete, auto / SQLite in one transaction", "ISAM auto", "SQLite txn", 5, 1, false},
        {"durable insert / SQLite WAL + FULL", "ISAM durable", "SQLite WAL", 0, 1.2, false},
        {"durable insert / raw 4 KiB write + fdatasync", "ISAM durable", nullptr, 0, 0.9, false},
    };
    std::printf("\nagainst the goals (%zu records)\n", n);
    for (const Goal& g : goals) {
      if (!results.count(g.a) || (g.b && !results.count(g.b))) continue;
      double x = Median(results[g.a].rates[g.op]) / (g.b ? Median(results[g.b].rates[g.op]) : rawHere);
      std::printf("  %-54s %6.2fx  goal >= %.1fx  %s\n", g.what, x, g.atLeast, x >= g.atLeast ? "met" : "NOT MET");
      // The summary gives the largest size's goals (at a million records
      // those the goals name at that size).
      if (out && n == o.sizes.back() && (n < 1000000 || g.atMillion)) {
        std::fprintf(out, "goal\tstorage, %zu records\t%s\t%.2fx\t>= %.1fx\t%s\n", n, g.what, x, g.atLeast,
                     x >= g.atLeast ? "met" : "NOT MET");
      }
    }
    if (out) {
      for (auto& e : engines) {
        auto it = results.find(e->Name());
        if (it == results.end()) continue;
        for (int op = 0; op < kNumOps; ++op) {
          const auto& v = it->second.rates[op];
          std::fprintf(out, "rate\t%zu\t%s\t%s\t%.0f\t%.0f\t%.0f\n", n, e->Name().c_str(), kOps[op], Median(v),
                       *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
        }
      }
      std::fflush(out);
    }

    std::printf("\nsystem calls per call: total (reads writes locks syncs other)\n");
    for (auto& e : engines) {
      auto it = results.find(e->Name());
      if (it == results.end()) continue;
      std::printf("%-12s", e->Name().c_str());
      for (int op = 0; op < kNumOps; ++op) std::printf(" | %s %s", kOps[op], SysText(it->second, op).c_str());
      std::printf("\n");
    }
    std::printf("\nfiles and memory\n");
    for (auto& e : engines) {
      auto it = results.find(e->Name());
      if (it == results.end()) continue;
      std::printf("%-12s | files %8.2f MiB | peak RSS above the start %7.1f MiB%s%s\n", e->Name().c_str(),
                  double(it->second.bytes) / 1048576.0, double(it->second.peakKb) / 1024.0,
                  it->second.check.empty() ? "" : " | isamcheck ", it->second.check.c_str());
    }
    std::printf("(memory is that of this one process: what an engine keeps from building the starting library,\n"
                " such as the ISAM layer's read cache of up to 16 MiB, is not counted again)\n");
    if (results.count("ISAM durable") && results.at("ISAM durable").sys[0][kSysSync] == 0)
      std::printf("note: 'ISAM durable' made no sync: the layer has no durable mode yet, so it ran as 'ISAM auto'\n");
    std::printf("\n");
    std::fflush(stdout);
  }
  if (out) std::fclose(out);
  if (ownDir && !o.keep) fs::remove_all(o.dir);
  return 0;
}
