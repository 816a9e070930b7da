#include "tone/near.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <map>
#include <set>
#include <tuple>

#include "tone/distance.h"

namespace {

using Tone = std::array<uint8_t, 18>;

tone::ToneTable TableOf(const std::vector<Tone>& tones) {
  return {tones.empty() ? nullptr : tones[0].data(), tones.size(), sizeof(Tone)};
}

Tone RandomTone(std::mt19937& random) {
  Tone t;
  for (int i = 0; i < 16; ++i) t[i] = static_cast<uint8_t>(random() % 128);
  static const uint8_t kRanges[] = {1, 2, 4};
  t[16] = static_cast<uint8_t>(kRanges[random() % 3] | (random() % 16) << 3);
  t[17] = static_cast<uint8_t>(random() % 32);
  return t;
}

// A near copy: one to three bytes moved by a little, as a tone saved again
// after a slider was touched.
Tone NearCopy(const Tone& of, std::mt19937& random) {
  Tone t = of;
  int changes = 1 + static_cast<int>(random() % 3);
  for (int c = 0; c < changes; ++c) {
    int byte = static_cast<int>(random() % 16);
    int moved = t[byte] + static_cast<int>(random() % 9) - 4;
    t[byte] = static_cast<uint8_t>(std::clamp(moved, 0, 127));
  }
  return t;
}

// Random tones, with near copies of some of them and copies of copies, so
// that every within has pairs to find and chains to join.
std::vector<Tone> LibraryWithNearCopies(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<Tone> tones;
  std::set<Tone> seen;
  while (tones.size() < count) {
    Tone t = tones.size() > 10 && random() % 4 == 0 ? NearCopy(tones[random() % tones.size()], random)
                                                  : RandomTone(random);
    if (seen.insert(t).second) tones.push_back(t);  // the library keeps each tone once
  }
  return tones;
}

// The blocking must find exactly the pairs that comparing all pairs finds.
TEST(NearPairs, TheSamePairsAsComparingAll) {
  std::vector<Tone> tones = LibraryWithNearCopies(1500, 7);
  tone::ToneTable table = TableOf(tones);
  for (int within : {0, 1, 2, 3, 5, tone::kMostWithin}) {
    std::set<std::tuple<size_t, size_t, int>> all, blocked;
    for (size_t i = 0; i < tones.size(); ++i)
      for (size_t j = i + 1; j < tones.size(); ++j) {
        int d = tone::Distance(tones[i].data(), tones[j].data());
        if (d <= within) all.insert({i, j, d});
      }
    size_t calls = 0;
    tone::ForEachNearPair(table, within, [&](size_t i, size_t j, int d) {
      ++calls;
      blocked.insert({i, j, d});
    });
    EXPECT_EQ(blocked, all) << "within " << within;
    EXPECT_EQ(calls, blocked.size()) << "within " << within << ": a pair reported twice";
    if (within >= 2) {
      EXPECT_GT(all.size(), 50u) << "within " << within << ": too few pairs to tell";
    }
  }
}

// Pairs the caller does not want are passed over before their distance is
// worked out, and a search whose budget runs out says so.
TEST(NearPairs, UnwantedPairsAndTheBudget) {
  std::vector<Tone> tones = LibraryWithNearCopies(1500, 8);
  tone::ToneTable table = TableOf(tones);
  std::set<std::pair<size_t, size_t>> all, odd;
  ASSERT_TRUE(tone::ForEachNearPair(table, 4, [&](size_t i, size_t j, int) { all.insert({i, j}); }));
  for (const auto& p : all)
    if ((p.first + p.second) % 2 == 1) odd.insert(p);
  ASSERT_FALSE(odd.empty());
  tone::PairSearch search;
  long long asked = 0;
  search.wanted = [&](size_t i, size_t j) {
    ++asked;
    return (i + j) % 2 == 1;
  };
  std::set<std::pair<size_t, size_t>> got;
  EXPECT_TRUE(tone::ForEachNearPair(table, 4, [&](size_t i, size_t j, int) { got.insert({i, j}); }, search));
  EXPECT_EQ(got, odd);
  EXPECT_GE(asked, static_cast<long long>(all.size()));
  // Across two sides: the same pairs, looked at without the others.
  std::vector<bool> side(tones.size());
  for (size_t i = 0; i < side.size(); ++i) side[i] = i % 3 == 0;
  search.wanted = nullptr;
  search.side = &side;
  got.clear();
  EXPECT_TRUE(tone::ForEachNearPair(table, 4, [&](size_t i, size_t j, int) { got.insert({i, j}); }, search));
  std::set<std::pair<size_t, size_t>> across;
  for (const auto& p : all)
    if (side[p.first] != side[p.second]) across.insert(p);
  EXPECT_EQ(got, across);
  search.side = nullptr;
  search.budget = 10;
  size_t reported = 0;
  EXPECT_FALSE(tone::ForEachNearPair(table, 4, [&](size_t, size_t, int) { ++reported; }, search));
  EXPECT_LE(reported, 10u);
}

TEST(NearGroups, ChainsOfNearCopiesAreOneGroup) {
  Tone a = {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 0x12, 0x10};
  Tone b = a, c = a, far = a;
  b[0] += 8;   // a to b: one step
  c[0] += 16;  // b to c one step, a to c two
  far[5] = 120;
  std::vector<Tone> tones = {far, c, a, b};
  std::vector<std::vector<size_t>> groups = tone::NearGroups(TableOf(tones), 1);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], (std::vector<size_t>{1, 2, 3}));
  EXPECT_TRUE(tone::NearGroups(TableOf(tones), 0).empty());
}

