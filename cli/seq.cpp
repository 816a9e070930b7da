// polykeep seq export / seq import: the recorded sequence as a standard MIDI file.
#include <unistd.h>

#include "cli/commands.h"
#include "cli/common.h"
#include "pc/files.h"
#include "isam/isam.h"
#include "store/history.h"
#include "store/library.h"
#include "store/patch_store.h"

namespace xchg {
namespace {

// The limit given to each read, of the recording on export and of the MIDI input on import: 64
// MiB, or 67,108,864 bytes.
constexpr size_t kMaxSequenceFile = 64u << 20;

// Used as it stands by both directions, while a path the user gives goes through store::CallerPath
// first.
std::string SequenceName() { return std::string(store::kPatchFileName) + ".seq"; }

// Checks the target before reading the recording, and builds the whole MIDI file in memory before
// writing, so a recording that cannot be read or parsed stops the export before the write.
int SeqExport(const std::vector<std::string>& args) {
  Arguments a(args, {"-o", "--output"}, {"--force"});
  if (!a.ok()) return UsageError("seq", a.error());
  if (!a.positional().empty()) return UsageError("seq", "unexpected " + a.positional()[0]);
  // The calls nest, so -o wins when both options are given, and the default name serves only when
  // neither is.
  std::string output =
      a.Value("-o", a.Value("--output", std::string(store::kPatchFileName) + ".mid"));
  bool toStdout = output == "-";
  if (IsTerminal(toStdout ? output : store::CallerPath(output)))
    return UsageError("seq", "-o " + output + " writes a standard MIDI file, which is not for a terminal; "
                             "send it into a pipe or a file");
  // Comes before the question of replacing, so --force does not get past it.
  if (!toStdout && IsLibraryFile(output)) return RefuseLibraryFile("seq export", output);
  if (!toStdout && !MayReplace("seq export", output, store::CallerPath(output),
                               a.Has("-o") || a.Has("--output"), a.Has("--force"), "-o names another"))
    return kExitFailed;
  Bytes data;
  std::string error;
  if (!ReadWholeFile(SequenceName(), kMaxSequenceFile, &data, &error)) {
    Complain("seq export: no sequence to export (" + error + ")");
    return kExitFailed;
  }
  SequenceScan scan = ParseSequence(data.data(), data.size());
  if (!scan.error.empty()) {
    Complain("seq export: " + SequenceName() + " at byte " + std::to_string(scan.errorOffset) +
             ": " + scan.error + "; nothing written");
    return kExitFailed;
  }
  Bytes smf = WriteStandardMidiFile(scan);
  if (!(toStdout ? WriteStandardOutput(std::string(smf.begin(), smf.end()), &error)
                 : WriteFileWhole(store::CallerPath(output), smf, &error))) {
    Complain(error);
    return kExitFailed;
  }
  // When the MIDI bytes go to the standard output, this line goes to stderr, or it would end up
  // inside the MIDI data. Clocks over clocks per beat give beats, and beats times microseconds per
  // beat over 1e6 give seconds: 8 beats of 500,000 microseconds would print 4.0 s. The division is
  // made in double to keep part beats.
  std::fprintf(toStdout || IsStandardOutput(store::CallerPath(output)) ? stderr : stdout, "exported %zu events (%.1f s) to %s%s\n", scan.events.size(),
              scan.endClock / double(kSequenceClocksPerBeat) * kSequenceMicrosPerBeat / 1e6,
              toStdout ? "the standard output" : VisibleText(output).c_str(), scan.complete ? "" : " (the recording has no end mark)");
  return kExitOk;
}

int SeqImport(const std::vector<std::string>& args) {
  Arguments a(args, {"--channel"}, {"--replace"});
  if (!a.ok()) return UsageError("seq", a.error());
  if (a.positional().size() != 1) return UsageError("seq", "name one .mid file to import");
  uint8_t channel = 0;
  if (a.Has("--channel") && !ParseChannel(a.Value("--channel"), &channel))
    return UsageError("seq", "--channel is 1 to 16");
  // "-" is the standard input, as for import.
  bool fromStdin = a.positional()[0] == "-";
  // For the standard input this is a phrase for messages and the history's description, not a
  // path; the read below chooses by fromStdin and so never opens it.
  const std::string given = fromStdin ? "the standard input" : a.positional()[0];
  Bytes data;
  std::string error;
  if (!(fromStdin ? ReadStandardInput(kMaxSequenceFile, &data, &error)
                  : ReadWholeFile(store::CallerPath(given), kMaxSequenceFile, &data, &error))) {
    Complain(error);
    return kExitFailed;
  }
  SmfNotes notes;
  if (!ParseStandardMidiFile(data.data(), data.size(), &notes, &error)) {
    Complain("seq import: " + given + ": " + error);
    return kExitFailed;
  }
  // Tested before anything is recorded or written, so a file without notes cannot replace a
  // sequence with an empty one, even with --replace.
  if (notes.notes.empty()) {
    Complain("seq import: " + given + " holds no notes; nothing written");
    return kExitFailed;
  }
  // A recording made on the instrument is not replaced unasked.
  if (::access(SequenceName().c_str(), F_OK) == 0 && !a.Has("--replace")) {
    Complain("seq import: " + store::LibraryFolder() + "/" + SequenceName() +
             " holds a sequence already; add --replace to overwrite it");
    return kExitFailed;
  }
  // Built before the history is touched, because the history step is given the new bytes as well
  // as the name of the file they will replace.
  Bytes sequence = WriteSequence(notes, channel);
  // The sequence replaced is kept in the library's history, so that undo
  // brings it back; without a library there is no history to keep it in.
  if (LibraryExists()) {
    int fd = OpenLibrary(false, &error);
    if (fd < 0) {
      Complain(error);
      return kExitFailed;
    }
    // Must come before the file is written: afterwards the old sequence would be gone from the
    // disk. If it fails, the command ends with the sequence file still unwritten.
    bool kept = store::RecordSequenceChange(fd, SequenceName(),
                                            std::string(sequence.begin(), sequence.end()),
                                            Utf8ToCp437("Imported sequence " + pc::LastName(given)));
    // Saved at once, since closing the library is another library call that may change iserrno
    // before the message is made.
    int e = iserrno;
    if (!kept) {
      CloseWithoutWaiting(fd);
      Complain("seq import: the history cannot keep the sequence it replaces: " + IsamFailure(e) +
               "; nothing written");
      return kExitFailed;
    }
    isclose(fd);
  }
  if (!WriteFileWhole(SequenceName(), sequence, &error)) {
    Complain(error);
    return kExitFailed;
  }
  // The channel is held from 0, so the default 0 is shown as 1 and 15 as 16.
  std::printf("imported %zu note events on channel %d into %s", notes.notes.size(), channel + 1,
              SequenceName().c_str());
  if (notes.skippedEvents) std::printf(" (left out %zu events that are not notes)", notes.skippedEvents);
  std::printf("\n");
  return kExitOk;
}

}  // namespace

// The first word picks the direction and is cut off, so each command parses only its own options
// and files. The empty case must be turned away first, as both begin() + 1 and args[0] need an
// element.
int RunSeq(const std::vector<std::string>& args) {
  if (args.empty()) return UsageError("seq", "seq export or seq import");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "export") return SeqExport(rest);
  if (args[0] == "import") return SeqImport(rest);
  return UsageError("seq", "unknown seq command " + args[0]);
}

}  // namespace xchg
