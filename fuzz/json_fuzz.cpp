// Any text through the catalogue's JSON reader and through the library's
// own parser, which judges it: both must accept the same texts and hand
// over the same events, and neither may crash. The reader is ours for its
// speed, so every text the fuzzer finds is a chance for the two to part.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/formats/json_event_log.h"
#include "cli/formats/json_events.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  xchg::JsonEventLog theirs, ours;
  bool judged = nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &theirs);
  bool read = xchg::ReadJson(text, &ours);
  if (read != judged)
    fuzz_support::Fail(judged ? "a text the library reads is refused" : "a text the library refuses is read");
  if (judged && ours.events != theirs.events)
    fuzz_support::Fail("the events differ from the library's");
  return 0;
}
