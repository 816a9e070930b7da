// Searches built on the tone distance (tone/distance.h): the tones nearest
// one tone, the pairs of near-duplicates among many, and a label for a tone
// from the labels of its nearest labelled neighbours.
//
// Tones are given where they lie: `count` tones of 18 bytes, each `stride`
// bytes after the one before (18 for packed tones, 90 for patch records),
// so that a table of records is searched without copying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tone {

struct ToneTable {
  const uint8_t* first = nullptr;
  size_t count = 0;
  size_t stride = 18;
  const uint8_t* at(size_t i) const { return first + i * stride; }
};

struct Near {
  size_t index;  // in the table
  int distance;
};

// The n tones of the table nearest `tone`, nearest first (equal distances
// in table order); tones identical to it are left out with skipIdentical.
std::vector<Near> Nearest(const uint8_t* tone, const ToneTable& table, size_t n,
                          bool skipIdentical);

// The widest near-duplicate search: tones within D steps differ in at most
// D bytes, and the search needs D + 1 groups of bytes to block on.
constexpr int kMostWithin = 8;

// What a pair search may pass over: pairs the caller has no use for
// (wanted false, asked before their distance is worked out), and a budget
// of pairs to look at, after which it gives up (a library of thousands of
// tones alike in all but a byte or two has millions of candidate pairs).
// With side, only pairs of a tone on one side (true) and one on the other
// are looked at: the cost is then that of the pairs across.
// A run of tones that agree on a group may be passed over whole (settled
// true, given the run's table indexes): one whose tones are already joined,
// say.
struct PairSearch {
  std::function<bool(size_t, size_t)> wanted;  // none: every pair
  long long budget = -1;                       // pairs looked at; -1: no end
  const std::vector<bool>* side = nullptr;     // by table index
  std::function<bool(const size_t* run, size_t count)> settled;
};

// Calls found(i, j, distance) once for every pair i < j of the table within
// `within` steps (0 to kMostWithin), without comparing all pairs. False when
// the budget ran out first (the pairs found so far were reported).
//
// Blocking: the 18 bytes are dealt into within + 1 groups. Two tones within
// D steps differ in at most D bytes (every differing byte costs a step), so
// in at least one group they are equal byte for byte. For each group the
// tones are sorted by that group's bytes; only tones in one run of equal
// bytes are compared, and a pair is reported from the first group it shares.
bool ForEachNearPair(const ToneTable& table, int within,
                     const std::function<void(size_t, size_t, int)>& found,
                     const PairSearch& search = {});

// The near-duplicate groups: tones joined by chains of pairs within
// `within` steps, each group in table order, the groups by their first tone.
std::vector<std::vector<size_t>> NearGroups(const ToneTable& table, int within);

// A label for a tone from the labels of its nearest labelled tones.
struct Suggestion {
  std::string label;     // "" when there was nothing to go by
  double confidence = 0;  // the winner's share of the neighbours' votes, 0-1
  int distance = 0;       // to the nearest neighbour that carries the label
};

// The neighbours that vote, each by 1 / (1 + its distance).
constexpr size_t kVoters = 5;

// For each tone of `unlabelled`, the label most of its kVoters nearest tones
// of `labelled` carry (labels[i] is that of labelled tone i).
std::vector<Suggestion> SuggestLabels(const ToneTable& unlabelled, const ToneTable& labelled,
                                      const std::vector<std::string>& labels);

}  // namespace tone
