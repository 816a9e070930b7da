#include "tone/near.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>

#include "tone/distance.h"
#include "tone/tone.h"

namespace tone {

std::vector<Near> Nearest(const uint8_t* tone, const ToneTable& table, size_t n,
                          bool skipIdentical) {
  std::vector<Near> all;
  all.reserve(table.count);
  for (size_t i = 0; i < table.count; ++i) {
    int d = Distance(tone, table.at(i));
    if (d == 0 && skipIdentical) continue;
    all.push_back({i, d});
  }
  auto closer = [](const Near& a, const Near& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.index < b.index;
  };
  if (n < all.size()) {
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), closer);
    all.resize(n);
  } else {
    std::sort(all.begin(), all.end(), closer);
  }
  return all;
}

namespace {

// The bytes of group g when 18 bytes are dealt into `groups` groups: byte b
// goes to group b % groups, so that each group mixes sliders of different
// sections (values of one section tend to move together).
std::vector<int> GroupBytes(int g, int groups) {
  std::vector<int> bytes;
  for (int b = 0; b < kPatchDataSize; ++b)
    if (b % groups == g) bytes.push_back(b);
  return bytes;
}

bool SameIn(const uint8_t* a, const uint8_t* b, const std::vector<int>& bytes) {
  for (int k : bytes)
    if (a[k] != b[k]) return false;
  return true;
}

}  // namespace

bool ForEachNearPair(const ToneTable& table, int within,
                     const std::function<void(size_t, size_t, int)>& found,
                     const PairSearch& search) {
  if (within < 0) return true;
  long long budget = search.budget;
  if (within > kMostWithin) within = kMostWithin;
  const int groups = within + 1;
  std::vector<std::vector<int>> groupBytes;
  for (int g = 0; g < groups; ++g) groupBytes.push_back(GroupBytes(g, groups));

  std::vector<size_t> order(table.count);
  std::vector<uint8_t> keys;
  for (int g = 0; g < groups; ++g) {
    const std::vector<int>& bytes = groupBytes[g];
    const size_t width = bytes.size();
    // The group's bytes of every tone side by side, compared as one string.
    keys.assign(table.count * width, 0);
    for (size_t i = 0; i < table.count; ++i)
      for (size_t k = 0; k < width; ++k) keys[i * width + k] = table.at(i)[bytes[k]];
    auto key = [&](size_t i) { return keys.data() + i * width; };
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      int c = std::memcmp(key(a), key(b), width);
      return c != 0 ? c < 0 : a < b;
    });
    for (size_t start = 0; start < order.size();) {
      size_t end = start + 1;
      while (end < order.size() && std::memcmp(key(order[start]), key(order[end]), width) == 0)
        ++end;
      if (search.settled && end - start > 1 && search.settled(&order[start], end - start)) {
        start = end;
        continue;
      }
      // The pairs of the run: all of them, or those across the two sides.
      std::vector<size_t> one, other;
      if (search.side != nullptr) {
        for (size_t x = start; x < end; ++x)
          ((*search.side)[order[x]] ? one : other).push_back(order[x]);
      }
      auto look = [&](size_t i, size_t j) {  // i < j
        if (budget >= 0 && budget-- == 0) return false;
        if (search.wanted && !search.wanted(i, j)) return true;
        const uint8_t* a = table.at(i);
        const uint8_t* b = table.at(j);
        for (int e = 0; e < g; ++e)
          if (SameIn(a, b, groupBytes[e])) return true;  // found in that group already
        int d = Distance(a, b);
        if (d <= within) found(i, j, d);
        return true;
      };
      if (search.side != nullptr) {
        for (size_t i : one)
          for (size_t j : other)
            if (!look(std::min(i, j), std::max(i, j))) return false;
      } else {
        for (size_t x = start; x < end; ++x)
          for (size_t y = x + 1; y < end; ++y)  // a run is in table order
            if (!look(order[x], order[y])) return false;
      }
      start = end;
    }
  }
  return true;
}

