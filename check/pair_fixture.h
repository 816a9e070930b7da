// A tiny writer for the checker's tests: a pair described logically (records,
// key descriptions, tree nodes, free-list nodes) is laid out byte by byte,
// independently of both the checker and the isam library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "check/check.h"

namespace isamcheck::testing {

struct KeySpec {
  uint16_t start = 0;
  uint16_t length = 0;
  uint16_t flags = 0;  // 1 duplicates, 2/4/8 compression
  uint32_t root = 0;
  bool Dups() const { return flags & 1; }
};

struct TreeEntry {
  Bytes key;
  uint16_t dup = 0;
  uint32_t pointer = 0;
};

struct TreeNode {
  size_t key = 0;  // which KeySpec
  int level = 0;
  std::vector<TreeEntry> entries;
};

struct FreeNode {
  uint8_t kind = 0xFE;  // 0xFE node free list, 0xFF record free list
  uint32_t next = 0;
  std::vector<uint32_t> values;
};

struct Layout {
  uint16_t recordLength = 90;
  std::vector<Bytes> slots;  // by record number - 1; an empty one is an empty slot
  uint32_t lastRecord = 0;
  uint32_t lastNode = 0;
  uint32_t recordFreeHead = 0;
  uint32_t nodeFreeHead = 0;
  uint32_t keyDescriptionNode = 2;
  std::vector<KeySpec> keys;
  std::map<uint32_t, TreeNode> trees;
  std::map<uint32_t, FreeNode> freeNodes;
};

struct Pair {
  Bytes idx;
  Bytes dat;
};

inline void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

inline Bytes KeyOf(const KeySpec& k, const Bytes& record) {
  return Bytes(record.begin() + k.start, record.begin() + k.start + k.length);
}

// Entry bytes of one B-tree node, compressed as the key's flags ask.
inline Bytes EncodeEntries(const KeySpec& k, const std::vector<TreeEntry>& entries) {
  Bytes out;
  size_t previousPointer = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TreeEntry& e = entries[i];
    const bool sameAsPrevious = i > 0 && entries[i - 1].key == e.key;
    if ((k.flags & 2) && sameAsPrevious) {
      out[previousPointer] |= 0x80;
    } else {
      size_t lead = 0, trail = 0;
      if ((k.flags & 4) && i > 0) {
        const Bytes& p = entries[i - 1].key;
        while (lead < e.key.size() && p[lead] == e.key[lead]) ++lead;
      }
      if (k.flags & 8) {
        while (trail + lead < e.key.size() && e.key[e.key.size() - 1 - trail] == ' ') ++trail;
      }
      if (k.flags & 4) out.push_back(uint8_t(lead));
      if (k.flags & 8) out.push_back(uint8_t(trail));
      out.insert(out.end(), e.key.begin() + lead, e.key.end() - trail);
    }
    if (k.Dups()) {
      out.push_back(uint8_t(e.dup >> 8));
      out.push_back(uint8_t(e.dup));
    }
    previousPointer = out.size();
    uint8_t p[4];
    Put32(p, e.pointer);
    out.insert(out.end(), p, p + 4);
  }
  return out;
}

