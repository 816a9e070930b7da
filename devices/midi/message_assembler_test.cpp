#include "devices/midi/message_assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dev {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> Assemble(const Bytes& stream, bool byte_by_byte) {
  MidiMessageAssembler a;
  std::vector<Bytes> out;
  auto sink = [&](const uint8_t* b, size_t n) { out.emplace_back(b, b + n); };
  if (byte_by_byte)
    for (uint8_t b : stream) a.Feed(&b, 1, sink);
  else
    a.Feed(stream.data(), stream.size(), sink);
  return out;
}

struct Case {
  const char* name;
  Bytes stream;
  std::vector<Bytes> messages;
};

class AssemblerTest : public ::testing::TestWithParam<Case> {};

TEST_P(AssemblerTest, CutsStreamIntoMessages) {
  const Case& c = GetParam();
  EXPECT_EQ(Assemble(c.stream, false), c.messages);
  EXPECT_EQ(Assemble(c.stream, true), c.messages);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, AssemblerTest,
    ::testing::Values(
        Case{"NoteOnOff", {0x90, 60, 64, 0x80, 60, 64}, {{0x90, 60, 64}, {0x80, 60, 64}}},
        Case{"RunningStatusWrittenOut", {0x99, 60, 64, 62, 0}, {{0x99, 60, 64}, {0x99, 62, 0}}},
        Case{"OneDataByteMessages", {0xC0, 5, 6, 0xD1, 7}, {{0xC0, 5}, {0xC0, 6}, {0xD1, 7}}},
        Case{"ToneDump",
             {0xF0, 0x41, 0x30, 0x00, 0x25, 1,  2,  3,  4,  5,    6,    7,
              8,    9,    10,   11,   12,   13, 14, 15, 16, 0x0A, 0x18, 0xF7},
             {{0xF0, 0x41, 0x30, 0x00, 0x25, 1,  2,  3,  4,  5,    6,    7,
               8,    9,    10,   11,   12,   13, 14, 15, 16, 0x0A, 0x18, 0xF7}}},
        Case{"RealTimeInsideSysEx",
             {0xF0, 0x41, 0xF8, 0x32, 0x00, 0x05, 0x40, 0xF7},
             {{0xF8}, {0xF0, 0x41, 0x32, 0x00, 0x05, 0x40, 0xF7}}},
        Case{"RealTimeInsideNote", {0x90, 60, 0xFA, 64}, {{0xFA}, {0x90, 60, 64}}},
        Case{"SysExCancelsRunningStatus",
             {0x90, 60, 64, 0xF0, 0x7D, 0xF7, 61, 62},
             {{0x90, 60, 64}, {0xF0, 0x7D, 0xF7}}},
        Case{"SysExCutShortIsDropped", {0xF0, 0x41, 0x30, 0x90, 60, 64}, {{0x90, 60, 64}}},
        Case{"StrayDataAndEndDropped", {0x40, 0x41, 0xF7, 0xF4, 0x10}, {}},
        Case{"SystemCommon", {0xF2, 1, 2, 0xF6, 0xF3, 9}, {{0xF2, 1, 2}, {0xF6}, {0xF3, 9}}},
        Case{"StartStop", {0xFA, 0xFC, 0xFB}, {{0xFA}, {0xFC}, {0xFB}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(AssemblerTest, OverlongSysExIsDroppedAndStreamRecovers) {
  Bytes stream{0xF0};
  stream.insert(stream.end(), MidiMessageAssembler::kMaxSysEx + 10, 0x11);
  stream.push_back(0xF7);
  stream.insert(stream.end(), {0x90, 60, 64});
  EXPECT_EQ(Assemble(stream, false), (std::vector<Bytes>{{0x90, 60, 64}}));
}

}  // namespace
}  // namespace dev
