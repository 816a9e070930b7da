// The patch-file checker: reads both files of an ISAM pair with its own code
// (never through isam/, so that a fault shared by the writer and a reader
// cannot hide) and reports every way in which the pair breaks the layout.
//
// Everything here works on byte images already in memory; the program entry
// only reads the two files and prints what comes back. Nothing throws, and no
// damage to the images can make a check read out of bounds or loop forever.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace isamcheck {

using Bytes = std::vector<uint8_t>;

struct CheckResult {
  // One line per problem, "BASE.idx: node 7: keys out of order at entry 3".
  std::vector<std::string> problems;
  // Problems found beyond the listed ones (the list is capped).
  uint64_t unlistedProblems = 0;
  // What was found, for the summary line.
  uint32_t indexes = 0;
  uint64_t storedRecords = 0;
  uint64_t nodes = 0;

  bool Clean() const { return problems.empty() && unlistedProblems == 0; }
  uint64_t ProblemCount() const { return problems.size() + unlistedProblems; }
};

// Checks the images of BASE.idx and BASE.dat. `base` only names the files in
// the messages.
CheckResult CheckImages(const std::string& base, const Bytes& idx, const Bytes& dat);

// The one-line summary printed after the problems.
std::string SummaryLine(const std::string& base, const CheckResult& result);

// The stored records in the order of the first index, one line each: the
// record number, then for a 90-byte patch record the 18 tone bytes in hex,
// the description and the instrument (quoted, non-printable bytes escaped),
// for other record lengths the whole record in hex. A damaged pair is listed
// as far as its first index can be followed. The check made on the way is
// handed back in *result when given.
std::vector<std::string> DumpImages(const std::string& base, const Bytes& idx, const Bytes& dat,
                                    CheckResult* result = nullptr);

// What a pair's redo log (BASE.log) holds for the next open to apply.
struct PendingLog {
  uint64_t calls = 0;         // valid records, one per changing call
  bool headerDamaged = false; // nothing in it can be applied
  // Written for another pair (its record of the pair it began with does
  // not match these images): nothing applied, as the layer never applies it.
  bool foreign = false;
};

// Whose a log is, judged by what it recorded of the pair it began with: the
// whole pair, as the layer's next open judges it; or, for a library being
// rebuilt because its index file is damaged, by the dictionary and the data
// file's samples only (the index nodes may be the damage itself).
enum class LogOwner { kWholePair, kDataFile };

// Applies the valid records of a log image to the pair's images, as the
// layer's next open will (none of a foreign log); never reads out of
// bounds, whatever the bytes.
// The records' checksums (BASE.sum), when given, get what the log holds
// for them too.
PendingLog ApplyLog(const Bytes& log, Bytes& idx, Bytes& dat, LogOwner owner = LogOwner::kWholePair,
                    Bytes* sums = nullptr);

// What the records' checksums beside the pair (BASE.sum) say of its data
// file: problems are added to *result (a damaged header, a record whose
// bytes are not those its checksum names, a checksum of a free slot); a
// file not there, or not yet begun, or left behind by a layer that did not
// keep it (its change counter is not the dictionary's) is no problem, and
// *note then says so ("" otherwise).
void CheckSums(const std::string& base, const Bytes& idx, const Bytes& dat, const Bytes* sums, CheckResult* result,
               std::string* note);
// The numbers of the records (slots marked in use) whose bytes are not
// those their checksum names; empty, with *usable false, when the checksums
// are none, stale or damaged and so say nothing.
std::vector<uint64_t> MismatchedRecords(const Bytes& idx, const Bytes& dat, const Bytes& sums, bool* usable);

// Reads a whole file; false with a reason when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, Bytes& out, std::string& error);

// The command line without the program name: "BASE" or "--dump BASE". A
// pending log is reported and applied to what is checked; the files are
// never changed.
// Returns the exit status: 0 clean (or dumped), 1 problems found, 2 usage
// error or a file that cannot be opened.
int RunIsamcheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace isamcheck
