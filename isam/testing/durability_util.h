// Shared by the durability tests of the isam layer and the checker's tests
// of a pending log: a model of the patch file (tone -> record), random
// changing calls made on the layer and on the model together, and reading a
// pair back through the layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "isam/isam.h"
#include "isam/test_util.h"

namespace durability {

constexpr int kRecLen = 90;

struct Rec {
  char b[kRecLen] = {};
  Rec() = default;
  Rec(uint32_t tone, const char* instrument, uint32_t version) {
    b[0] = char(tone >> 8);
    b[1] = char(tone);
    std::snprintf(b + 18, 61, "version %u", version);
    std::snprintf(b + 79, 11, "%s", instrument);
  }
  uint32_t tone() const { return (uint32_t(uint8_t(b[0])) << 8) | uint8_t(b[1]); }
  bool operator==(const Rec& o) const { return std::memcmp(b, o.b, kRecLen) == 0; }
};
using Model = std::map<uint32_t, Rec>;

using isam_test::InstrumentKey;
using isam_test::PrimaryKey;
using isam_test::TempDir;

// Builds the patch file as the store does; false on any failure.
inline bool CreatePair(const std::string& base) {
  keydesc pk = PrimaryKey(), ik = InstrumentKey();
  int fd = isbuild(base.c_str(), kRecLen, &pk, ISINOUT + ISEXCLLOCK);
  if (fd < 0) return false;
  bool ok = isaddindex(fd, &ik) == 0;
  return isclose(fd) == 0 && ok;
}

// One random changing call: a new record (or a tone already on file: 100),
// a rewrite of a stored record, or a deletion (111 when missing). Returns
// what the layer said: true when the call succeeded. The model follows
// only a call that succeeded; *expected tells whether the model expected
// success, so that a test without faults can insist on it.
struct Step {
  int kind = 0;  // 0 write, 1 rewrite, 2 delete
  uint32_t tone = 0;
  Rec rec;
};

inline Step NextStep(std::mt19937& rng, uint32_t version, uint32_t tones) {
  static const char* names[] = {"Piano", "Organ", "Bass", "Strings"};
  Step s;
  uint32_t r = rng() % 4;
  s.kind = r < 2 ? 0 : int(r) - 1;
  s.tone = rng() % tones;
  s.rec = Rec(s.tone, names[rng() % 4], version);
  return s;
}

inline bool Expected(const Step& s, const Model& m) { return (s.kind == 0) != (m.count(s.tone) != 0); }

inline void ApplyToModel(const Step& s, Model& m) {
  if (s.kind == 2) m.erase(s.tone);
  else m[s.tone] = s.rec;
}

// Makes the call; true when it succeeded.
inline bool Perform(int fd, const Step& s) {
  Rec r = s.rec;
  if (s.kind == 0) return iswrite(fd, r.b) == 0;
  if (s.kind == 2) return isdelete(fd, r.b) == 0;
  Rec k = s.rec;
  if (isread(fd, k.b, ISEQUAL) != 0) return false;
  return isrewcurr(fd, r.b) == 0;
}

// Every record in primary-key order, checked against the instrument index;
// nullopt when the pair cannot be opened or read through.
inline std::optional<Model> ReadBack(const std::string& base, int mode = ISINOUT + ISAUTOLOCK) {
  int fd = isopen(base.c_str(), mode);
  if (fd < 0) return std::nullopt;
  Model m;
  Rec r;
  bool ok = true;
  while (isread(fd, r.b, ISNEXT) == 0) ok = ok && m.emplace(r.tone(), r).second;
  ok = ok && iserrno == kIsamEndOfFile;
  keydesc ik = InstrumentKey();
  size_t n = 0;
  if (ok && isstart(fd, &ik, 0, r.b, ISFIRST) == 0) {
    while (isread(fd, r.b, ISNEXT) == 0) {
      auto it = m.find(r.tone());
      ok = ok && it != m.end() && it->second == r;
      ++n;
    }
    ok = ok && iserrno == kIsamEndOfFile && n == m.size();
  } else {
    ok = false;
  }
  isclose(fd);
  if (!ok) return std::nullopt;
  return m;
}

inline std::string Describe(const Model& m) {
  std::string s;
  for (auto& [t, r] : m) s += std::to_string(t) + ":" + std::string(r.b + 18, 12) + " ";
  return s;
}

}  // namespace durability
