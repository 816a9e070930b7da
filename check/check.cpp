/*
 * Reads a pair of index and data images with a parser of its own and lists every rule of the
 * layout it finds broken, with no repair. RunIsamcheck picks the files, loads them whole, lets
 * ApplyLog change the copies in memory as a pending log would, then hands them to CheckImages or
 * DumpImages and lastly CheckSums. Inside, one Checker goes through the dictionary, the key
 * descriptions, the trees, the two free lists and the data slots in that order, because each step
 * relies on values and node claims left by the earlier ones. Log and checksum code stand apart
 * from Checker and share only the byte readers and the CheckResult. Nothing is written to disk.
 */
#include "check/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <tuple>
#include <unordered_map>

namespace isamcheck {
namespace {

// Layout facts of the pair.
constexpr size_t kDictionarySize = 54;
// Also the size of a data-block image in the log and of the checksum file's header, so record
// checksums start at this offset there.
constexpr size_t kDataBlock = 512;
// Stands in the byte right after a record's bytes, which is why a slot is one byte longer than the
// record.
constexpr uint8_t kStoredFlag = 0x0A;
constexpr size_t kMaxKeyLength = 120;
constexpr unsigned kMaxParts = 8;
constexpr uint32_t kMaxRecordLength = 32511;
// DumpImages splits records of exactly this length into fields of 18, 61 and 11 bytes; records of
// another length come out as plain hex.
constexpr size_t kPatchRecordLength = 90;

// A damaged pair can make thousands of lines; past this many the rest are
// only counted.
constexpr size_t kMaxListedProblems = 2000;
// Files larger than this are not loaded (a patch file is a few kilobytes).
constexpr off_t kMaxFileSize = off_t(1) << 30;

// Numbers in the pair, the log and the checksum file are stored most significant byte first.
// Neither reader checks bounds, so the caller must know that 2 or 4 bytes are there.
uint16_t Get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  // Each byte is widened before its shift; a leading byte of 0x80 or more shifted by 24 as a plain
  // int would not fit the sign bit.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

std::string Hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFF);
  return buf;
}

struct Part {
  uint16_t length = 0;  // bit 15 (duplicates) cleared
  uint16_t start = 0;
  uint8_t type = 0;
};

// One index as its key description gives it.
struct Index {
  unsigned number = 0;  // counted from 1 in description order
  uint32_t root = 0;
  uint8_t flagsByte = 0;  // key flags shifted right by one
  bool dups = false;
  std::vector<Part> parts;
  size_t keyLength = 0;
  // Set only when the parts are sound and the root could be claimed. RecordKey and Compare do no
  // bounds checks of their own and rely on this.
  bool usable = false;  // the description is sound enough to walk the tree
  bool DupCompress() const { return flagsByte & 0x01; }    // key flag 2
  bool LeadCompress() const { return flagsByte & 0x02; }   // key flag 4
  bool TrailCompress() const { return flagsByte & 0x04; }  // key flag 8
  bool Compressed() const { return (flagsByte & 0x07) != 0; }
  // Key, then the 2-byte duplicate number if the index allows duplicates, then the 4-byte pointer.
  // A 10-byte key with duplicates gives 10 + 2 + 4 = 16. It holds for uncompressed entries only.
  size_t FixedEntrySize() const { return keyLength + (dups ? 2 : 0) + 4; }
};

// A decoded entry. The key is always expanded to the index's full key length, whatever compression
// left out, so entries compare part by part at fixed offsets. The pointer is a record number in a
// leaf and a child node number above it; dup stays 0 in an index without duplicates.
struct Entry {
  Bytes key;
  uint16_t dup = 0;
  uint32_t pointer = 0;
};

// Which structure a node number belongs to.
enum class Kind : uint8_t {
  kNone,
  kDictionary,
  kKeyDescription,
  kTree,
  kNodeFree,
  kRecordFree,
  kAudit
};

// What a node has been claimed for. The index number tells one tree from another; the other kinds
// leave it 0, so a second claim by the same structure compares equal and is reported as "reached
// twice".
struct Owner {
  Kind kind = Kind::kNone;
  unsigned index = 0;  // for kTree
};

std::string OwnerName(const Owner& o) {
  switch (o.kind) {
    case Kind::kDictionary:
      return "the dictionary";
    case Kind::kKeyDescription:
      return "the key-description chain";
    case Kind::kTree:
      return "index " + std::to_string(o.index);
    case Kind::kNodeFree:
      return "the node free list";
    case Kind::kRecordFree:
      return "the record free list";
    case Kind::kAudit:
      return "the audit trail";
    case Kind::kNone:
      break;
  }
  return "nothing";
}

