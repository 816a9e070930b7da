// The history file beside the pair (DadoZado.hst), as any program reads it:
// damaged, cut short, written by another version or by hand.
//
// Whatever the bytes, the steps it comes to are numbered upwards, the
// undone ones (those a redo may do again) are all at the end, and every
// record before or after a step is a data file's slot: in use or all zero.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "store/history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  size_t pending = 0;
  std::vector<store::HistoryStep> steps = store::history_detail::StepsOfBytes(bytes, &pending);
  bool undoneSeen = false;
  long last = 0;
  for (const store::HistoryStep& s : steps) {
    if (s.number <= last && last != 0) fuzz_support::Fail("step numbers that do not go up");
    last = s.number;
    if (!s.undone && undoneSeen) fuzz_support::Fail("a done step after an undone one");
    undoneSeen = undoneSeen || s.undone;
    if (s.items.empty()) fuzz_support::Fail("a step that changed nothing");
    for (const store::HistoryItem& item : s.items) {
      if (item.sequence) continue;
      for (const store::Slot* slot : {&item.before, &item.after}) {
        if (store::SlotHolds(*slot) && (*slot)[store::kPatchRecordSize] != 0x0A)
          fuzz_support::Fail("a record slot without its in-use mark");
        if (!store::SlotHolds(*slot))
          for (uint8_t b : *slot)
            if (b != 0) fuzz_support::Fail("a free slot that is not all zero");
      }
    }
    (void)s.Title();
  }
  return 0;
}
