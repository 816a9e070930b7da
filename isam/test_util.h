// Helpers shared by the ISAM layer's tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "isam/isam.h"

namespace isam_test {

constexpr int kRecLen = 90;

inline keydesc PrimaryKey() {
  keydesc k{};
  k.flags = ISNODUPS;
  k.nparts = 1;
  k.part[0] = {0, 18, CHARTYPE};
  return k;
}

inline keydesc InstrumentKey() {
  keydesc k{};
  k.flags = ISDUPS;
  k.nparts = 1;
  k.part[0] = {79, 11, CHARTYPE};
  return k;
}

struct Rec {
  char b[kRecLen] = {};
  Rec() = default;
  // Tone bytes from a number (big-endian in the first bytes, so order follows n).
  Rec(uint32_t tone, const char* instrument, const char* desc = "") {
    b[0] = char(tone >> 24);
    b[1] = char(tone >> 16);
    b[2] = char(tone >> 8);
    b[3] = char(tone);
    std::snprintf(b + 18, 61, "%s", desc);
    std::snprintf(b + 79, 11, "%s", instrument);
  }
  uint32_t tone() const {
    auto u = [&](int i) { return uint32_t(uint8_t(b[i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  }
  std::string instrument() const { return std::string(b + 79, strnlen(b + 79, 11)); }
  bool operator==(const Rec& o) const { return std::memcmp(b, o.b, kRecLen) == 0; }
};

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline uint32_t Be16(const std::vector<uint8_t>& v, size_t off) { return (uint32_t(v[off]) << 8) | v[off + 1]; }
inline uint32_t Be32(const std::vector<uint8_t>& v, size_t off) {
  return (uint32_t(v[off]) << 24) | (uint32_t(v[off + 1]) << 16) | (uint32_t(v[off + 2]) << 8) | v[off + 3];
}

// A fresh directory per test; the pair's base name lies inside it.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/isamtXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = dir_ + "/DadoZado";
  }
  void TearDown() override {
    for (int fd = 0; fd < 64; ++fd) isclose(fd);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string idx() const { return base_ + ".idx"; }
  std::string dat() const { return base_ + ".dat"; }
  // The patch file as the store creates it.
  int CreatePatchFile() {
    keydesc pk = PrimaryKey();
    int fd = isbuild(base_.c_str(), kRecLen, &pk, ISINOUT + ISEXCLLOCK);
    EXPECT_GE(fd, 0) << iserrno;
    keydesc ik = InstrumentKey();
    EXPECT_EQ(isaddindex(fd, &ik), 0) << iserrno;
    return fd;
  }
  int Open(int mode = ISINOUT + ISAUTOLOCK) { return isopen(base_.c_str(), mode); }

  std::string dir_;
  std::string base_;
};

}  // namespace isam_test
