// A .syx file from anywhere, as the import command reads it.
//
// Every tone found must be a well-formed Juno-106 tone (data bytes only, a
// channel of 0-15, inside the file), must come back the same through the
// patch dump we would write for it, and its parameters must be nameable.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cli/formats/formats.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xchg::SyxScan scan = xchg::ParseSyx(data, size);
  for (const xchg::ToneMessage& t : scan.tones) {
    if (t.offset >= size || data[t.offset] != 0xF0)
      fuzz_support::Fail("a tone's offset is not its 0xF0 in the file");
    if (t.channel > 15) fuzz_support::Fail("a tone with a channel above 15");
    for (uint8_t b : t.tone)
      if (b >= 0x80) fuzz_support::Fail("a tone byte of 0x80 or above");
    xchg::Bytes dump = xchg::EncodePatchDump(t.channel, t.patch & 0x7F, t.tone);
    xchg::SyxScan back = xchg::ParseSyx(dump.data(), dump.size());
    if (back.tones.size() != 1 || back.tones[0].tone != t.tone || !back.malformed.empty())
      fuzz_support::Fail("the patch dump written for a tone does not read back as that tone");
    xchg::Tone fromHex{};
    if (!xchg::ParseToneHex(xchg::ToneHex(t.tone), &fromHex) || fromHex != t.tone)
      fuzz_support::Fail("a tone's hex digits do not read back");
    (void)xchg::DecodeTone(t.tone);
    (void)xchg::PatchName(t.patch);
  }
  for (const xchg::Malformed& m : scan.malformed)
    if (m.offset > size) fuzz_support::Fail("a malformed message placed beyond the file");
  return 0;
}
