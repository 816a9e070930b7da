// The B-tree of each index: key comparison, node coding, search, walking in
// key order, insertion with splits and removal with node give-back.
#include <algorithm>
#include <cstring>

#include "isam/isam_io.h"

namespace isam_detail {

namespace {

template <typename T>
int Sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int ComparePart(int type, const uint8_t* a, const uint8_t* b, int len, int n) {
  // Whole numeric parts compare as numbers; reals are IEEE 754, most
  // significant byte first like every other number in the files.
  if (n == len) {
    if (type == INTTYPE && len == 2) return Sign(int16_t(Get16(a)), int16_t(Get16(b)));
    if (type == LONGTYPE && len == 4) return Sign(int32_t(Get32(a)), int32_t(Get32(b)));
    if (type == FLOATTYPE && len == 4) {
      uint32_t x = Get32(a), y = Get32(b);
      float fx, fy;
      std::memcpy(&fx, &x, 4);
      std::memcpy(&fy, &y, 4);
      if (fx < fy) return -1;
      if (fy < fx) return 1;
      if (fx == fy) return 0;
    }
    if (type == DOUBLETYPE && len == 8) {
      uint64_t x = (uint64_t(Get32(a)) << 32) | Get32(a + 4);
      uint64_t y = (uint64_t(Get32(b)) << 32) | Get32(b + 4);
      double dx, dy;
      std::memcpy(&dx, &x, 8);
      std::memcpy(&dy, &y, 8);
      if (dx < dy) return -1;
      if (dy < dx) return 1;
      if (dx == dy) return 0;
    }
  }
  int c = std::memcmp(a, b, size_t(n));  // unsigned bytes; also NaNs, cut parts
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int CompareKeys(const Key& k, const uint8_t* a, const uint8_t* b, int cmplen) {
  // Ascending byte parts (the patch file's keys) compare as one run of
  // unsigned bytes: the parts lie one after another in the key.
  if (k.plainBytes()) {
    int c = std::memcmp(a, b, size_t(std::min(cmplen, k.keylen)));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  int off = 0;
  for (int i = 0; i < k.nparts && off < cmplen; ++i) {
    const Part& pt = k.part[i];
    int n = std::min<int>(pt.len, cmplen - off);
    int c = ComparePart(pt.type & 0x7F, a + off, b + off, pt.len, n);
    if (pt.type & ISDESC) c = -c;
    if (c) return c;
    off += pt.len;
  }
  return 0;
}

void BuildKey(const Key& k, const uint8_t* record, uint8_t* key) {
  int off = 0;
  for (int i = 0; i < k.nparts; ++i) {
    std::memcpy(key + off, record + k.part[i].start, k.part[i].len);
    off += k.part[i].len;
  }
}

// Reads the entries of a B-tree node, plain or compressed; false for damage.
bool DecodeNode(const Key& k, int ns, const uint8_t* b, BNode& nd) {
  int used = Get16(b) & 0x7FFF;
  if (used < 2 || used > ns - 3) return false;
  nd.level = b[ns - 2] & 0x7F;
  nd.e.clear();
  // Room for every entry and one more (an insertion), so that filling the
  // node's entries allocates once: the smallest entry is its pointer.
  nd.e.reserve(size_t(used - 2) / (k.compressed() ? 4u : size_t(k.keylen + (k.dups() ? 6 : 4))) + 1);
  int off = 2;
  bool sameAsPrev = false;
  const uint8_t* prev = nullptr;
  while (off < used) {
    Ent& e = nd.e.emplace_back();  // filled where it lies
    if (k.dcomp() && sameAsPrev) {
      std::memcpy(e.key, prev, size_t(k.keylen));
    } else {
      int lead = 0, trail = 0;
      if (k.lead()) {
        lead = b[off++];
        if (off > used) return false;
      }
      if (k.trail()) {
        if (off >= used) return false;
        trail = b[off++];
      }
      if (lead + trail > k.keylen || (lead > 0 && !prev)) return false;
      int n = k.keylen - lead - trail;
      if (off + n > used) return false;
      if (lead) std::memcpy(e.key, prev, size_t(lead));
      std::memcpy(e.key + lead, b + off, size_t(n));
      std::memset(e.key + lead + n, ' ', size_t(trail));
      off += n;
    }
    if (k.dups()) {
      if (off + 2 > used) return false;
      e.dup = Get16(b + off);
      off += 2;
    }
    if (off + 4 > used) return false;
    uint32_t ptr = Get32(b + off);
    off += 4;
    if (k.dcomp()) {
      sameAsPrev = ptr & 0x80000000u;
      ptr &= 0x7FFFFFFFu;
    }
    e.ptr = ptr;
    prev = e.key;
  }
  return true;
}

// Size of each entry in a node's content, in the form this layer writes:
// plain, or for a compressed index with every shared leading byte, every
// trailing blank and every repeated key left out. That form is never larger
// than any other writer's, so a node read from disk always fits again.
namespace {

bool SameKey(const Key& k, const Ent& a, const Ent& b) { return std::memcmp(a.key, b.key, size_t(k.keylen)) == 0; }

void Counts(const Key& k, const Ent* prev, const Ent& e, int* lead, int* trail) {
  *lead = 0;
  *trail = 0;
  if (k.lead() && prev) {
    while (*lead < k.keylen && *lead < 255 && prev->key[*lead] == e.key[*lead]) ++*lead;
  }
  if (k.trail()) {
    while (*trail < k.keylen - *lead && *trail < 255 && e.key[k.keylen - 1 - *trail] == ' ') ++*trail;
  }
}

int EntryBytes(const Key& k, const Ent* prev, const Ent& e) {
  int tail = (k.dups() ? 2 : 0) + 4;
  if (!k.compressed()) return k.keylen + tail;
  if (k.dcomp() && prev && SameKey(k, *prev, e)) return tail;
  int lead, trail;
  Counts(k, prev, e, &lead, &trail);
  return (k.lead() ? 1 : 0) + (k.trail() ? 1 : 0) + k.keylen - lead - trail + tail;
}

}  // namespace

void EntryEnds(const Key& k, const std::vector<Ent>& e, std::vector<int>& ends) {
  ends.resize(e.size());
  int off = 0;
  for (size_t i = 0; i < e.size(); ++i) {
    off += EntryBytes(k, i ? &e[i - 1] : nullptr, e[i]);
    ends[i] = off;
  }
}

int ContentBytes(const Key& k, const std::vector<Ent>& e) {
  if (!k.compressed()) return int(e.size()) * (k.keylen + (k.dups() ? 2 : 0) + 4);
  std::vector<int> ends;
  EntryEnds(k, e, ends);
  return ends.empty() ? 0 : ends.back();
}

bool EncodeNode(const Key& k, int ns, const BNode& nd, uint8_t* b) {
  std::memset(b, 0, size_t(ns));
  if (2 + ContentBytes(k, nd.e) > ns - 3) return false;
  int off = 2;
  for (size_t i = 0; i < nd.e.size(); ++i) {
    const Ent& e = nd.e[i];
    const Ent* prev = i ? &nd.e[i - 1] : nullptr;
    if (!(k.dcomp() && prev && SameKey(k, *prev, e))) {
      int lead, trail;
      Counts(k, prev, e, &lead, &trail);
      if (k.lead()) b[off++] = uint8_t(lead);
      if (k.trail()) b[off++] = uint8_t(trail);
      int n = k.keylen - lead - trail;
      std::memcpy(b + off, e.key + lead, size_t(n));
      off += n;
    }
    if (k.dups()) {
      Put16(b + off, e.dup);
      off += 2;
    }
    uint32_t ptr = e.ptr;
    if (k.dcomp()) {
      ptr &= 0x7FFFFFFFu;
      if (i + 1 < nd.e.size() && SameKey(k, e, nd.e[i + 1])) ptr |= 0x80000000u;
    }
    Put32(b + off, ptr);
    off += 4;
  }
  Put16(b, uint32_t(off));
  b[ns - 3] = 0;
  b[ns - 2] = uint8_t(nd.level);
  return true;
}

int ReadNode(Pair& p, const Key& k, uint32_t n, BNode& nd) {
  uint8_t b[kBlock];
  if (n == 0) return Fail(kIsamCorrupted);
  if (ReadBlock(p, 0, n, b) < 0) return -1;
  nd.num = n;
  if (b[p.ns - 3] != 0 || !DecodeNode(k, p.ns, b, nd))
    return Fail(kIsamCorrupted);  // not a tree node: damage
  if (nd.level > kMaxDepth) return Fail(kIsamCorrupted);
  return 0;
}

int WriteNode(Pair& p, const Key& k, const BNode& nd) {
  uint8_t b[kBlock];
  if (!EncodeNode(k, p.ns, nd, b)) return Fail(kIsamCorrupted);
  WriteBlock(p, 0, nd.num, b);
  return 0;
}

int EmptyRoot(Pair& p, const Key& k, uint32_t root) {
  BNode nd;
  nd.num = root;
  return WriteNode(p, k, nd);
}

// An entry of a node without compression, from its bytes.
void RawEntry(const Key& k, const uint8_t* at, Ent& out) {
  std::memcpy(out.key, at, size_t(k.keylen));
  std::memset(out.key + k.keylen, 0, size_t(MAXKEYSIZE - k.keylen));
  out.dup = k.dups() ? Get16(at + k.keylen) : 0;
  out.ptr = Get32(at + k.keylen + (k.dups() ? 2 : 0));
}

namespace {

// A tree node for walking and searching. Entries of an index without
// compression have one size and are read where they lie in the node's
// bytes, so a search or a step decodes and allocates nothing; compressed
// nodes are decoded. The bytes are not copied: they count until the next
// block is read, and every walk is done with a node before it reads the
// next one.
struct NodeView {
  const uint8_t* b = nullptr;  // where the node's bytes lie: valid until the next read of a block
  uint32_t num = 0;
  int level = 0;
  int cnt = 0;
  int esz = 0;
  bool raw = false;
  BNode dec;  // compressed nodes only

  const uint8_t* KeyAt(int i) const { return raw ? b + 2 + i * esz : dec.e[size_t(i)].key; }
  uint16_t DupAt(const Key& k, int i) const {
    if (!raw) return dec.e[size_t(i)].dup;
    return k.dups() ? Get16(b + 2 + i * esz + k.keylen) : 0;
  }
  uint32_t PtrAt(const Key& k, int i) const {
    if (!raw) return dec.e[size_t(i)].ptr;
    return Get32(b + 2 + i * esz + k.keylen + (k.dups() ? 2 : 0));
  }
  void EntAt(const Key& k, int i, Ent& out) const {
    if (!raw) {
      out = dec.e[size_t(i)];
      return;
    }
    RawEntry(k, KeyAt(i), out);
  }
};

// The last node LoadView checked, with what it found: a scan steps through
// one leaf call after call, and while the pool's epoch stands (and no
// call's changes are pending) the same bytes lie in the same place.
struct LastView {
  const Pair* pair = nullptr;
  uint32_t node = 0;
  int flags = 0, keylen = 0;
  uint64_t epoch = 0;
  const uint8_t* b = nullptr;
  int level = 0, cnt = 0, esz = 0;
};
LastView lastView;

// Reads node n for walking, with the checks of ReadNode.
int LoadView(Pair& p, const Key& k, uint32_t n, NodeView& v) {
  if (n == 0) return Fail(kIsamCorrupted);
  const LastView& lv = lastView;
  if (lv.epoch == poolEpoch && lv.node == n && lv.pair == &p && lv.flags == k.flags && lv.keylen == k.keylen &&
      p.ws.empty()) {
    v.b = lv.b;
    v.num = n;
    v.raw = true;
    v.level = lv.level;
    v.cnt = lv.cnt;
    v.esz = lv.esz;
    return 0;
  }
  if (!(v.b = ViewBlock(p, 0, n))) return -1;
  v.num = n;
  if (v.b[p.ns - 3] != 0) return Fail(kIsamCorrupted);  // not a tree node: damage
  if (k.compressed()) {
    v.raw = false;
    if (!DecodeNode(k, p.ns, v.b, v.dec)) return Fail(kIsamCorrupted);
    v.cnt = int(v.dec.e.size());
    v.level = v.dec.level;
  } else {
    int used = Get16(v.b) & 0x7FFF;
    v.esz = k.keylen + (k.dups() ? 2 : 0) + 4;
    if (used < 2 || used > p.ns - 3 || (used - 2) % v.esz != 0) return Fail(kIsamCorrupted);
    v.raw = true;
    v.cnt = (used - 2) / v.esz;
    v.level = v.b[p.ns - 2] & 0x7F;
  }
  if (v.level > kMaxDepth) return Fail(kIsamCorrupted);
  if (v.raw && p.ws.empty()) lastView = LastView{&p, n, k.flags, k.keylen, poolEpoch, v.b, v.level, v.cnt, v.esz};
  return 0;
}

// Reads a child below a node of the given level, checking that levels go down
// by one (which also rules out loops) and that it is not empty.
int ReadChild(Pair& p, const Key& k, uint32_t n, int parentLevel, BNode& nd) {
  if (ReadNode(p, k, n, nd) < 0) return -1;
  if (nd.level != parentLevel - 1 || nd.e.empty()) return Fail(kIsamCorrupted);
  return 0;
}

int ViewChild(Pair& p, const Key& k, uint32_t n, int parentLevel, NodeView& v) {
  if (LoadView(p, k, n, v) < 0) return -1;
  if (v.level != parentLevel - 1 || v.cnt == 0) return Fail(kIsamCorrupted);
  return 0;
}

// Goes down from path[j] (already on its entry) through the first or last
// entry of every node below.
int Descend(Pair& p, const Key& k, Path& path, bool toFirst, Ent* found) {
  NodeView nd;
  if (LoadView(p, k, path.back().node, nd) < 0) return -1;
  for (;;) {
    Level& lv = path.back();
    if (nd.cnt != lv.cnt || lv.idx < 0 || lv.idx >= lv.cnt) return Fail(kIsamCorrupted);
    if (nd.level == 0) {
      if (found) nd.EntAt(k, lv.idx, *found);
      return 0;
    }
    if (path.size() > size_t(kMaxDepth)) return Fail(kIsamCorrupted);
    uint32_t child = nd.PtrAt(k, lv.idx);
    int level = nd.level;
    if (ViewChild(p, k, child, level, nd) < 0) return -1;
    int cnt = nd.cnt;
    path.push_back({child, toFirst ? 0 : cnt - 1, cnt});
  }
}

}  // namespace

namespace {

// Goes down from the root to the first or the last entry of the index.
int Edge(Pair& p, const Key& k, Path& path, bool& none, Ent* found, bool toFirst) {
  NodeView root;
  path.clear();
  none = false;
  if (LoadView(p, k, k.root, root) < 0) return -1;
  if (root.cnt == 0) {
    none = true;
    return 0;
  }
  int cnt = root.cnt;
  path.push_back({k.root, toFirst ? 0 : cnt - 1, cnt});
  return Descend(p, k, path, toFirst, found);
}

}  // namespace

int First(Pair& p, const Key& k, Path& path, bool& none, Ent* found) { return Edge(p, k, path, none, found, true); }

int Last(Pair& p, const Key& k, Path& path, bool& none, Ent* found) { return Edge(p, k, path, none, found, false); }

// A step to the next (dir > 0) or previous entry of the same leaf, which
// most steps of a scan are: only the leaf is looked at again.
int StepInLeaf(Pair& p, const Key& k, Path& path, int dir, Ent* found, uint32_t* then) {
  Level& lv = path.back();
  int to = lv.idx + (dir > 0 ? 1 : -1);
  NodeView nd;
  if (LoadView(p, k, lv.node, nd) < 0) return -1;
  if (nd.level != 0 || nd.cnt != lv.cnt || to < 0 || to >= lv.cnt) return Fail(kIsamCorrupted);
  lv.idx = to;
  if (found) nd.EntAt(k, to, *found);
  int after = to + (dir > 0 ? 1 : -1);
  *then = after >= 0 && after < lv.cnt ? nd.PtrAt(k, after) : 0;
  return 0;
}

bool PeekInLeaf(const Pair& p, const Key& k, const Path& path, int dir, LeafStep* out) {
  const LastView& lv = lastView;
  if (path.empty()) return false;
  const Level& at = path.back();
  if (lv.epoch != poolEpoch || lv.node != at.node || lv.pair != &p || lv.flags != k.flags ||
      lv.keylen != k.keylen || !p.ws.empty() || lv.level != 0 || lv.cnt != at.cnt)
    return false;
  int to = at.idx + (dir > 0 ? 1 : -1);
  if (to < 0 || to >= at.cnt) return false;
  int ptrAt = k.keylen + (k.dups() ? 2 : 0);
  out->entry = lv.b + 2 + to * lv.esz;
  out->idx = to;
  out->ptr = Get32(out->entry + ptrAt);
  // The slot two entries on: the next one's was asked for by the step
  // before (a quick step costs too little for one step's warning to cover
  // the wait for a block from memory; 15 % less time a step in tone order).
  int after = to + (dir > 0 ? 2 : -2);
  if (after < 0 || after >= at.cnt) after = to + (dir > 0 ? 1 : -1);
  out->then = after >= 0 && after < at.cnt ? Get32(lv.b + 2 + after * lv.esz + ptrAt) : 0;
  return true;
}

int StepForward(Pair& p, const Key& k, Path& path, bool& after, Ent* found) {
  after = false;
  int j = int(path.size()) - 1;
  while (j >= 0 && path[size_t(j)].idx + 1 >= path[size_t(j)].cnt) --j;
  if (j < 0) {
    after = true;
    return 0;
  }
  path.resize(size_t(j) + 1);
  path.back().idx++;
  return Descend(p, k, path, true, found);
}

int StepBack(Pair& p, const Key& k, Path& path, bool& before, Ent* found) {
  before = false;
  int j = int(path.size()) - 1;
  while (j >= 0 && path[size_t(j)].idx <= 0) --j;
  if (j < 0) {
    before = true;
    return 0;
  }
  path.resize(size_t(j) + 1);
  path.back().idx--;
  return Descend(p, k, path, false, found);
}

// Goes down from the root choosing in each node the first entry before which
// the search key sorts (or the last entry). Exact: the search key sorts before
// an equal entry unless the index has duplicates and its duplicate number is
// the greater. Great and Insert: after every equal entry; Insert also raises
// the search key's duplicate number above every equal entry met. With Insert
// the leaf index may be the entry count (the end of the leaf); otherwise a
// key beyond the leaf's last entry moves on to the next entry in key order.
int Search(Pair& p, const Key& k, Ent& sk, Mode mode, int cmplen, Path& path, bool& after, Ent* found) {
  path.clear();
  after = false;
  NodeView nd;
  if (LoadView(p, k, k.root, nd) < 0) return -1;
  if (nd.cnt == 0) {
    path.push_back({k.root, 0, 0});
    after = true;
    return 0;
  }
  uint32_t dup = sk.dup;
  bool overflow = false;
  for (;;) {
    int cnt = nd.cnt;
    auto before = [&](int i) {
      int c = CompareKeys(k, sk.key, nd.KeyAt(i), cmplen);
      if (c != 0) return c < 0;
      if (mode == Mode::Exact) return !(k.dups() && sk.dup > nd.DupAt(k, i));
      // Without duplicates an entry above the leaves is the largest key of
      // its child, or was (its key deleted since): an equal key belongs in
      // that child, never in the next one.
      if (mode == Mode::Insert && !k.dups() && nd.level > 0) return true;
      return false;
    };
    if (mode == Mode::Insert && k.dups()) {
      if (nd.raw) {
        // Equal keys lie together, their duplicate numbers rising: only the
        // last of them counts, found by halving (a node full of one
        // instrument would otherwise cost a comparison per entry).
        int lo2 = 0, hi2 = cnt;  // the first entry whose key sorts after
        while (lo2 < hi2) {
          int mid = (lo2 + hi2) / 2;
          if (CompareKeys(k, sk.key, nd.KeyAt(mid), k.keylen) >= 0) lo2 = mid + 1; else hi2 = mid;
        }
        if (lo2 > 0 && CompareKeys(k, sk.key, nd.KeyAt(lo2 - 1), k.keylen) == 0) {
          uint16_t d = nd.DupAt(k, lo2 - 1);
          if (d >= dup) {
            if (d == 0xFFFF) overflow = true;
            dup = uint32_t(d) + 1;
          }
        }
      } else {
        for (int i = 0; i < cnt; ++i) {
          uint16_t d = nd.DupAt(k, i);
          if (d >= dup && CompareKeys(k, sk.key, nd.KeyAt(i), k.keylen) == 0) {
            if (d == 0xFFFF) overflow = true;
            dup = uint32_t(d) + 1;
          }
        }
      }
    }
    int lo = 0, hi = cnt - 1;
    if (!k.compressed() && cnt >= 4) {
      while (hi - lo >= 3) {
        int mid = (lo + hi) / 2;
        if (before(mid)) hi = mid; else lo = mid + 1;
      }
    }
    int idx = lo;
    while (idx < cnt - 1 && !before(idx)) ++idx;
    path.push_back({nd.num, idx, cnt});
    if (nd.level == 0) {
      if (mode == Mode::Insert) {
        if (overflow) return Fail(kIsamDuplicate);
        sk.dup = uint16_t(dup);
        if (!before(idx)) path.back().idx = cnt;
        return 0;
      }
      if (!before(idx)) return StepForward(p, k, path, after, found);
      if (found) nd.EntAt(k, idx, *found);
      return 0;
    }
    if (path.size() > size_t(kMaxDepth)) return Fail(kIsamCorrupted);
    int level = nd.level;
    uint32_t child = nd.PtrAt(k, idx);
    if (ViewChild(p, k, child, level, nd) < 0) return -1;
  }
}

// ---- where each record's entry lies among the duplicates of its key ----
//
// Equal keys of an index with duplicates are ordered by duplicate number,
// not by record number, so the entry of one record can only be found by
// walking its equals, and a popular instrument has thousands. We keep, per
// index, the duplicate number of every record's entry, learnt once by a
// walk over the whole tree and kept up by this process's insertions and
// removals. A removal searches exactly for key and duplicate number and
// takes the entry only if it is the record's; otherwise (the pair changed
// under us, a damaged tree) it walks the equals as before, so the entry
// removed is always the one the walk would find.
namespace {

constexpr uint32_t kNoDup = 0xFFFFFFFFu;

int InsertEntry(Pair& p, const Key& k, Ent& ne);
int RemoveAt(Pair& p, const Key& k, const Path& path);

struct DupMap {
  dev_t dev = 0;
  ino_t ino = 0;
  uint32_t root = 0;
  uint64_t call = 0;    // the call that last brought it up to date
  uint32_t expect = 0;  // the change counter at which it is the tree's
  uint64_t used = 0;
  std::vector<uint32_t> dupOf;  // by record number
  // A record with a second entry for a moment (a rewrite inserts the new
  // key before it removes the old one): the other entry's duplicate number.
  std::vector<std::pair<uint32_t, uint32_t>> also;
};

constexpr size_t kMaxDupMaps = 8;
std::vector<DupMap> dupMaps;
uint64_t dupMapClock = 0;

uint32_t StartCounter(const Pair& p) { return Get32(p.dictStart + kDCounter); }

DupMap* FindDupMap(const Pair& p, const Key& k) {
  for (DupMap& m : dupMaps)
    if (m.dev == p.dev && m.ino == p.ino && m.root == k.root) return &m;
  return nullptr;
}

// The map is the tree's when it was brought up to date in this call, or in
// an earlier call whose changes (if any) are on disk with nothing after them.
bool Current(const Pair& p, const DupMap& m) { return m.call == p.call || m.expect == StartCounter(p); }

// Records the leaf entries below node n.
int Learn(Pair& p, const Key& k, uint32_t n, int level, int depth, DupMap& m) {
  if (depth > kMaxDepth) return Fail(kIsamCorrupted);
  BNode nd;
  if (depth == 0 ? ReadNode(p, k, n, nd) < 0 : ReadChild(p, k, n, level, nd) < 0) return -1;
  if (nd.level == 0) {
    for (const Ent& e : nd.e) {
      if (e.ptr >= m.dupOf.size()) {
        if (e.ptr > Get32(p.dict + kDLastRec)) continue;  // damage: left to the walk
        m.dupOf.resize(size_t(e.ptr) + 1, kNoDup);
      }
      m.dupOf[e.ptr] = e.dup;
    }
    return 0;
  }
  std::vector<uint32_t> children;
  for (const Ent& e : nd.e) children.push_back(e.ptr);
  for (uint32_t c : children)
    if (Learn(p, k, c, nd.level, depth + 1, m) < 0) return -1;
  return 0;
}

DupMap* UpToDateDupMap(Pair& p, const Key& k) {
  DupMap* m = FindDupMap(p, k);
  if (m && Current(p, *m)) {
    m->used = ++dupMapClock;
    return m;
  }
  if (!m) {
    if (dupMaps.size() < kMaxDupMaps) {
      dupMaps.emplace_back();
      m = &dupMaps.back();
    } else {
      m = &*std::min_element(dupMaps.begin(), dupMaps.end(),
                             [](const DupMap& a, const DupMap& b) { return a.used < b.used; });
    }
  }
  *m = DupMap{};
  m->dupOf.assign(size_t(Get32(p.dict + kDLastRec)) + 1, kNoDup);
  if (Learn(p, k, k.root, 0, 0, *m) < 0) {
    *m = DupMap{};
    return nullptr;  // the walk of the equals will meet the damage and say so
  }
  m->dev = p.dev;
  m->ino = p.ino;
  m->root = k.root;
  m->call = p.call;
  m->expect = StartCounter(p) + (p.ws.empty() ? 0 : 1);
  m->used = ++dupMapClock;
  return m;
}

// After this call inserted an entry of record rec with duplicate number dup.
void NoteInserted(Pair& p, const Key& k, uint32_t rec, uint32_t dup) {
  DupMap* m = k.dups() ? FindDupMap(p, k) : nullptr;
  if (!m || !Current(p, *m)) return;
  if (rec >= m->dupOf.size()) m->dupOf.resize(size_t(rec) + 1, kNoDup);
  if (m->dupOf[rec] != kNoDup) m->also.emplace_back(rec, m->dupOf[rec]);
  m->dupOf[rec] = dup;
  m->call = p.call;
  m->expect = StartCounter(p) + 1;
}

// After this call removed the entry of record rec with duplicate number dup.
void NoteRemoved(Pair& p, const Key& k, uint32_t rec, uint32_t dup) {
  DupMap* m = k.dups() ? FindDupMap(p, k) : nullptr;
  if (!m || !Current(p, *m)) return;
  auto other = std::find_if(m->also.begin(), m->also.end(), [&](const auto& a) { return a.first == rec; });
  if (rec < m->dupOf.size() && m->dupOf[rec] == dup) {
    m->dupOf[rec] = kNoDup;
    if (other != m->also.end()) {
      m->dupOf[rec] = other->second;
      m->also.erase(other);
    }
  } else {
    auto same = std::find(m->also.begin(), m->also.end(), std::make_pair(rec, dup));
    if (same != m->also.end()) m->also.erase(same);
  }
  m->call = p.call;
  m->expect = StartCounter(p) + 1;
}

// The duplicate numbers the map gives for record rec's entries.
std::vector<uint32_t> KnownDups(const DupMap& m, uint32_t rec) {
  std::vector<uint32_t> out;
  if (rec < m.dupOf.size() && m.dupOf[rec] != kNoDup) out.push_back(m.dupOf[rec]);
  for (const auto& a : m.also)
    if (a.first == rec) out.push_back(a.second);
  return out;
}

}  // namespace

int Insert(Pair& p, const Key& k, Ent& ne) {
  int rc = InsertEntry(p, k, ne);
  if (rc == 0) NoteInserted(p, k, ne.ptr, ne.dup);
  return rc;
}

bool leafEditsInPlace = true;

namespace {

// ---- an entry added to or taken from a leaf in its bytes ----
//
// Most changes add an entry to a leaf with room or take one from a leaf that
// keeps others. For an index without compression the entries have one size,
// so such an edit shifts the entries after the place in the node's bytes and
// writes the one entry, without decoding the node into entries and encoding
// it again (a third of an insert's instructions). The bytes written are
// exactly those EncodeNode would write for the edited node: the used count
// without its ignored bit, zeros from the end of the entries to the end of
// the node, the level without its ignored bit. Anything else (compression, a
// split, an emptied leaf, a node that does not look like a leaf) is left to
// the decoding path, which also says what damage it finds.

struct LeafBytes {
  uint8_t b[kBlock];
  int esz = 0;
  int cnt = 0;
};

// Copies leaf n's bytes if it is a well-formed leaf of an index without
// compression; false sends the edit down the decoding path.
bool TakeLeaf(Pair& p, const Key& k, uint32_t n, LeafBytes& lf) {
  if (!leafEditsInPlace || k.compressed() || n == 0) return false;
  const uint8_t* v = ViewBlock(p, 0, n);
  if (!v) return false;  // the decoding path reads it again and reports
  if (v[p.ns - 3] != 0 || (v[p.ns - 2] & 0x7F) != 0) return false;
  int used = Get16(v) & 0x7FFF;
  lf.esz = k.keylen + (k.dups() ? 2 : 0) + 4;
  if (used < 2 || used > p.ns - 3 || (used - 2) % lf.esz != 0) return false;
  lf.cnt = (used - 2) / lf.esz;
  std::memcpy(lf.b, v, size_t(p.ns));
  return true;
}

// Writes the leaf with its new count, as EncodeNode would.
void PutLeaf(Pair& p, uint32_t n, LeafBytes& lf) {
  int used = 2 + lf.cnt * lf.esz;
  Put16(lf.b, uint32_t(used));
  std::memset(lf.b + used, 0, size_t(p.ns - used));  // the level byte too: a leaf's is 0
  WriteBlock(p, 0, n, lf.b);
}

uint8_t* EntryIn(LeafBytes& lf, int i) { return lf.b + 2 + i * lf.esz; }

// The insertion of InsertEntry into a leaf with room. 1: not done here (the
// decoding path does it all again from the leaf's read).
int InsertInLeaf(Pair& p, const Key& k, Ent& ne, const Path& path) {
  LeafBytes lf;
  uint32_t n = path.back().node;
  if (!TakeLeaf(p, k, n, lf)) return 1;
  int pos = path.back().idx;
  if (pos < 0 || pos > lf.cnt || (lf.cnt + 1) * lf.esz > p.ns - 5) return 1;
  // An equal key before the new one, in this leaf or at the end of the previous.
  Ent before;
  bool have = false;
  if (pos > 0) {
    RawEntry(k, EntryIn(lf, pos - 1), before);
    have = true;
  } else if (lf.cnt > 0) {
    Path back = path;
    back.back().idx = 0;
    bool none = false;
    if (StepBack(p, k, back, none, &before) < 0) return -1;
    have = !none;
  }
  if (have && CompareKeys(k, before.key, ne.key, k.keylen) == 0) {
    if (!k.dups() || before.dup == 0xFFFF) return Fail(kIsamDuplicate);
    if (ne.dup <= before.dup) ne.dup = uint16_t(before.dup + 1);
  }
  uint8_t* at = EntryIn(lf, pos);
  std::memmove(at + lf.esz, at, size_t((lf.cnt - pos) * lf.esz));
  std::memcpy(at, ne.key, size_t(k.keylen));
  if (k.dups()) Put16(at + k.keylen, ne.dup);
  Put32(at + k.keylen + (k.dups() ? 2 : 0), ne.ptr);
  ++lf.cnt;
  PutLeaf(p, n, lf);
  return 0;
}

// The removal of RemoveAt from a leaf that keeps other entries; 1 as above.
int RemoveFromLeaf(Pair& p, const Key& k, const Path& path) {
  LeafBytes lf;
  uint32_t n = path.back().node;
  if (!TakeLeaf(p, k, n, lf)) return 1;
  int idx = path.back().idx;
  if (idx < 0 || idx >= lf.cnt || lf.cnt < 2) return 1;
  uint8_t* at = EntryIn(lf, idx);
  std::memmove(at, at + lf.esz, size_t((lf.cnt - idx - 1) * lf.esz));
  --lf.cnt;
  PutLeaf(p, n, lf);
  return 0;
}

int InsertEntry(Pair& p, const Key& k, Ent& ne) {
  Path path;
  bool after = false;
  ne.dup = 0;
  if (Search(p, k, ne, Mode::Insert, k.keylen, path, after, nullptr) < 0) return -1;
  if (int rc = InsertInLeaf(p, k, ne, path); rc <= 0) return rc;
  BNode nd;
  if (ReadNode(p, k, path.back().node, nd) < 0) return -1;
  int pos = path.back().idx;
  // An equal key before the new one, in this leaf or at the end of the previous.
  const Ent* prev = pos > 0 ? &nd.e[size_t(pos - 1)] : nullptr;
  Ent before;
  if (!prev && !nd.e.empty()) {
    Path back = path;
    back.back().idx = 0;
    bool none = false;
    if (StepBack(p, k, back, none, &before) < 0) return -1;
    if (!none) prev = &before;
  }
  if (prev && CompareKeys(k, prev->key, ne.key, k.keylen) == 0) {
    if (!k.dups() || prev->dup == 0xFFFF) return Fail(kIsamDuplicate);
    if (ne.dup <= prev->dup) ne.dup = uint16_t(prev->dup + 1);
  }
  // New largest key of the index: splits keep every old entry together.
  bool append = pos == int(nd.e.size());
  for (size_t j = 0; append && j + 1 < path.size(); ++j) append = path[j].idx == path[j].cnt - 1;

  Ent ent = ne;
  int j = int(path.size()) - 1;
  for (;;) {
    int oldContent = ContentBytes(k, nd.e);
    nd.e.insert(nd.e.begin() + pos, ent);
    if (nd.level > 0 && pos == int(nd.e.size()) - 2) {
      std::memcpy(nd.e.back().key, ent.key, size_t(k.keylen));
    }
    if (ContentBytes(k, nd.e) <= p.ns - 5) return WriteNode(p, k, nd);
    // Split: the first part goes to a new node N.
    uint32_t n = 0;
    if (HandOut(p, kNodeList, &n) < 0) return -1;
    BNode left;
    left.num = n;
    left.level = nd.level;
    int limit = append ? oldContent : (p.ns - 5) / 2;
    std::vector<int> ends;
    EntryEnds(k, nd.e, ends);
    int cnt = int(nd.e.size());
    int s = 0;
    while (s < cnt - 1 && ends[size_t(s)] < limit) ++s;
    if (s > cnt - 2) s = cnt - 2;
    left.e.assign(nd.e.begin(), nd.e.begin() + s + 1);
    nd.e.erase(nd.e.begin(), nd.e.begin() + s + 1);
    Ent sep = left.e.back();
    sep.ptr = n;
    if (WriteNode(p, k, left) < 0) return -1;
    if (j > 0) {
      if (WriteNode(p, k, nd) < 0) return -1;
      --j;
      pos = path[size_t(j)].idx;
      if (ReadNode(p, k, path[size_t(j)].node, nd) < 0) return -1;
      if (pos < 0 || pos >= int(nd.e.size())) return Fail(kIsamCorrupted);
      ent = sep;
      continue;
    }
    // The root keeps its number: its remaining entries move to a node F.
    uint32_t f = 0;
    if (HandOut(p, kNodeList, &f) < 0) return -1;
    BNode right = nd;
    right.num = f;
    if (WriteNode(p, k, right) < 0) return -1;
    if (nd.level + 1 > kMaxDepth) return Fail(kIsamCorrupted);
    BNode root;
    root.num = nd.num;
    root.level = nd.level + 1;
    Ent tail = sep;
    tail.ptr = f;
    root.e = {sep, tail};
    return WriteNode(p, k, root);
  }
}

}  // namespace

void NoteCommitted(Pair& p, uint32_t before) {
  for (DupMap& m : dupMaps) {
    if (m.dev != p.dev || m.ino != p.ino || !(m.call == p.call || m.expect == before)) continue;
    m.call = p.call;
    m.expect = Get32(p.dict + kDCounter);
  }
}

void DupMapsShiftForTest(uint32_t n) {
  for (DupMap& m : dupMaps) {
    for (uint32_t& d : m.dupOf)
      if (d != kNoDup) d = (d + n) & 0xFFFF;
    for (auto& a : m.also) a.second = (a.second + n) & 0xFFFF;
  }
}

int Remove(Pair& p, const Key& k, const uint8_t* key, uint32_t rec) {
  Path path;
  bool after = false;
  Ent sk;
  std::memcpy(sk.key, key, size_t(k.keylen));
  Ent e;
  bool found = false;
  if (k.dups()) {
    DupMap* m = UpToDateDupMap(p, k);
    for (uint32_t dup : m ? KnownDups(*m, rec) : std::vector<uint32_t>{}) {
      sk.dup = uint16_t(dup);
      if (Search(p, k, sk, Mode::Exact, k.keylen, path, after, &e) < 0) return -1;
      found = !after && e.ptr == rec && e.dup == sk.dup && CompareKeys(k, key, e.key, k.keylen) == 0;
      if (found) break;
    }
  }
  if (!found) {
    sk.dup = 0;
    if (Search(p, k, sk, Mode::Exact, k.keylen, path, after, &e) < 0) return -1;
    uint32_t limit = Get32(p.dict + kDLastRec) + 2;
    for (uint32_t steps = 0;; ++steps) {
      if (after || steps > limit || CompareKeys(k, key, e.key, k.keylen) != 0)
        return Fail(kIsamNoRecord);
      if (e.ptr == rec) break;
      if (StepForward(p, k, path, after, &e) < 0) return -1;
    }
  }
  int rc = RemoveAt(p, k, path);
  if (rc == 0) NoteRemoved(p, k, rec, e.dup);
  return rc;
}

namespace {

// Takes the entry at the end of path out of its leaf, and every node it
// empties out of its parent.
int RemoveAt(Pair& p, const Key& k, const Path& path) {
  if (!path.empty())
    if (int rc = RemoveFromLeaf(p, k, path); rc <= 0) return rc;
  for (int j = int(path.size()) - 1; j >= 0; --j) {
    BNode nd;
    if (ReadNode(p, k, path[size_t(j)].node, nd) < 0) return -1;
    int idx = path[size_t(j)].idx;
    if (idx < 0 || idx >= int(nd.e.size())) return Fail(kIsamCorrupted);
    nd.e.erase(nd.e.begin() + idx);
    if (!nd.e.empty()) return WriteNode(p, k, nd);
    if (j == 0) {
      nd.level = 0;
      return WriteNode(p, k, nd);
    }
    if (GiveBack(p, kNodeList, nd.num) < 0) return -1;
  }
  return 0;
}

}  // namespace

}  // namespace isam_detail