// The groups are the chains of pairs that comparing all pairs finds.
// Tones alike but for their first two bytes, as a slider swept and saved
// at every step gives: runs of thousands that agree on a group.
std::vector<Tone> Swept(size_t count) {
  std::vector<Tone> tones;
  for (size_t n = 0; n < count; ++n) {
    Tone t{};
    t.fill(64);
    t[0] = static_cast<uint8_t>(n % 128);
    t[1] = static_cast<uint8_t>(n / 128 * 20);  // apart by more than a step
    t[16] = 0x02;
    t[17] = 0;
    tones.push_back(t);
  }
  return tones;
}

TEST(NearGroups, TheSameGroupsAsComparingAll) {
  for (const std::vector<Tone>& tones : {LibraryWithNearCopies(1500, 9), Swept(600)})
  for (int within : {1, tone::kNearSteps}) {
    std::vector<size_t> group(tones.size());
    for (size_t i = 0; i < tones.size(); ++i) group[i] = i;
    // Joined until nothing changes: each tone takes the smallest index near it.
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t i = 0; i < tones.size(); ++i)
        for (size_t j = i + 1; j < tones.size(); ++j)
          if (group[i] != group[j] && tone::Distance(tones[i].data(), tones[j].data()) <= within) {
            group[i] = group[j] = std::min(group[i], group[j]);
            changed = true;
          }
    }
    std::map<size_t, std::vector<size_t>> byFirst;
    for (size_t i = 0; i < tones.size(); ++i) byFirst[group[i]].push_back(i);
    std::vector<std::vector<size_t>> want;
    for (auto& [first, members] : byFirst)
      if (members.size() > 1) want.push_back(members);
    EXPECT_EQ(tone::NearGroups(TableOf(tones), within), want) << "within " << within;
  }
}

TEST(Nearest, NearestFirstAndTheToneItselfLeftOutWhenAsked) {
  Tone a = {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 0x12, 0x10};
  Tone twoSteps = a, oneStep = a, far = a;
  twoSteps[1] += 16;
  oneStep[1] += 8;
  far[16] = 0x31;
  std::vector<Tone> tones = {far, twoSteps, a, oneStep};
  std::vector<tone::Near> near = tone::Nearest(a.data(), TableOf(tones), 3, true);
  ASSERT_EQ(near.size(), 3u);
  EXPECT_EQ(near[0].index, 3u);
  EXPECT_EQ(near[0].distance, 1);
  EXPECT_EQ(near[1].index, 1u);
  EXPECT_EQ(near[2].index, 0u);
  near = tone::Nearest(a.data(), TableOf(tones), 2, false);
  ASSERT_EQ(near.size(), 2u);
  EXPECT_EQ(near[0].index, 2u);
  EXPECT_EQ(near[0].distance, 0);
}

// Factory-like tones in a handful of categories: each category has its own
// switches and ranges of the sliders that make its sound, the others spread
// widely, so categories overlap as real ones do.
struct Category {
  const char* name;
  uint8_t switches16, switches17;
  // {byte, low, high} for the sliders that make the category.
  std::vector<std::array<int, 3>> ranges;
};

const std::vector<Category>& Categories() {
  static const std::vector<Category> kCategories = {
      {"Bass", 0x31, 0x18, {{5, 15, 50}, {6, 0, 60}, {7, 30, 90}, {11, 0, 5}, {12, 30, 70},
                            {13, 0, 40}, {14, 0, 30}, {15, 60, 127}}},
      {"Strings", 0x52, 0x08, {{1, 40, 90}, {2, 5, 25}, {5, 55, 95}, {11, 40, 80},
                               {13, 90, 127}, {14, 50, 90}}},
      {"Brass", 0x32, 0x10, {{5, 25, 55}, {7, 70, 115}, {11, 10, 35}, {12, 40, 80},
                             {13, 50, 90}, {14, 20, 50}}},
      {"Organ", 0x2A, 0x05, {{5, 80, 127}, {11, 0, 3}, {12, 0, 10}, {13, 120, 127},
                             {14, 0, 20}, {15, 40, 100}}},
      {"Pad", 0x5A, 0x08, {{3, 40, 100}, {5, 40, 80}, {11, 70, 127}, {13, 70, 120},
                           {14, 80, 127}}},
      {"Lead", 0x22, 0x10, {{1, 30, 70}, {2, 20, 50}, {5, 60, 110}, {6, 50, 110},
                            {11, 0, 10}, {13, 60, 110}}},
      {"Percussion", 0x30, 0x1E, {{4, 40, 127}, {5, 30, 100}, {11, 0, 3}, {12, 10, 50},
                                  {13, 0, 5}, {14, 10, 40}}},
  };
  return kCategories;
}

