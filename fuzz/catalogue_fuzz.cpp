// A catalogue from anywhere, as the import command reads it: the same bytes
// as JSON and as CSV.
//
// Reading must never crash or throw whatever the text; what it reads must
// survive our own writer: the entries written as a catalogue read back with
// the same texts and tones, in either format.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/formats/formats.h"
#include "fuzz/fuzz_support.h"

namespace {

// A CSV catalogue: read, written as our CSV and read back the same.
void CheckCsv(std::string_view text) {
  std::vector<xchg::CatalogueEntry> entries;
  std::string error;
  if (!xchg::ParseCatalogueCsv(text, &entries, &error)) {
    if (error.empty()) fuzz_support::Fail("a refused CSV catalogue without a reason");
    return;
  }
  std::vector<xchg::CataloguePatch> patches;
  for (size_t i = 0; i < entries.size(); ++i)
    patches.push_back({long(i), 0, entries[i].instrument, entries[i].description, entries[i].tone});
  std::vector<xchg::CatalogueEntry> back;
  if (!xchg::ParseCatalogueCsv(xchg::WriteCatalogueCsv(patches), &back, &error))
    fuzz_support::Fail("our own CSV catalogue is refused", error);
  if (back.size() != entries.size())
    fuzz_support::Fail("our own CSV catalogue reads back with another number of entries");
  for (size_t i = 0; i < back.size(); ++i)
    if (back[i].instrument != entries[i].instrument ||
        back[i].description != entries[i].description || back[i].tone != patches[i].tone ||
        back[i].position != long(i))
      fuzz_support::Fail("an entry of our own CSV catalogue reads back changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckCsv(text);
  std::vector<xchg::CatalogueEntry> entries;
  std::string error;
  if (!xchg::ParseCatalogueJson(text, &entries, &error)) {
    if (error.empty()) fuzz_support::Fail("a refused catalogue without a reason");
    return 0;
  }
  std::vector<xchg::CataloguePatch> patches;
  for (size_t i = 0; i < entries.size(); ++i) {
    const xchg::CatalogueEntry& e = entries[i];
    xchg::CataloguePatch p;
    p.position = long(i);
    p.instrument = e.instrument;
    p.description = e.description;
    p.tone = e.tone;  // zeros when the entry had none
    patches.push_back(p);
  }
  std::string written = xchg::WriteCatalogueJson(patches, "fuzz.syx");
  (void)xchg::WriteCatalogueCsv(patches);
  std::vector<xchg::CatalogueEntry> back;
  if (!xchg::ParseCatalogueJson(written, &back, &error))
    fuzz_support::Fail("our own catalogue is refused");
  if (back.size() != entries.size())
    fuzz_support::Fail("our own catalogue reads back with another number of entries");
  for (size_t i = 0; i < back.size(); ++i) {
    if (back[i].instrument != entries[i].instrument ||
        back[i].description != entries[i].description)
      fuzz_support::Fail("a text of our own catalogue reads back changed");
    if (!back[i].hasTone || back[i].tone != patches[i].tone)
      fuzz_support::Fail("a tone of our own catalogue reads back changed");
  }
  return 0;
}