// Compares instead of subtracting, since a difference of two 64-bit values could overflow.
int CompareSigned(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int CompareReal(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Compares one key part; integers and reals are stored most significant byte
// first. A part whose length does not fit its type compares as bytes.
int ComparePart(const uint8_t* a, const uint8_t* b, size_t length, uint8_t type) {
  int r;
  // Bit 7 of the type marks a descending part and is set aside here; the low seven bits choose how
  // the bytes are read. Lengths are tested along with the type so that a damaged description never
  // makes a 4- or 8-byte read out of a shorter part.
  unsigned base = type & 0x7F;
  if (base == 1 && length == 2) {
    r = CompareSigned(int16_t(Get16(a)), int16_t(Get16(b)));
  } else if (base == 2 && length == 4) {
    r = CompareSigned(int32_t(Get32(a)), int32_t(Get32(b)));
  } else if (base == 3 && length == 8) {
    // The bytes are assembled into an integer first and then copied into the double, which gives
    // the right value whatever the byte order of the machine.
    uint64_t ua = (uint64_t(Get32(a)) << 32) | Get32(a + 4);
    uint64_t ub = (uint64_t(Get32(b)) << 32) | Get32(b + 4);
    double da, db;
    std::memcpy(&da, &ua, 8);
    std::memcpy(&db, &ub, 8);
    r = CompareReal(da, db);
  } else if (base == 4 && length == 4) {
    uint32_t ua = Get32(a), ub = Get32(b);
    float fa, fb;
    std::memcpy(&fa, &ua, 4);
    std::memcpy(&fb, &ub, 4);
    r = CompareReal(fa, fb);
  } else {
    int m = length == 0 ? 0 : std::memcmp(a, b, length);
    r = m < 0 ? -1 : (m > 0 ? 1 : 0);
  }
  // For type 0x81 and length 2, the bytes FF FF and 00 01 read as -1 and 1, r is -1, and the
  // descending bit turns it into 1, so -1 sorts after 1.
  return (type & 0x80) ? -r : r;
}

class Checker {
 public:
  // Base name and images are kept as references, not copied, so all three must outlive the object.
  Checker(const std::string& base, const Bytes& idx, const Bytes& dat)
      : base_(base), idx_(idx), dat_(dat) {}

  CheckResult Run(std::vector<uint32_t>* primaryOrder);
  // After Run(): the record length when the dictionary gives a usable one,
  // else 0.
  uint32_t UsableRecordLength() const { return recordsUsable_ ? recordLength_ : 0; }

 private:
  // Reporting.
  void Report(const char* file, const std::string& where, const std::string& what);
  void IdxProblem(const std::string& where, const std::string& what) {
    Report(".idx", where, what);
  }
  void DatProblem(const std::string& where, const std::string& what) {
    Report(".dat", where, what);
  }
  static std::string NodeWhere(uint32_t n) { return "node " + std::to_string(n); }

  // Nodes.
  const uint8_t* Node(uint32_t n) const;
  bool CheckNodeRef(uint32_t n, const std::string& where, const std::string& what);
  bool Claim(uint32_t n, Owner owner);
  // Checks the used count and tail of a node; returns the used count to parse up to.
  size_t CheckUsed(uint32_t n, const uint8_t* p, size_t minimum, size_t maximum, bool zeroTail);
  void CheckMarks(uint32_t n, const uint8_t* p, uint8_t kind, uint8_t second, const char* what);

  // Records.
  const uint8_t* Slot(uint32_t r) const;
  bool Stored(uint32_t r) const;
  Bytes RecordKey(const Index& ix, const uint8_t* record) const;

  int Compare(const Index& ix, const Entry& a, const Entry& b) const;

  bool CheckDictionary();
  void CheckKeyDescriptions();
  void ParseKeyDescription(uint32_t n, size_t offset, const uint8_t* e, size_t length);
  void WalkTree(Index& ix);
  void WalkNode(Index& ix, uint32_t n, int parentLevel, const Entry* lo, const Entry* hi);
  bool DecodeEntries(const Index& ix, uint32_t n, const uint8_t* p, size_t used,
                     std::vector<Entry>& out);
  template <typename OnNumber>
  void WalkFreeList(uint32_t head, Kind kind, uint8_t mark, const char* what, OnNumber onNumber);
  void CheckNodeFreeList();
  void CheckRecordFreeList();
  void CheckLeaks();
  void CheckData();

  // References to the caller's objects; the images must not be resized while a check runs, since
  // Node and Slot hand out pointers into them.
  const std::string& base_;
  const Bytes& idx_;
  const Bytes& dat_;
  CheckResult result_;

  // Dictionary values.
  size_t nodeSize_ = 512;
  uint32_t recordLength_ = 0;
  bool recordsUsable_ = false;
  uint32_t slotSize_ = 0;
  uint16_t dictIndexes_ = 0;
  uint8_t compressMask_ = 0;
  uint32_t firstKeyDescription_ = 0;
  uint32_t recordFreeHead_ = 0;
  uint32_t nodeFreeHead_ = 0;
  uint32_t lastRecord_ = 0;
  uint32_t lastNode_ = 0;
  uint32_t audit_ = 0;

  uint32_t fileNodes_ = 0;     // whole nodes in the index file
  uint32_t checkedNodes_ = 0;  // min(last node number, whole nodes in the file)
  uint32_t slotsInFile_ = 0;   // whole slots in the data file, up to the last record number
  std::vector<Owner> owners_;  // by node number, 0..checkedNodes_
  std::vector<Index> indexes_;
  // Sized once for slots 0 to slotsInFile_, with 0 unused, and cleared for each tree, so a count
  // refers to one index only.
  std::vector<uint16_t> indexedCount_;      // by record number, for the index being walked
  std::set<uint32_t> freeRecords_;          // numbers on the record free list
  std::optional<Entry> previousLeaf_;       // last leaf entry seen in the tree being walked
  std::vector<uint32_t>* order_ = nullptr;  // leaf pointers of index 1 in key order
};

// Every finding goes through here. Once the list is full only the counter grows, so the number of
// problems stays right while memory and output stay bounded.
void Checker::Report(const char* file, const std::string& where, const std::string& what) {
  if (result_.problems.size() >= kMaxListedProblems) {
    ++result_.unlistedProblems;
    return;
  }
  std::string line = base_ + file + ": ";
  if (!where.empty()) line += where + ": ";
  line += what;
  result_.problems.push_back(std::move(line));
}

// Nodes are numbered from 1 and node 1 is the dictionary at offset 0, so with 512-byte nodes node
// 3 starts at 1024. Gives null outside the whole nodes of the file; callers that have passed
// CheckNodeRef use the pointer without testing it.
const uint8_t* Checker::Node(uint32_t n) const {
  if (n < 1 || n > fileNodes_) return nullptr;
  return idx_.data() + size_t(n - 1) * nodeSize_;
}

// The gate before any node number read from the file is used. Node 1 is refused because only the
// dictionary lives there. A true result means n is within both lastNode_ and fileNodes_, hence
// within checkedNodes_, so owners_[n] and Node(n) are both valid.
bool Checker::CheckNodeRef(uint32_t n, const std::string& where, const std::string& what) {
  if (n < 2 || n > lastNode_) {
    IdxProblem(where, what + " " + std::to_string(n) + " out of range (2 to " +
                          std::to_string(lastNode_) + ")");
    return false;
  }
  if (n > fileNodes_) {
    IdxProblem(where, what + " " + std::to_string(n) + " lies beyond the end of the file");
    return false;
  }
  return true;
}

// Records the one structure that may use a node; n must have passed CheckNodeRef, as owners_ is
// indexed without a check. The first claimant keeps the node. On false the caller must not follow
// the node, which is what ends cycles and keeps shared subtrees from being walked twice.
bool Checker::Claim(uint32_t n, Owner owner) {
  Owner& slot = owners_[n];
  if (slot.kind != Kind::kNone) {
    if (slot.kind == owner.kind && slot.index == owner.index) {
      IdxProblem(NodeWhere(n), "reached twice in " + OwnerName(owner));
    } else {
      IdxProblem(NodeWhere(n),
                 "used twice (in " + OwnerName(slot) + " and in " + OwnerName(owner) + ")");
    }
    return false;
  }
  slot = owner;
  return true;
}

size_t Checker::CheckUsed(uint32_t n, const uint8_t* p, size_t minimum, size_t maximum,
                          bool zeroTail) {
  uint16_t raw = Get16(p);
  // The count covers the content from the node's first byte, its own two bytes included, so an
  // empty tree node has 2.
  size_t used = raw & 0x7FFF;
  if (raw & 0x8000) IdxProblem(NodeWhere(n), "used count has bit 15 set");
  if (used < minimum || used > maximum) {
    IdxProblem(NodeWhere(n), "used count " + std::to_string(used) + " out of bounds (" +
                                 std::to_string(minimum) + " to " + std::to_string(maximum) + ")");
    // Clamping lets parsing go on after a bad count without reading outside the node. In a
    // 512-byte tree node with bounds 2 to 509, a count of 600 is reported and then treated as 509.
    used = std::clamp(used, minimum, maximum);
  }
  if (zeroTail) {
    // Stops short of the last three bytes, which hold the two marks and a final zero. One report
    // per node is enough, so the loop ends at the first nonzero byte.
    for (size_t i = used; i < nodeSize_ - 3; ++i) {
      if (p[i] != 0) {
        IdxProblem(NodeWhere(n), "nonzero byte after the content at offset " + std::to_string(i));
        break;
      }
    }
  }
  if (p[nodeSize_ - 1] != 0) IdxProblem(NodeWhere(n), "last byte is not zero");
  return used;
}

void Checker::CheckMarks(uint32_t n, const uint8_t* p, uint8_t kind, uint8_t second,
                         const char* what) {
  // With 512-byte nodes these are bytes 509 and 510. Bit 7 of the second mark is left out of the
  // match and reported by itself only when the marks otherwise fit, so one bad node does not give
  // two lines here.
  uint8_t k = p[nodeSize_ - 3], s = p[nodeSize_ - 2];
  if (k != kind || (s & 0x7F) != second) {
    IdxProblem(NodeWhere(n), std::string("wrong marks for ") + what + " (" + Hex2(k) + " " +
                                 Hex2(s) + ", expected " + Hex2(kind) + " " + Hex2(second) + ")");
  } else if (s & 0x80) {
    IdxProblem(NodeWhere(n), "mark byte has bit 7 set");
  }
}

// Records are numbered from 1. When the record length is unusable slotsInFile_ stays 0, so this
// gives null for every number and the record checks drop out without tests of their own.
const uint8_t* Checker::Slot(uint32_t r) const {
  if (r < 1 || r > slotsInFile_) return nullptr;
  return dat_.data() + size_t(r - 1) * slotSize_;
}

// A number whose slot is not in the file counts as not stored, so callers may ask about any
// number.
bool Checker::Stored(uint32_t r) const {
  const uint8_t* s = Slot(r);
  return s != nullptr && s[recordLength_] == kStoredFlag;
}

// Builds the key an index should hold for a record by joining its parts in order. It reads at the
// offsets of the description unchecked; ParseKeyDescription has to have found every part inside
// the record.
Bytes Checker::RecordKey(const Index& ix, const uint8_t* record) const {
  Bytes key;
  key.reserve(ix.keyLength);
  for (const Part& part : ix.parts)
    key.insert(key.end(), record + part.start, record + part.start + part.length);
  return key;
}

// The first part that differs decides; if all are equal the duplicate number does, so in an index
// with duplicates two entries tie only when the number repeats as well. Both keys must have the
// full key length, which DecodeEntries ensures.
int Checker::Compare(const Index& ix, const Entry& a, const Entry& b) const {
  size_t offset = 0;
  for (const Part& part : ix.parts) {
    int r = ComparePart(a.key.data() + offset, b.key.data() + offset, part.length, part.type);
    if (r != 0) return r;
    offset += part.length;
  }
  if (ix.dups) return CompareSigned(a.dup, b.dup);
  return 0;
}

// Returns false only when there are too few bytes to read the fields. Any other fault is reported
// and the check goes on with the value or a fallback, so that one bad byte does not hide the rest
// of the damage.
bool Checker::CheckDictionary() {
  if (idx_.size() < kDictionarySize) {
    IdxProblem("", "file of " + std::to_string(idx_.size()) +
                       " bytes is too short to hold the dictionary");
    return false;
  }
  const uint8_t* d = idx_.data();
  const std::string where = "dictionary";
  if (d[0] != 0xFE || d[1] != 0x53) {
    IdxProblem(where,
               "bad validation bytes " + Hex2(d[0]) + " " + Hex2(d[1]) + " (expected 0xFE 0x53)");
  }
  static const uint8_t kConstants[4] = {2, 2, 4, 4};
  for (int i = 0; i < 4; ++i) {
    if (d[2 + i] != kConstants[i]) {
      IdxProblem(where, "byte " + std::to_string(2 + i) + " is " + std::to_string(d[2 + i]) +
                            ", expected " + std::to_string(kConstants[i]));
    }
  }
  // The file stores the node size less one: 511 means 512. A value out of range leaves nodeSize_
  // at its default of 512, so later offsets still have a sane base.
  uint16_t sizeLess1 = Get16(d + 6);
  if (sizeLess1 < 127 || sizeLess1 > 511) {
    IdxProblem(where, "node size " + std::to_string(sizeLess1 + 1) + " out of range (128 to 512)");
  } else {
    nodeSize_ = size_t(sizeLess1) + 1;
  }
  dictIndexes_ = Get16(d + 8);
  compressMask_ = d[10];
  if (d[11] != 2) IdxProblem(where, "format number " + std::to_string(d[11]) + ", expected 2");
  recordLength_ = Get16(d + 13);
  firstKeyDescription_ = Get32(d + 15);
  recordFreeHead_ = Get32(d + 25);
  nodeFreeHead_ = Get32(d + 29);
  lastRecord_ = Get32(d + 33);
  lastNode_ = Get32(d + 37);
  audit_ = Get32(d + 49);
  for (size_t i : {size_t(12), size_t(19), size_t(20), size_t(21), size_t(22), size_t(23),
                   size_t(24), size_t(53)}) {
    if (d[i] != 0) {
      IdxProblem(where, "reserved byte " + std::to_string(i) + " is not zero");
      break;
    }
  }

  // A partial node at the end is not counted, so a node within fileNodes_ always has all its
  // bytes.
  fileNodes_ = uint32_t(std::min<size_t>(idx_.size() / nodeSize_, UINT32_MAX));
  if (idx_.size() % nodeSize_ != 0) {
    IdxProblem("", "length " + std::to_string(idx_.size()) + " is not a whole number of " +
                       std::to_string(nodeSize_) + "-byte nodes");
  }
  if (lastNode_ < 2) {
    IdxProblem(where, "last node number " + std::to_string(lastNode_) + " is below 2");
  } else if (lastNode_ > fileNodes_) {
    IdxProblem(where, "last node number " + std::to_string(lastNode_) + " but the file holds " +
                          std::to_string(fileNodes_) + " whole nodes");
  }
  // The smaller of what the dictionary promises and what the file holds. With 10 as the last node
  // number and 8 nodes in the file, 8 are followed and checked for leaks. One more owner is
  // allotted so that the node number serves as the subscript.
  checkedNodes_ = std::min(lastNode_, fileNodes_);
  owners_.assign(size_t(checkedNodes_) + 1, Owner{});
  if (checkedNodes_ >= 1) owners_[1] = Owner{Kind::kDictionary, 0};
  result_.nodes = checkedNodes_;

  recordsUsable_ = true;
  if (recordLength_ < 1 || recordLength_ > kMaxRecordLength) {
    IdxProblem(where, "record length " + std::to_string(recordLength_) + " out of range (1 to " +
                          std::to_string(kMaxRecordLength) + ")");
    recordsUsable_ = false;
  }
  // One byte more than the record, for the stored flag.
  slotSize_ = recordLength_ + 1;
  if (dat_.size() % kDataBlock != 0) {
    DatProblem(
        "", "length " + std::to_string(dat_.size()) + " is not a whole number of 512-byte blocks");
  }
  if (recordsUsable_) {
    // With records of 90 bytes a slot takes 91, so a data file of 1024 bytes holds 11 whole slots
    // and leaves 23 bytes over. A last record number of 12 would be reported and slotsInFile_ set
    // to 11.
    uint64_t slots = dat_.size() / slotSize_;
    if (lastRecord_ > slots) {
      DatProblem("", "last record number " + std::to_string(lastRecord_) + " but the file holds " +
                         std::to_string(slots) + " whole slots");
    }
    slotsInFile_ = uint32_t(std::min<uint64_t>(lastRecord_, slots));
  }
  indexedCount_.assign(size_t(slotsInFile_) + 1, 0);

  if (audit_ != 0) {
    // Bit 31 says that an audit trail is there and the rest is its node: 0x80000005 names node 5.
    // The node is only claimed, so that CheckLeaks does not list it; its content is not read.
    uint32_t n = audit_ & 0x7FFFFFFF;
    if (!(audit_ & 0x80000000u)) {
      IdxProblem(where, "audit-trail field " + std::to_string(audit_) + " lacks bit 31");
    } else if (CheckNodeRef(n, where, "audit-trail node")) {
      Claim(n, Owner{Kind::kAudit, 0});
    }
  }
  return true;
}

// Follows the chain of description nodes and appends to indexes_ in file order, which is what
// numbers the indexes. In each node bytes 0-1 are the used count, 2-5 the next node (0 ends the
// chain), and the descriptions start at 6.
void Checker::CheckKeyDescriptions() {
  const std::string where = "dictionary";
  uint32_t n = firstKeyDescription_;
  if (n == 0) IdxProblem(where, "no key-description node");
  std::string from = where;
  // Every node is claimed once, so a cycle ends the walk.
  while (n != 0) {
    if (!CheckNodeRef(n, from, "key-description node")) break;
    if (!Claim(n, Owner{Kind::kKeyDescription, 0})) break;
    const uint8_t* p = Node(n);
    CheckMarks(n, p, 0xFF, 0x7E, "a key-description node");
    size_t used = CheckUsed(n, p, 6, nodeSize_ - 4, true);
    size_t offset = 6;
    while (offset < used) {
      if (used - offset < 2) {
        IdxProblem(NodeWhere(n), "key description at offset " + std::to_string(offset) +
                                     " runs past the used count");
        break;
      }
      size_t length = Get16(p + offset);
      // A description is 7 bytes plus 5 for each part, so 12 and 17 are valid for one and two
      // parts. The least length of 7 also guarantees that offset moves on; a length of 0 would
      // loop for ever. After a bad length the start of the next description is unknown, so the
      // rest of this node is given up and the chain goes on.
      if (length < 7 || (length - 7) % 5 != 0 || length > used - offset) {
        IdxProblem(NodeWhere(n), "key description at offset " + std::to_string(offset) +
                                     " has bad length " + std::to_string(length));
        break;
      }
      ParseKeyDescription(n, offset, p + offset, length);
      offset += length;
    }
    from = NodeWhere(n);
    n = Get32(p + 2);
  }
  result_.indexes = uint32_t(indexes_.size());
  if (indexes_.size() != dictIndexes_) {
    IdxProblem(where, "number of indexes " + std::to_string(dictIndexes_) + " but " +
                          std::to_string(indexes_.size()) + " key descriptions found");
  }
}

// Adds the index to indexes_ even when its description is unsound, so that later indexes keep
// their numbers and the count can be compared with the dictionary's. Only `usable` decides whether
// its tree is walked.
void Checker::ParseKeyDescription(uint32_t n, size_t offset, const uint8_t* e, size_t length) {
  Index ix;
  ix.number = unsigned(indexes_.size() + 1);
  const std::string where = NodeWhere(n) + ": key description " + std::to_string(ix.number) +
                            " at offset " + std::to_string(offset);
  ix.root = Get32(e + 2);
  ix.flagsByte = e[6];
  size_t nparts = (length - 7) / 5;
  bool sound = true;
  if (nparts < 1 || nparts > kMaxParts) {
    IdxProblem(where, std::to_string(nparts) + " key parts (1 to 8 allowed)");
    sound = false;
  }
  // Keeps the flags that the mask does not grant: 0x06 under a mask of 0x02 leaves 0x04 and is
  // reported. The tree stays usable, since the entries can still be decoded by the flags of the
  // index.
  if (ix.flagsByte & ~compressMask_ & 0xFF) {
    IdxProblem(where, "key flags " + Hex2(ix.flagsByte) + " not allowed by the dictionary mask " +
                          Hex2(compressMask_));
  }
  for (size_t i = 0; i < nparts && i < kMaxParts; ++i) {
    const uint8_t* q = e + 7 + 5 * i;
    uint16_t rawLength = Get16(q);
    // Bit 15 of the length is not part of the length. On the first part it says that the whole
    // index allows duplicates; on a later part it is a fault.
    Part part{uint16_t(rawLength & 0x7FFF), Get16(q + 2), q[4]};
    if (rawLength & 0x8000) {
      if (i == 0) {
        ix.dups = true;
      } else {
        IdxProblem(where, "part " + std::to_string(i + 1) + " has the duplicates bit set");
      }
    }
    if (part.length == 0) {
      IdxProblem(where, "part " + std::to_string(i + 1) + " has length 0");
      sound = false;
    }
    // Added in 32 bits, so two large 16-bit values cannot wrap to a small sum. In a record of 90
    // bytes, start 85 with length 10 ends at 95 and fails. The walk must then be prevented,
    // because RecordKey would read past the record.
    if (uint32_t(part.start) + part.length > recordLength_) {
      IdxProblem(where, "part " + std::to_string(i + 1) + " (start " + std::to_string(part.start) +
                            ", length " + std::to_string(part.length) +
                            ") lies outside the record of " + std::to_string(recordLength_) +
                            " bytes");
      sound = false;
    }
    unsigned type = part.type & 0x7F;
    static const unsigned kTypeLength[5] = {0, 2, 4, 8, 4};
    // An unknown type or a length that does not fit it is reported without making the index
    // unsound: ComparePart falls back to comparing bytes.
    if (type > 4) {
      IdxProblem(where, "part " + std::to_string(i + 1) + " has unknown type " + Hex2(part.type));
    } else if (type != 0 && part.length != kTypeLength[type]) {
      IdxProblem(where, "part " + std::to_string(i + 1) + " of type " + std::to_string(type) +
                            " has length " + std::to_string(part.length));
    }
    ix.keyLength += part.length;
    ix.parts.push_back(part);
  }
  if (ix.keyLength > kMaxKeyLength) {
    IdxProblem(where, "key length " + std::to_string(ix.keyLength) + " above 120");
    sound = false;
  }
  for (const Index& other : indexes_) {
    bool same = other.parts.size() == ix.parts.size();
    for (size_t i = 0; same && i < ix.parts.size(); ++i) {
      same = other.parts[i].start == ix.parts[i].start &&
             other.parts[i].length == ix.parts[i].length && other.parts[i].type == ix.parts[i].type;
    }
    if (same) IdxProblem(where, "same parts as index " + std::to_string(other.number));
  }
  if (indexes_.empty() && ix.dups) IdxProblem(where, "the first index allows duplicates");
  // The root is claimed even for an unsound description. If two indexes name the same root, the
  // second claim fails and the second index is not walked.
  if (CheckNodeRef(ix.root, where, "root node")) {
    if (Claim(ix.root, Owner{Kind::kTree, ix.number})) {
      ix.usable = sound;
    }
  }
  indexes_.push_back(std::move(ix));
}

bool Checker::DecodeEntries(const Index& ix, uint32_t n, const uint8_t* p, size_t used,
                            std::vector<Entry>& out) {
  // Decodes one node's entries in order into `out`, which must start empty, as entry numbers and
  // the reference to the previous key come from it. On false the entries decoded so far stay in
  // `out`; WalkNode goes on to check those.
  const size_t dupBytes = ix.dups ? 2 : 0;
  if (!ix.Compressed()) {
    size_t size = ix.FixedEntrySize();
    // The used count includes its own 2 bytes. With 10-byte entries and a used count of 50, the 48
    // bytes of content give four entries, and the 8 bytes left over are reported.
    size_t content = used - 2;
    bool whole = content % size == 0;
    if (!whole) {
      IdxProblem(NodeWhere(n), "content of " + std::to_string(content) +
                                   " bytes is not a whole number of " + std::to_string(size) +
                                   "-byte entries");
    }
    for (size_t off = 2; off + size <= used; off += size) {
      Entry e;
      e.key.assign(p + off, p + off + ix.keyLength);
      if (ix.dups) e.dup = Get16(p + off + ix.keyLength);
      e.pointer = Get32(p + off + ix.keyLength + dupBytes);
      out.push_back(std::move(e));
    }
    return whole;
  }
  // Compressed entries: leading bytes shared with the previous key and
  // trailing blanks are left out, and a key equal to the previous one may be
  // left out entirely when the previous pointer's bit 31 says so.
  size_t off = 2;
  bool previousMarked = false;
  while (off < used) {
    const std::string where = NodeWhere(n);
    const std::string entryName = "entry " + std::to_string(out.size() + 1);
    Entry e;
    if (ix.DupCompress() && previousMarked) {
      // The whole key was left out, with no length bytes either; only the duplicate number and
      // pointer follow. previousMarked can be true only after an entry was added, so back()
      // exists.
      e.key = out.back().key;
    } else {
      size_t lead = 0, trail = 0;
      if (ix.LeadCompress()) {
        lead = p[off++];  // off < used: the loop condition
        if (out.empty() && lead != 0) {
          IdxProblem(where, entryName + " shares " + std::to_string(lead) +
                                " leading bytes but is the first of its node");
          return false;
        }
      }
      if (ix.TrailCompress()) {
        if (off >= used) {
          IdxProblem(where, entryName + " runs past the used count");
          return false;
        }
        trail = p[off++];
      }
      // Must come before the subtraction below, which would wrap. It also keeps lead within the
      // previous key, which has the full key length.
      if (lead + trail > ix.keyLength) {
        IdxProblem(where, entryName + " leaves out " + std::to_string(lead + trail) +
                              " bytes of a " + std::to_string(ix.keyLength) + "-byte key");
        return false;
      }
      // For a 10-byte key after "SMITH" and five blanks, lead 4 and trail 5 leave 10 - 4 - 5 = 1
      // stored byte. If that is "T", the key becomes "SMIT" + "T" + five blanks.
      size_t stored = ix.keyLength - lead - trail;
      if (used - off < stored) {
        IdxProblem(where, entryName + " runs past the used count");
        return false;
      }
      // A first entry with a nonzero lead was turned away above, so there is a previous entry to
      // copy from.
      if (lead > 0) e.key.assign(out.back().key.begin(), out.back().key.begin() + lead);
      e.key.insert(e.key.end(), p + off, p + off + stored);
      e.key.insert(e.key.end(), trail, uint8_t(' '));
      off += stored;
    }
    if (used - off < dupBytes + 4) {
      IdxProblem(where, entryName + " runs past the used count");
      return false;
    }
    if (ix.dups) e.dup = Get16(p + off);
    off += dupBytes;
    e.pointer = Get32(p + off);
    off += 4;
    previousMarked = false;
    if (ix.DupCompress()) {
      // Under this compression bit 31 of the pointer is the mark for the next entry. It is taken
      // off so that the pointer is a plain record or node number in the range checks.
      previousMarked = (e.pointer & 0x80000000u) != 0;
      e.pointer &= 0x7FFFFFFF;
    }
    out.push_back(std::move(e));
  }
  if (previousMarked) {
    IdxProblem(NodeWhere(n), "last entry is marked as followed by an equal key");
  }
  return true;
}

// Walks one usable index and then looks for stored records it does not hold. The per-tree state
// must be cleared first, or the last leaf entry and the counts of the previous index would give
// false reports.
void Checker::WalkTree(Index& ix) {
  previousLeaf_.reset();
  std::fill(indexedCount_.begin(), indexedCount_.end(), 0);
  const uint8_t* p = Node(ix.root);
  int rootLevel = p[nodeSize_ - 2] & 0x7F;
  // The height is stored nowhere else, so the root's own level is believed and passed as if its
  // parent stood one above; every node below is then measured against it.
  WalkNode(ix, ix.root, rootLevel + 1, nullptr, nullptr);
  const std::string where = "index " + std::to_string(ix.number);
  for (uint32_t r = 1; r <= slotsInFile_; ++r) {
    if (Stored(r) && indexedCount_[r] == 0) {
      IdxProblem(where, "record " + std::to_string(r) + " is not in the index");
    }
  }
}

// Walks the subtree at node n, whose parent is at parentLevel (the root's
// "parent" is one level above it). Entries must sort after lo and not after
// hi (either may be absent).
void Checker::WalkNode(Index& ix, uint32_t n, int parentLevel, const Entry* lo, const Entry* hi) {
  // Visits the entries from left to right and recurses into the children, so leaves are met in key
  // order. n must already be claimed. Levels must fall on each step, which bounds the recursion by
  // the 7-bit level.
  const bool isRoot = n == ix.root;
  const std::string where = NodeWhere(n);
  const uint8_t* p = Node(n);
  if (p[nodeSize_ - 3] != 0x00) {
    IdxProblem(where, "not marked as a B-tree node (byte " + std::to_string(nodeSize_ - 3) +
                          " is " + Hex2(p[nodeSize_ - 3]) + ")");
  }
  if (p[nodeSize_ - 2] & 0x80) IdxProblem(where, "level byte has bit 7 set");
  int level = p[nodeSize_ - 2] & 0x7F;
  if (level != parentLevel - 1) {
    IdxProblem(where,
               "level " + std::to_string(level) + ", expected " + std::to_string(parentLevel - 1));
    // Interpreting the node by its own level keeps levels falling, so the
    // walk ends; a node not below its parent cannot be walked.
    if (level >= parentLevel) return;
  }
  size_t used = CheckUsed(n, p, 2, nodeSize_ - 3, true);
  std::vector<Entry> entries;
  // The result is not needed: faults are reported inside, and the entries decoded before a fault
  // are still worth checking.
  DecodeEntries(ix, n, p, used, entries);
  // Only a root at level 0 may be empty, which is how an index without records looks.
  if (entries.empty()) {
    if (!isRoot) {
      IdxProblem(where, "empty node in the tree");
    } else if (level != 0) {
      IdxProblem(where, "empty root at level " + std::to_string(level));
    }
    return;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const std::string entryName = "entry " + std::to_string(i + 1);
    const bool last = i + 1 == entries.size();
    // The last entry of a node above the leaves bounds nothing: its key is
    // whatever it was when the node was split or filled.
    const bool bounded = level == 0 || !last;
    if (bounded) {
      // The lower bound is exclusive and the upper one inclusive: below a parent whose
      // neighbouring entries are 10 and 20, the child of the second may hold 11 to 20, and a 10 is
      // reported.
      if (lo != nullptr && Compare(ix, e, *lo) <= 0) {
        IdxProblem(where, entryName + " sorts before the range its parent gives");
      }
      if (hi != nullptr && Compare(ix, e, *hi) > 0) {
        IdxProblem(where, entryName + " sorts after the range its parent gives");
      }
    }
    if (level == 0) {
      // previousLeaf_ lives in the object and not in this call, so order is also checked from the
      // last entry of one leaf to the first of the next. With no duplicates allowed, an equal key
      // is a fault; otherwise an equal key with an equal duplicate number is.
      if (previousLeaf_) {
        int c = Compare(ix, *previousLeaf_, e);
        if (c > 0) {
          IdxProblem(where, "keys out of order at " + entryName);
        } else if (c == 0) {
          IdxProblem(where, ix.dups ? "duplicate number repeated at " + entryName
                                    : "duplicate key at " + entryName);
        }
      }
      // Set before the pointer checks, whose `continue` would otherwise leave the next entry
      // compared with an outdated one.
      previousLeaf_ = e;
      uint32_t r = e.pointer;
      // The three tests go from the number to the slot to the flag, and each skips the rest for
      // this entry, so Slot(r) is not null when the key is compared further down.
      if (r < 1 || r > lastRecord_) {
        IdxProblem(where, entryName + " points to record " + std::to_string(r) +
                              ", out of range (1 to " + std::to_string(lastRecord_) + ")");
        continue;
      }
      if (r > slotsInFile_) {
        IdxProblem(where, entryName + " points to record " + std::to_string(r) +
                              ", whose slot lies beyond the end of the data file");
        continue;
      }
      if (!Stored(r)) {
        IdxProblem(where, entryName + " points to record " + std::to_string(r) +
                              ", whose slot is not stored");
        continue;
      }
      if (indexedCount_[r] != 0) {
        IdxProblem(where, entryName + ": record " + std::to_string(r) + " is indexed twice");
      }
      // Stops at the maximum instead of wrapping to 0, which WalkTree would take for a record not
      // in the index.
      if (indexedCount_[r] < UINT16_MAX) ++indexedCount_[r];
      // Compared byte for byte and not by type, so the index must hold an exact copy of the
      // record's key parts.
      if (RecordKey(ix, Slot(r)) != e.key) {
        IdxProblem(where, entryName + ": key does not match record " + std::to_string(r));
      }
      // Fills the order that DumpImages prints, from the first index only. A record indexed twice
      // is added both times.
      if (order_ != nullptr && ix.number == 1) order_->push_back(r);
    } else {
      // The last entry is left out, as its key bounds nothing. Equal neighbours are a fault too,
      // because the range between them would be empty.
      if (i > 0 && !last && Compare(ix, entries[i - 1], e) >= 0) {
        IdxProblem(where, "keys out of order at " + entryName);
      }
      uint32_t child = e.pointer;
      // A bad or already claimed child is passed over and its siblings are still walked. Records
      // below it can then show up as not being in the index.
      if (!CheckNodeRef(child, where, entryName + ": child node")) continue;
      if (!Claim(child, Owner{Kind::kTree, ix.number})) continue;
      // With keys 10, 20 and a last entry, the first child gets lo to 10, the second 10 to 20 and
      // the last 20 to hi. The pointers lead into `entries`, which does not change while the
      // children are walked.
      const Entry* childLo = i == 0 ? lo : &entries[i - 1];
      const Entry* childHi = last ? hi : &e;
      WalkNode(ix, child, level, childLo, childHi);
    }
  }
}

// Follows a free-list chain from `head`: every node must be in range, used
// once and marked as `what`; each number it holds goes to onNumber(node, offset,
// number). Every node is claimed once, so a cycle ends the walk.
template <typename OnNumber>
void Checker::WalkFreeList(uint32_t head, Kind kind, uint8_t mark, const char* what,
                           OnNumber onNumber) {
  uint32_t n = head;
  std::string where = "dictionary";
  while (n != 0) {
    if (!CheckNodeRef(n, where, std::string(what) + " node")) break;
    if (!Claim(n, Owner{kind, 0})) break;
    const uint8_t* p = Node(n);
    CheckMarks(n, p, mark, 0x7F, (std::string("a ") + what + " node").c_str());
    // Free-list nodes are not asked to be zero after their content, unlike tree and
    // key-description nodes.
    size_t used = CheckUsed(n, p, 6, nodeSize_ - 4, false);
    if ((used - 6) % 4 != 0)
      IdxProblem(NodeWhere(n), "used count " + std::to_string(used) + " leaves a partial number");
    // Bytes 2-5 link to the next node and the numbers start at 6. With a used count of 16, those
    // at 6 and 10 are read; the 2 bytes from 14 on were reported as a partial number.
    for (size_t off = 6; off + 4 <= used; off += 4) onNumber(n, off, Get32(p + off));
    where = NodeWhere(n);
    n = Get32(p + 2);
  }
}

void Checker::CheckNodeFreeList() {
  // Both the nodes that carry the list and the numbers they hold are claimed as free. A node in
  // use in a tree was claimed earlier by the walk, so listing it here is reported as used twice.
  WalkFreeList(nodeFreeHead_, Kind::kNodeFree, 0xFE, "node free-list",
               [this](uint32_t n, size_t off, uint32_t v) {
                 std::string entry =
                     NodeWhere(n) + ": free node number at offset " + std::to_string(off);
                 if (CheckNodeRef(v, entry, "node")) Claim(v, Owner{Kind::kNodeFree, 0});
               });
}

void Checker::CheckRecordFreeList() {
  WalkFreeList(recordFreeHead_, Kind::kRecordFree, 0xFF, "record free-list",
               [this](uint32_t n, size_t, uint32_t r) {
                 const std::string at = NodeWhere(n);
                 if (r < 1 || r > lastRecord_) {
                   IdxProblem(at, "free record " + std::to_string(r) + " out of range (1 to " +
                                      std::to_string(lastRecord_) + ")");
                   return;
                 }
                 // Record numbers have no owner table, so the set finds repeats. CheckData asks
                 // the same set whether a slot that is not stored is free, so this must run first.
                 if (!freeRecords_.insert(r).second) {
                   IdxProblem(at, "record " + std::to_string(r) +
                                      " is on the record free list twice");
                   return;
                 }
                 if (Stored(r)) IdxProblem(at, "free record " + std::to_string(r) + " is stored");
               });
}

// Valid only after every walk has made its claims. Where damage stopped a walk early or kept an
// index from being walked, the nodes below were never claimed and are listed here as well.
void Checker::CheckLeaks() {
  for (uint32_t n = 2; n <= checkedNodes_; ++n) {
    if (owners_[n].kind == Kind::kNone) {
      IdxProblem(NodeWhere(n), "leaked: neither in use nor free");
    }
  }
}

void Checker::CheckData() {
  uint64_t stored = 0;
  for (uint32_t r = 1; r <= slotsInFile_; ++r) {
    const uint8_t* s = Slot(r);
    if (s[recordLength_] == kStoredFlag) {
      ++stored;
      continue;
    }
    // Every number up to the last one handed out is either stored or free;
    // the record count of the pair is worked out from that.
    if (freeRecords_.count(r) == 0) {
      DatProblem("record " + std::to_string(r), "neither stored nor on the record free list");
    }
    // Covers the flag byte too, so a flag that is neither 0x0A nor 0 is reported here.
    for (size_t i = 0; i < slotSize_; ++i) {
      if (s[i] != 0) {
        DatProblem("record " + std::to_string(r), "slot is neither stored nor all zero");
        break;
      }
    }
  }
  result_.storedRecords = stored;
  // A data file too short for the last record number is reported already.
  if (recordsUsable_ && slotsInFile_ == lastRecord_) {
    // The bytes from the last slot to the end of the file must be zero: 11 slots of 91 bytes end
    // at 1001, so a file of 1024 bytes has 23 to look at.
    size_t end = size_t(slotsInFile_) * slotSize_;
    for (size_t i = end; i < dat_.size(); ++i) {
      if (dat_[i] != 0) {
        DatProblem("", "nonzero byte at offset " + std::to_string(i) +
                           ", after the slot of the last record number " +
                           std::to_string(lastRecord_));
        break;
      }
    }
  }
}

// Call it once per object, because the result is moved out. Trees go before the free lists so that
// a node in both is named as used by its tree first; leaks and data come last, since they need all
// claims and the set of free records.
CheckResult Checker::Run(std::vector<uint32_t>* primaryOrder) {
  order_ = primaryOrder;
  if (!CheckDictionary()) return std::move(result_);
  CheckKeyDescriptions();
  for (Index& ix : indexes_) {
    if (ix.usable) WalkTree(ix);
  }
  CheckNodeFreeList();
  CheckRecordFreeList();
  CheckLeaks();
  CheckData();
  return std::move(result_);
}

// Text of a zero-terminated field, printable ASCII as it is and every other
// byte escaped, so that a damaged record cannot garble the terminal.
std::string EscapedText(const uint8_t* field, size_t size) {
  // Ends at the first zero byte or at the field's size, so a field without a terminator is not
  // overrun. Byte 0x1B comes out as \x1B; quotes and backslashes get a backslash so that the text
  // can be read back without doubt.
  std::string out = "\"";
  for (size_t i = 0; i < size && field[i] != 0; ++i) {
    uint8_t c = field[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string HexBytes(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace

// Covers the two images only: a pending log has to be applied to them beforehand, and the
// checksums are a separate call.
CheckResult CheckImages(const std::string& base, const Bytes& idx, const Bytes& dat) {
  return Checker(base, idx, dat).Run(nullptr);
}

std::string SummaryLine(const std::string& base, const CheckResult& result) {
  std::string counts = std::to_string(result.indexes) + " indexes, " +
                       std::to_string(result.storedRecords) + " records, " +
                       std::to_string(result.nodes) + " nodes";
  if (result.Clean()) return base + ": no problems found (" + counts + ")";
  std::string line = base + ": " + std::to_string(result.ProblemCount()) +
                     (result.ProblemCount() == 1 ? " problem" : " problems") + " found (" + counts +
                     ")";
  if (result.unlistedProblems)
    line += ", " + std::to_string(result.unlistedProblems) + " not listed";
  return line;
}

std::vector<std::string> DumpImages(const std::string& base, const Bytes& idx, const Bytes& dat,
                                    CheckResult* result) {
  // Filled by the walk of the first index, so the lines come out in primary-key order. The checker
  // has to run before its record length is asked for.
  std::vector<uint32_t> order;
  Checker checker(base, idx, dat);
  CheckResult checked = checker.Run(&order);
  std::vector<std::string> lines;
  // The walk only lists records whose slot is in the file and stored, so
  // the record length is usable whenever the order is not empty.
  const uint32_t recordLength = checker.UsableRecordLength();
  const size_t slot = size_t(recordLength) + 1;
  for (uint32_t r : order) {
    const uint8_t* s = dat.data() + size_t(r - 1) * slot;
    std::string line = std::to_string(r) + " ";
    if (recordLength == kPatchRecordLength) {
      line += HexBytes(s, 18) + " " + EscapedText(s + 18, 61) + " " + EscapedText(s + 79, 11);
    } else {
      line += HexBytes(s, recordLength);
    }
    lines.push_back(std::move(line));
  }
  if (result) *result = std::move(checked);
  return lines;
}

namespace {

// The layer's redo log, read with this checker's own code.
constexpr uint32_t kLogMagic = 0x49534C47;
constexpr uint32_t kLogRecordMagic = 0x52454344;
constexpr size_t kLogHeaderSize = 512;
// Magic, salt, sequence number, image count, body length, body checksum and a checksum of those
// first 24 bytes, at 4 bytes each; the last 4 of the 32 are not looked at.
constexpr size_t kLogRecordHeader = 32;

// The reflected CRC-32, bit by bit without a table. The subtraction turns the low bit into a mask
// of all ones or all zeros, so the polynomial is applied only when that bit is set.
uint32_t LogCrc(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// The log header's record of its pair: the dictionary when the log began
// and the checksums of some nodes and data blocks as they were then.
constexpr size_t kIdentityAt = 28;
constexpr uint32_t kIdentityMagic = 0x50414952;  // "PAIR"
constexpr size_t kIdentityDict = 4;
constexpr size_t kIdentityCount = kIdentityDict + kDictionarySize;
constexpr size_t kIdentitySamples = kIdentityCount + 2;
constexpr size_t kIdentitySample = 12;
constexpr size_t kIdentityMaxSamples = 32;
// Offsets here count from the identity's start at byte 28 of the header. Samples begin at 60, and
// 32 of them at 12 bytes end at 444, ahead of the checksum header copied at 448. This checksum
// sits at 480, the header's last 4 bytes.
constexpr size_t kIdentityCrc = kLogHeaderSize - kIdentityAt - 4;

// One piece of a log record. `bytes` points into the log buffer, which must outlive the list.
struct LogImage {
  uint8_t file;  // 0 index node, 1 data block, 2 dictionary, 3 a side file's bytes
  uint32_t number;
  const uint8_t* bytes;
  size_t size;
  uint8_t side = 0;     // file 3: which side file (0 the annex)
  uint64_t offset = 0;  // file 3: where in it
};
constexpr uint8_t kLogSideFile = 3;
constexpr uint8_t kSideFiles = 2;
constexpr uint8_t kSideSums = 1;

// n bytes of an image at offset, zeros past its end.
Bytes Slice(const Bytes& file, uint64_t offset, size_t n) {
  // The result always has n bytes, so callers can read fixed offsets and compute checksums even
  // when the file has not grown that far.
  Bytes out(n, 0);
  if (offset < file.size()) std::memcpy(out.data(), file.data() + offset, std::min<uint64_t>(n, file.size() - offset));
  return out;
}

// Whether the pair's images are what the log was written for: their
// dictionary is the log's first or one of its records', and every sampled
// node or block is as it was when the log began or as a record left it.
bool LogBelongs(const uint8_t* identity, size_t nodeSize, const std::vector<std::vector<LogImage>>& records,
                const Bytes& idx, const Bytes& dat, LogOwner owner) {
  Bytes dict = Slice(idx, 0, kDictionarySize);
  bool known = std::memcmp(dict.data(), identity + kIdentityDict, kDictionarySize) == 0;
  std::set<std::tuple<int, uint32_t, uint32_t>> versions;  // file, number, checksum of an image
  std::set<std::pair<int, uint32_t>> written;
  for (const auto& images : records)
    for (const LogImage& im : images) {
      if (im.file == 2) {
        known = known || std::memcmp(dict.data(), im.bytes, kDictionarySize) == 0;
        continue;
      }
      if (im.file == kLogSideFile) continue;
      // Every state a record gave a node or block is remembered, not just the last, because the
      // pair may hold any of them when the log was only partly carried over.
      written.insert({im.file, im.number});
      versions.insert({im.file, im.number, LogCrc(im.bytes, im.size)});
    }
  if (!known) return false;
  for (size_t i = 0, n = Get16(identity + kIdentityCount); i < n; ++i) {
    const uint8_t* at = identity + kIdentitySamples + i * kIdentitySample;
    const int file = at[0];
    const uint32_t number = Get32(at + 4);
    if (file > 1 || (file == 0 && number == 0)) return false;
    // Where only the data file is known to belong, the index samples say nothing about the owner,
    // so data blocks alone decide.
    if (file == 0 && owner == LogOwner::kDataFile) continue;
    const bool wasWritten = written.count({file, number}) != 0;
    if (wasWritten && file == 0 && nodeSize != kDataBlock) continue;  // may be torn inside a sector
    Bytes now = file == 0 ? Slice(idx, uint64_t(number - 1) * nodeSize, nodeSize)
                          : Slice(dat, uint64_t(number) * kDataBlock, kDataBlock);
    const uint32_t crc = LogCrc(now.data(), now.size());
    if (crc != Get32(at + 8) && !versions.count({file, number, crc})) return false;
  }
  return true;
}

void PutImage(Bytes& file, uint64_t offset, const uint8_t* bytes, size_t n) {
  // Growing fills the gap with zeros, as a write past the end of a file does. Callers bound the
  // offset first, so a damaged number cannot ask for a huge buffer.
  if (file.size() < offset + n) file.resize(size_t(offset + n), 0);
  std::memcpy(file.data() + offset, bytes, n);
}

}  // namespace

PendingLog ApplyLog(const Bytes& log, Bytes& idx, Bytes& dat, LogOwner owner, Bytes* sums) {
  // Works in two passes: all records are read and verified and the owner is checked, and only then
  // is anything copied into the images. Every early return therefore leaves idx and dat untouched.
  PendingLog out;
  if (log.size() < 28 || Get32(log.data()) != kLogMagic || Get16(log.data() + 4) != 1 ||
      Get32(log.data() + 24) != LogCrc(log.data(), 24)) {
    // An empty log is the normal case of nothing pending and does not count as damage.
    out.headerDamaged = !log.empty();
    return out;
  }
  const size_t nodeSize = Get16(log.data() + 6);
  const uint32_t salt = Get32(log.data() + 8);
  if (nodeSize < 128 || nodeSize > 512) {
    out.headerDamaged = true;
    return out;
  }
  if (log.size() < kLogHeaderSize) return out;  // a header never written whole: nothing counts
  // The pair the log was written for (bytes 28-511; a log of an older
  // layer has none and is taken as the pair's).
  const uint8_t* identity = log.data() + kIdentityAt;
  if (Get32(identity) != kIdentityMagic) {
    identity = nullptr;
  } else if (Get32(identity + kIdentityCrc) != LogCrc(identity, kIdentityCrc) ||
             Get16(identity + kIdentityCount) > kIdentityMaxSamples) {
    out.headerDamaged = true;
    return out;
  }
  std::vector<std::vector<LogImage>> records;
  size_t off = kLogHeaderSize;
  // Records count up from 1 and must carry the header's salt, so bytes left from another use of
  // the file end the scan. The first record that fails a test ends it too; those before it stay
  // valid, while none after it is used.
  for (uint32_t seq = 1;; ++seq) {
    if (off + kLogRecordHeader > log.size()) break;
    const uint8_t* h = log.data() + off;
    if (Get32(h) != kLogRecordMagic || Get32(h + 4) != salt || Get32(h + 8) != seq ||
        Get32(h + 24) != LogCrc(h, 24))
      break;
    const uint32_t count = Get32(h + 12);
    const size_t length = Get32(h + 16);
    // Tested before the body checksum, which reads that many bytes. The subtraction cannot wrap,
    // because the loop's first test found room for the record header.
    if (length > log.size() - off - kLogRecordHeader) break;
    const uint8_t* body = h + kLogRecordHeader;
    if (Get32(h + 20) != LogCrc(body, length)) break;
    // Every image must be sound before any of the record is applied.
    std::vector<LogImage> images;
    size_t at = 0;
    bool sound = true;
    for (uint32_t i = 0; i < count && sound; ++i) {
      if (length - at < 8) {
        sound = false;
        break;
      }
      // File kind at byte 0, side file at 1, size at 2-3, number at 4-7 and the bytes from 8. For
      // a side file the number is the low half of an offset.
      LogImage im{body[at], Get32(body + at + 4), body + at + 8, Get16(body + at + 2)};
      if (im.file == kLogSideFile) {
        // A side file's bytes: which one, the offset's high half after the
        // image header, then the bytes.
        if (length - at < 12) {
          sound = false;
          break;
        }
        im.side = body[at + 1];
        // A high half of 1 with a low half of 0x10 gives offset 0x100000010.
        im.offset = (uint64_t(Get32(body + at + 8)) << 32) | im.number;
        im.bytes = body + at + 12;
        sound = im.side < kSideFiles && im.size > 0 && length - at - 12 >= im.size;
        at += 12 + im.size;
        images.push_back(im);
        continue;
      }
      const size_t want = im.file == 0 ? nodeSize : im.file == 1 ? kDataBlock : kDictionarySize;
      // Kinds 0 to 2 have one allowed size each, and nodes are numbered from 1. The order matters:
      // the image's bytes must lie inside the body before `at` moves past them.
      sound = im.file <= 2 && im.size == want && length - at - 8 >= im.size && (im.file != 0 || im.number >= 1);
      // Where the image would end in its file: node 4 of 512 bytes and block 3, counted from 0,
      // both end at 2048. The limit below keeps PutImage from growing an image past kMaxFileSize.
      uint64_t end = im.file == 0 ? uint64_t(im.number) * nodeSize : (uint64_t(im.number) + 1) * kDataBlock;
      sound = sound && end <= uint64_t(kMaxFileSize);
      at += 8 + im.size;
      images.push_back(im);
    }
    // The images must fill the body exactly; bytes left over mean that the count and the length
    // disagree.
    if (!sound || at != length) break;
    records.push_back(std::move(images));
    off += kLogRecordHeader + length;
  }
  out.calls = records.size();
  if (identity && !LogBelongs(identity, nodeSize, records, idx, dat, owner)) {
    out.foreign = true;
    return out;
  }
  // The records' checksums fit only the checksum file the log began with
  // (its header then, bytes 448-467 of the identity) or one the records
  // left: another one is not the pair's, and the layer removes it.
  if (sums && identity && Get32(identity + 448) == 0x53554D48) {
    Bytes now = Slice(*sums, 0, 16), head(identity + 452, identity + 468);
    bool fits = now == head;
    for (const auto& images : records)
      for (const LogImage& im : images) {
        if (im.file != kLogSideFile || im.side != kSideSums || im.offset >= 16) continue;
        std::memcpy(head.data() + im.offset, im.bytes, std::min<size_t>(im.size, 16 - size_t(im.offset)));
        fits = fits || now == head;
      }
    if (!fits) {
      // Empties the caller's buffer and drops the pointer, so the records' checksum images are not
      // laid over a file they do not fit.
      sums->clear();
      sums = nullptr;
    }
  }
  for (const auto& images : records)
    for (const LogImage& im : images) {
      // Applied in log order, so the last record to touch a node or block wins. Node numbers start
      // at 1 and block numbers at 0, hence the two offset formulas.
      if (im.file == 0) PutImage(idx, uint64_t(im.number - 1) * nodeSize, im.bytes, im.size);
      else if (im.file == 1) PutImage(dat, uint64_t(im.number) * kDataBlock, im.bytes, im.size);
      else if (im.file == 2) PutImage(idx, 0, im.bytes, im.size);
      else if (im.side == kSideSums && sums && im.offset + im.size <= uint64_t(kMaxFileSize)) PutImage(*sums, im.offset, im.bytes, im.size);
      // The annex is the program's: not checked, nothing of it applied here.
    }
  return out;
}

namespace {

// CRC-32C (Castagnoli), the records' checksums, computed here with a table
// of its own.
uint32_t Crc32c(const uint8_t* p, size_t n, uint32_t crc = 0) {
  // Filled on the first call and kept for the later ones.
  static uint32_t table[256];
  static bool made = false;
  if (!made) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0x82F63B78u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    made = true;
  }
  // Inverting on entry and on return lets a caller pass an earlier result as crc to go on over the
  // next bytes; 0 starts afresh.
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

constexpr uint32_t kSumMagic = 0x4953554D;  // "ISUM"

}  // namespace

// Lists every stored record whose checksum does not fit, where CheckSums stops naming them after
// 20. It calls CheckSums first only to learn whether the checksum file can be relied on. `*usable`
// stays false when it cannot, so that an empty list is not taken for "all match".
std::vector<uint64_t> MismatchedRecords(const Bytes& idx, const Bytes& dat, const Bytes& sums, bool* usable) {
  CheckResult r;
  std::string note;
  *usable = false;
  std::vector<uint64_t> found;
  CheckSums("", idx, dat, &sums, &r, &note);
  if (!note.empty() || idx.size() < kDictionarySize) return found;
  // The empty base makes header problems begin with ".sum" and record problems with ".dat", which
  // is how the two are told apart here.
  for (const std::string& p : r.problems)
    if (p.rfind(".sum", 0) == 0) return found;  // the header: nothing to go by
  *usable = true;
  const uint64_t last = Get32(idx.data() + 33), reclen = Get16(idx.data() + 13), slot = reclen + 1;
  for (uint64_t rec = 1; rec <= last; ++rec) {
    Bytes s = Slice(dat, (rec - 1) * slot, size_t(slot));
    if (s[reclen] != 0x0A) continue;
    uint32_t want = Crc32c(s.data(), s.size());
    // An entry of 0 means that no checksum is held, so a record whose checksum comes out as 0 is
    // entered as 1.
    if (want == 0) want = 1;
    // Entries of 4 bytes follow the 512-byte header: record 1 is at 512, record 3 at 520. An entry
    // past the end reads as 0, which never equals a wanted value.
    uint64_t at = kDataBlock + (rec - 1) * 4;
    if ((at + 4 <= sums.size() ? Get32(sums.data() + at) : 0) != want) found.push_back(rec);
  }
  return found;
}

void CheckSums(const std::string& base, const Bytes& idx, const Bytes& dat, const Bytes* sums, CheckResult* result,
               std::string* note) {
  // A checksum file that is absent, blank or behind the index gives only a note, since the next
  // change rebuilds it. Damage and mismatches go into the result and so count as problems.
  note->clear();
  const std::string name = base + ".sum";
  if (idx.size() < kDictionarySize) return;
  if (!sums || sums->size() < kDataBlock) {
    *note = name + ": no checksums yet (the next change makes them)";
    return;
  }
  const uint8_t* h = sums->data();
  bool zero = true;
  for (size_t i = 0; i < kDataBlock; ++i) zero = zero && h[i] == 0;
  if (zero) {
    *note = name + ": no checksums yet (the next change makes them)";
    return;
  }
  const size_t reclen = Get16(idx.data() + 13);
  // The last field is the checksum of the 12 bytes before it. The record length is compared as
  // well, since entries for another length would describe other slots.
  if (Get32(h) != kSumMagic || Get16(h + 4) != 1 || Get16(h + 6) != reclen || Get32(h + 12) != Crc32c(h, 12)) {
    result->problems.push_back(name + ": header damaged");
    return;
  }
  if (Get32(h + 8) != Get32(idx.data() + 41)) {
    // The signed difference puts the two counters in order even across a wrap: index 3 against 5
    // gives -2, so the index is older, while index 1 against 0xFFFFFFFF gives 2, so the checksums
    // are.
    if (int32_t(Get32(idx.data() + 41) - Get32(h + 8)) < 0) {
      result->problems.push_back(name + ": written after the index file's last change (the index file is older)");
      return;
    }
    *note = name + ": left by a version that did not keep it up (the next change makes them anew)";
    return;
  }
  const uint64_t last = Get32(idx.data() + 33), slot = reclen + 1;
  size_t listed = 0;
  for (uint64_t rec = 1; rec <= last; ++rec) {
    const uint64_t at = (rec - 1) * slot, entryAt = kDataBlock + (rec - 1) * 4;
    // Slots past the end of the data file read as zeros and therefore as free, so only a nonzero
    // entry is reported for them.
    Bytes s = Slice(dat, at, size_t(slot));
    uint32_t entry = entryAt + 4 <= sums->size() ? Get32(sums->data() + entryAt) : 0;
    std::string why;
    if (s[reclen] == 0x0A) {
      uint32_t want = Crc32c(s.data(), s.size());
      if (want == 0) want = 1;
      if (entry != want) why = "its bytes are not those its checksum names";
    } else if (entry != 0) {
      why = "free, but a checksum names a record there";
    }
    if (why.empty()) continue;
    // Names the first 20 and counts the others, apart from the limit that Checker keeps for its
    // own list.
    if (++listed <= 20) result->problems.push_back(base + ".dat: record " + std::to_string(rec) + ": " + why);
    else result->unlistedProblems++;
  }
}

bool ReadWholeFile(const std::string& path, Bytes& out, std::string& error) {
  // Not blocking: opening a FIFO for reading would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // The reason is passed as a finished string, built before close runs, because close may change
  // errno.
  auto fail = [&](const std::string& why) {
    ::close(fd);
    error = why;
    return false;
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  // A folder, FIFO or device has no size to trust and may never end.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Checked before the buffer is allotted, since the size comes from the file system and decides
  // how much memory is taken.
  if (st.st_size > kMaxFileSize) return fail("too large to be a patch file");
  out.assign(size_t(st.st_size), 0);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("read failed (") + std::strerror(errno) + ")");
    if (n == 0) break;  // shortened while we read: check what is there
    got += size_t(n);
  }
  // Cuts off the zeros that were allotted but not read, so a file that shrank has its true length
  // in the checks.
  out.resize(got);
  ::close(fd);
  return true;
}

// Returns the exit status. Input files are loaded and the log applied before any check; a file
// that is there but cannot be read ends the run with 2, as a partial view would give misleading
// problems.
int RunIsamcheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool dump = false;
  std::string base;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    out << "usage: isamcheck [--dump] BASE\n"
           "\n"
           "Checks the patch file pair BASE.idx and BASE.dat (for the library, DadoZado)\n"
           "with a reader of its own, a pending journal (BASE.log) applied as the next\n"
           "open would apply it. Exit status 0: no problems found; 1: problems (each on\n"
           "a line, then a summary); 2: a file could not be read.\n"
           "\n"
           "  --dump     list the stored records in primary-key order instead\n"
           "  --help     show this text, and exit\n"
           "  --version  show the version, and exit\n";
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    out << "isamcheck 1.1\n";
    return 0;
  }
  if (args.size() == 1 && !args[0].empty() && args[0][0] != '-') {
    base = args[0];
  } else if (args.size() == 2 && args[0] == "--dump" && !args[1].empty()) {
    // After --dump any base name that is not empty is accepted, even one that begins with a dash.
    dump = true;
    base = args[1];
  } else {
    err << "usage: isamcheck [--dump] BASE   (checks BASE.idx and BASE.dat)\n";
    return 2;
  }
  Bytes idx, dat;
  std::string error;
  // A swap marker (BASE.swap) stands while a restore or repair renames a new
  // pair into place; one whose program died is finished by the next open,
  // which renames what is left of BASE.dat.new and BASE.idx.new. The pair
  // is checked as that leaves it.
  struct stat st;
  bool swap = ::stat((base + ".swap").c_str(), &st) == 0;
  for (auto [suffix, image] : {std::pair{".idx", &idx}, std::pair{".dat", &dat}}) {
    std::string path = base + suffix;
    // Decided for each file by itself, because a swap may have renamed one file of the pair and
    // not yet the other.
    if (swap && ::stat((path + ".new").c_str(), &st) == 0) path += ".new";
    if (!ReadWholeFile(path, *image, error)) {
      err << "isamcheck: cannot read " << path << ": " << error << "\n";
      return 2;
    }
  }
  // With --dump, remarks go to the error stream so that standard output holds nothing but records.
  std::ostream& note = dump ? err : out;
  if (swap) {
    note << base << ".swap: an unfinished swap of a new pair will be finished by the next open "
         << "(checked as finished)\n";
  }
  // The annex beside the pair is the program's own (its history of changes):
  // named, never read.
  std::string annex = base + ".hst";
  if (swap && ::stat((annex + ".new").c_str(), &st) == 0) annex += ".new";
  if (::stat(annex.c_str(), &st) == 0)
    note << annex << ": the annex, " << st.st_size << " bytes (the program's own, not checked)\n";
  // A log left by a process or a machine that stopped: the pair is checked
  // as the next open will leave it.
  Bytes log;
  if (::stat((base + ".log").c_str(), &st) == 0) {
    if (!ReadWholeFile(base + ".log", log, error)) {
      err << "isamcheck: cannot read " << base << ".log: " << error << "\n";
      return 2;
    }
  }
  // The records' checksums, as the pending log leaves them.
  Bytes sums;
  bool haveSums = false;
  std::string sumName = base + ".sum";
  if (swap && ::stat((sumName + ".new").c_str(), &st) == 0) sumName += ".new";
  if (::stat(sumName.c_str(), &st) == 0) {
    if (!ReadWholeFile(sumName, sums, error)) {
      err << "isamcheck: cannot read " << sumName << ": " << error << "\n";
      return 2;
    }
    haveSums = true;
  }
  // Has to come before every check, as it brings all three images to the state to be judged.
  // Without a log file the empty buffer changes nothing.
  PendingLog pending = ApplyLog(log, idx, dat, LogOwner::kWholePair, &sums);
  if (pending.headerDamaged) {
    note << base << ".log: header damaged: nothing in it can be applied\n";
  } else if (pending.foreign) {
    note << base << ".log: belongs to another library: not applied (" << pending.calls
         << " calls; the next open sets it aside)\n";
  } else if (pending.calls > 0) {
    note << base << ".log: " << pending.calls << " calls waiting to be applied (checked as applied)\n";
  }
  if (dump) {
    CheckResult result;
    for (const std::string& line : DumpImages(base, idx, dat, &result)) out << line << "\n";
    if (!result.Clean()) {
      err << SummaryLine(base, result) << "; run isamcheck " << base << " for the list\n";
    }
    // A dump ends with 0 even when problems were found; it only points to them on the error
    // stream, and the checksums are not looked at.
    return 0;
  }
  CheckResult result = CheckImages(base, idx, dat);
  std::string sumNote;
  // Checksums can exist without a file when the log's images alone built them, so a buffer that is
  // not empty counts too. Their problems are appended to the same result and so enter the list and
  // the summary below.
  CheckSums(base, idx, dat, haveSums || !sums.empty() ? &sums : nullptr, &result, &sumNote);
  if (!sumNote.empty() && haveSums) note << sumNote << "\n";
  for (const std::string& line : result.problems) out << line << "\n";
  out << SummaryLine(base, result) << "\n";
  // A damaged log header or a log of another library also gives 1, even when the pair has no
  // problem of its own.
  return result.Clean() && !pending.headerDamaged && !pending.foreign ? 0 : 1;
}

}  // namespace isamcheck