Tone FactoryLike(const Category& c, std::mt19937& random) {
  Tone t;
  for (int i = 0; i < 16; ++i) t[i] = static_cast<uint8_t>(random() % 128);
  for (const auto& [byte, low, high] : c.ranges)
    t[byte] = static_cast<uint8_t>(low + static_cast<int>(random() % (high - low + 1)));
  // The category's switches are only its habit: each field is another of
  // its values two times in five, so categories share switches as real
  // factory sets do.
  auto habit = [&](uint8_t preferred, uint8_t mask, const std::vector<uint8_t>& values) {
    return random() % 5 < 3 ? static_cast<uint8_t>(preferred & mask) : values[random() % values.size()];
  };
  t[16] = habit(c.switches16, 0x07, {1, 2, 4}) | habit(c.switches16, 0x08, {0, 0x08}) |
          habit(c.switches16, 0x10, {0, 0x10}) | habit(c.switches16, 0x60, {0x20, 0x40, 0});
  t[17] = habit(c.switches17, 0x01, {0, 1}) | habit(c.switches17, 0x02, {0, 2}) |
          habit(c.switches17, 0x04, {0, 4}) | habit(c.switches17, 0x18, {0, 0x08, 0x10, 0x18});
  return t;
}

// How often the suggestion names the category a tone had: categories of a
// categorised library left out one tone in five, suggested from the rest.
TEST(SuggestLabels, HitRateOnAFactoryLikeLibrary) {
  std::mt19937 random(106);
  std::vector<Tone> known, hidden;
  std::vector<std::string> knownLabels, hiddenLabels;
  for (int n = 0; n < 1000; ++n) {
    const Category& c = Categories()[random() % Categories().size()];
    Tone t = FactoryLike(c, random);
    if (n % 5 == 0) {
      hidden.push_back(t);
      hiddenLabels.push_back(c.name);
    } else {
      known.push_back(t);
      knownLabels.push_back(c.name);
    }
  }
  std::vector<tone::Suggestion> suggested =
      tone::SuggestLabels(TableOf(hidden), TableOf(known), knownLabels);
  ASSERT_EQ(suggested.size(), hidden.size());
  size_t right = 0, confidentRight = 0, confident = 0;
  for (size_t i = 0; i < hidden.size(); ++i) {
    bool hit = suggested[i].label == hiddenLabels[i];
    right += hit;
    if (suggested[i].confidence >= 0.6) {
      ++confident;
      confidentRight += hit;
    }
  }
  double rate = static_cast<double>(right) / static_cast<double>(hidden.size());
  std::printf("categorise hit rate: %zu of %zu (%.1f%%); with confidence >= 0.6: %zu of %zu\n",
              right, hidden.size(), 100 * rate, confidentRight, confident);
  // A guess among seven categories is right one time in seven.
  EXPECT_GT(rate, 0.8);
  EXPECT_GE(static_cast<double>(confidentRight) / static_cast<double>(confident), rate)
      << "a confident suggestion should be right at least as often";
}

// The suggestions find their voters class by class of switches: the same
// voters, the same labels, as the nearest over all labelled tones give.
TEST(SuggestLabels, TheVotersAreTheNearestOverAll) {
  std::vector<Tone> known = LibraryWithNearCopies(800, 11), unknown = LibraryWithNearCopies(150, 12);
  std::vector<std::string> labels;
  for (size_t i = 0; i < known.size(); ++i) labels.push_back(std::string(1, static_cast<char>('A' + i % 5)));
  std::vector<tone::Suggestion> got = tone::SuggestLabels(TableOf(unknown), TableOf(known), labels);
  for (size_t u = 0; u < unknown.size(); ++u) {
    std::vector<tone::Near> voters = tone::Nearest(unknown[u].data(), TableOf(known), tone::kVoters, false);
    std::map<std::string, double> votes;
    for (const tone::Near& v : voters) votes[labels[v.index]] += 1.0 / (1 + v.distance);
    std::string best;
    for (const auto& [label, weight] : votes)
      if (best.empty() || weight > votes[best]) best = label;
    EXPECT_EQ(got[u].label, best) << "tone " << u;
    int nearestOfBest = -1;
    for (const tone::Near& v : voters)
      if (labels[v.index] == best && nearestOfBest < 0) nearestOfBest = v.distance;
    EXPECT_EQ(got[u].distance, nearestOfBest) << "tone " << u;
  }
}

}  // namespace