std::vector<std::vector<size_t>> NearGroups(const ToneTable& table, int within) {
  std::vector<size_t> parent(table.count);
  std::iota(parent.begin(), parent.end(), size_t{0});
  auto root = [&](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  // Pairs already joined through others need no distance: in a cluster of
  // near copies most pairs are.
  PairSearch search;
  search.wanted = [&](size_t i, size_t j) { return root(i) != root(j); };
  search.settled = [&](const size_t* run, size_t count) {
    size_t r = root(run[0]);
    for (size_t k = 1; k < count; ++k)
      if (root(run[k]) != r) return false;
    return true;  // one group already, however its pairs lie
  };
  ForEachNearPair(table, within, [&](size_t i, size_t j, int) {
    size_t a = root(i), b = root(j);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }, search);
  std::map<size_t, std::vector<size_t>> byRoot;
  for (size_t i = 0; i < table.count; ++i) byRoot[root(i)].push_back(i);
  std::vector<std::vector<size_t>> groups;
  for (auto& [r, members] : byRoot)
    if (members.size() > 1) groups.push_back(std::move(members));
  return groups;  // a root is its group's smallest index: already in order
}

namespace {

// The labelled tones by their switch bytes. The switches' share of the
// distance is the same for every tone of a class, so a class whose share
// alone is beyond the farthest of the nearest found so far is passed over
// whole, and within a class the sliders stop counting there.
struct SwitchClass {
  uint8_t switches[kPatchDataSize] = {};  // bytes 16 and 17 are the class's
  std::vector<size_t> members;
  std::vector<uint8_t> sliders;  // the members' 16 slider bytes, side by side
};

std::vector<SwitchClass> ClassesOf(const ToneTable& table) {
  std::map<uint16_t, size_t> byBytes;
  std::vector<SwitchClass> classes;
  for (size_t i = 0; i < table.count; ++i) {
    const uint8_t* t = table.at(i);
    uint16_t key = static_cast<uint16_t>(t[16] << 8 | t[17]);
    auto [it, added] = byBytes.try_emplace(key, classes.size());
    if (added) {
      classes.emplace_back();
      classes.back().switches[16] = t[16];
      classes.back().switches[17] = t[17];
    }
    SwitchClass& c = classes[it->second];
    c.members.push_back(i);
    c.sliders.insert(c.sliders.end(), t, t + kSliderCount);
  }
  return classes;
}

// The n nearest of the table, as Nearest gives them, found class by class.
std::vector<Near> NearestByClass(const uint8_t* tone, const std::vector<SwitchClass>& classes,
                                 size_t n) {
  auto closer = [](const Near& a, const Near& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.index < b.index;
  };
  std::vector<std::pair<int, size_t>> order;  // switch steps, class
  order.reserve(classes.size());
  for (size_t c = 0; c < classes.size(); ++c) order.push_back({SwitchSteps(tone, classes[c].switches), c});
  std::sort(order.begin(), order.end());
  std::vector<Near> kept;  // a heap: the farthest of the nearest on top
  for (const auto& [switchSteps, c] : order) {
    if (kept.size() == n && switchSteps > kept.front().distance) break;
    const SwitchClass& cls = classes[c];
    for (size_t k = 0; k < cls.members.size(); ++k) {
      int limit = kept.size() == n ? kept.front().distance - switchSteps : 1 << 20;
      Near x{cls.members[k], switchSteps + SliderSteps(tone, &cls.sliders[k * kSliderCount], limit)};
      if (kept.size() == n) {
        if (!closer(x, kept.front())) continue;
        std::pop_heap(kept.begin(), kept.end(), closer);
        kept.back() = x;
      } else {
        kept.push_back(x);
      }
      std::push_heap(kept.begin(), kept.end(), closer);
    }
  }
  std::sort(kept.begin(), kept.end(), closer);
  return kept;
}

}  // namespace

std::vector<Suggestion> SuggestLabels(const ToneTable& unlabelled, const ToneTable& labelled,
                                      const std::vector<std::string>& labels) {
  std::vector<SwitchClass> classes = ClassesOf(labelled);
  std::vector<Suggestion> out;
  out.reserve(unlabelled.count);
  for (size_t u = 0; u < unlabelled.count; ++u) {
    std::vector<Near> voters = NearestByClass(unlabelled.at(u), classes, kVoters);
    std::map<std::string, double> votes;
    std::map<std::string, int> nearestOf;
    double total = 0;
    for (const Near& v : voters) {
      const std::string& label = labels[v.index];
      double weight = 1.0 / (1 + v.distance);
      votes[label] += weight;
      total += weight;
      if (!nearestOf.count(label)) nearestOf[label] = v.distance;
    }
    Suggestion s;
    for (const auto& [label, weight] : votes) {
      if (s.label.empty() || weight > s.confidence) {
        s.label = label;
        s.confidence = weight;
      }
    }
    if (total > 0) {
      s.confidence /= total;
      s.distance = nearestOf[s.label];
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace tone
