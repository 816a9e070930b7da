// A standard MIDI file from anywhere, as `seq import` reads it and as
// `import` reads its System Exclusive events, and the same bytes as a
// sequence file, as `seq export` reads it.
//
// A file that is read must convert: the notes of an imported file become a
// sequence file that reads back complete, and an exported sequence becomes
// a standard MIDI file that reads back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/formats/formats.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xchg::SmfNotes notes;
  std::string error;
  if (xchg::ParseStandardMidiFile(data, size, &notes, &error)) {
    xchg::Bytes seq = xchg::WriteSequence(notes, size ? data[0] & 0x0F : 0);
    xchg::SequenceScan scan = xchg::ParseSequence(seq.data(), seq.size());
    if (!scan.complete || !scan.error.empty())
      fuzz_support::Fail("an imported file's sequence does not read back", scan.error);
  } else if (error.empty()) {
    fuzz_support::Fail("a refused standard MIDI file without a reason");
  }

  xchg::SmfSysEx sysex;
  if (xchg::ReadStandardMidiSysEx(data, size, &sysex, &error)) {
    if (sysex.fileOffsets.size() != sysex.bytes.size())
      fuzz_support::Fail("System Exclusive bytes without their places in the file");
    for (size_t i = 0; i < sysex.bytes.size(); ++i)
      if (sysex.fileOffsets[i] >= size || data[sysex.fileOffsets[i]] != sysex.bytes[i])
        fuzz_support::Fail("a System Exclusive byte placed where the file has another");
    (void)xchg::ParseSyx(sysex.bytes.data(), sysex.bytes.size());
  } else if (error.empty()) {
    fuzz_support::Fail("a refused standard MIDI file without a reason");
  }

  xchg::SequenceScan scan = xchg::ParseSequence(data, size);
  if (scan.events.empty()) return 0;
  xchg::Bytes smf = xchg::WriteStandardMidiFile(scan);
  xchg::SmfNotes back;
  if (!xchg::ParseStandardMidiFile(smf.data(), smf.size(), &back, &error))
    fuzz_support::Fail("an exported sequence's standard MIDI file does not read back", error);
  return 0;
}