inline Pair Build(const Layout& l) {
  Pair pair;
  pair.idx.assign(size_t(l.lastNode) * 512, 0);
  auto node = [&](uint32_t n) { return pair.idx.data() + size_t(n - 1) * 512; };

  uint8_t* d = pair.idx.data();
  d[0] = 0xFE;
  d[1] = 0x53;
  d[2] = 2;
  d[3] = 2;
  d[4] = 4;
  d[5] = 4;
  Put16(d + 6, 511);
  Put16(d + 8, uint32_t(l.keys.size()));
  d[10] = 7;
  d[11] = 2;
  Put16(d + 13, l.recordLength);
  Put32(d + 15, l.keyDescriptionNode);
  Put32(d + 25, l.recordFreeHead);
  Put32(d + 29, l.nodeFreeHead);
  Put32(d + 33, l.lastRecord);
  Put32(d + 37, l.lastNode);
  Put32(d + 41, 17);  // change counter: any value
  Put32(d + 45, 1);

  uint8_t* kd = node(l.keyDescriptionNode);
  size_t used = 6;
  for (const KeySpec& k : l.keys) {
    uint8_t* e = kd + used;
    Put16(e, 12);
    Put32(e + 2, k.root);
    e[6] = uint8_t((k.flags & ~1) >> 1);
    Put16(e + 7, k.length | (k.Dups() ? 0x8000 : 0));
    Put16(e + 9, k.start);
    e[11] = 0;
    used += 12;
  }
  Put16(kd, uint32_t(used));
  kd[509] = 0xFF;
  kd[510] = 0x7E;

  for (const auto& [n, t] : l.trees) {
    uint8_t* p = node(n);
    Bytes content = EncodeEntries(l.keys[t.key], t.entries);
    std::copy(content.begin(), content.end(), p + 2);
    Put16(p, uint32_t(2 + content.size()));
    p[509] = 0;
    p[510] = uint8_t(t.level);
  }
  for (const auto& [n, f] : l.freeNodes) {
    uint8_t* p = node(n);
    Put32(p + 2, f.next);
    for (size_t i = 0; i < f.values.size(); ++i) Put32(p + 6 + 4 * i, f.values[i]);
    Put16(p, uint32_t(6 + 4 * f.values.size()));
    p[509] = f.kind;
    p[510] = 0x7F;
  }

  size_t slot = size_t(l.recordLength) + 1;
  size_t bytes = l.slots.size() * slot;
  pair.dat.assign((bytes + 511) / 512 * 512, 0);
  for (size_t r = 0; r < l.slots.size(); ++r) {
    if (l.slots[r].empty()) continue;
    std::copy(l.slots[r].begin(), l.slots[r].end(), pair.dat.begin() + r * slot);
    pair.dat[r * slot + l.recordLength] = 0x0A;
  }
  return pair;
}

inline Bytes PatchRecord(uint8_t toneSeed, const std::string& description,
                         const std::string& instrument) {
  Bytes r(90, 0);
  for (int i = 0; i < 18; ++i) r[i] = uint8_t(toneSeed + i);
  std::memcpy(r.data() + 18, description.data(), std::min<size_t>(description.size(), 60));
  std::memcpy(r.data() + 79, instrument.data(), std::min<size_t>(instrument.size(), 10));
  return r;
}

// Leaf entries for every stored record, in key order, duplicate numbers
// counted in record-number order.
inline std::vector<TreeEntry> SortedEntries(const Layout& l, size_t key) {
  const KeySpec& k = l.keys[key];
  std::vector<TreeEntry> out;
  for (size_t r = 0; r < l.slots.size(); ++r) {
    if (l.slots[r].empty()) continue;
    out.push_back({KeyOf(k, l.slots[r]), 0, uint32_t(r + 1)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TreeEntry& a, const TreeEntry& b) { return a.key < b.key; });
  for (size_t i = 1; i < out.size(); ++i) {
    if (k.Dups() && out[i].key == out[i - 1].key) out[i].dup = uint16_t(out[i - 1].dup + 1);
  }
  return out;
}

// The clean patch pair used by most tests:
//   node 2     key descriptions (primary tone key, instrument key with duplicates)
//   node 3     primary root, level 1, children 5 and 6
//   node 4     instrument root, a leaf
//   node 5, 6  primary leaves (3 and 2 entries)
//   node 7     node free list holding node 8; node 8 free
//   node 9     record free list holding record 3
// Records 1, 2, 4, 5, 6 stored, slot 3 empty; primary key order 2, 5, 1, 6, 4.
inline Layout CleanLayout() {
  Layout l;
  l.slots = {PatchRecord(0x30, "Warm strings", "Piano"),
             PatchRecord(0x10, "Round bass", "Bass"),
             Bytes{},
             PatchRecord(0x50, "Bell \x01 tone \"x\"", "Piano"),
             PatchRecord(0x20, "Church", "Organ"),
             PatchRecord(0x40, "Electric", "Piano")};
  l.lastRecord = 6;
  l.lastNode = 9;
  l.keys = {KeySpec{0, 18, 0, 3}, KeySpec{79, 11, 1, 4}};
  std::vector<TreeEntry> primary = SortedEntries(l, 0);
  l.trees[5] = TreeNode{0, 0, {primary[0], primary[1], primary[2]}};
  l.trees[6] = TreeNode{0, 0, {primary[3], primary[4]}};
  l.trees[3] = TreeNode{0, 1, {{primary[2].key, 0, 5}, {primary[4].key, 0, 6}}};
  l.trees[4] = TreeNode{1, 0, SortedEntries(l, 1)};
  l.nodeFreeHead = 7;
  l.freeNodes[7] = FreeNode{0xFE, 0, {8}};
  l.recordFreeHead = 9;
  l.freeNodes[9] = FreeNode{0xFF, 0, {3}};
  return l;
}

}  // namespace isamcheck::testing
