// What finding costs on a library of 100,000 patches (or --count N): the
// list window moved with the page keys from the first patch to the last and
// back (time per window read, and per key), the search as you type narrowing
// the whole list, the nearest patches to a tone, and the near-duplicate pairs
// of the whole library. The library is built in a temporary folder without
// the journal (ISAMSYNC=off); a quarter of it are near copies of the rest,
// as a library of imported banks holds.
//
//   find-bench [--count N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/list_source.h"
#include "app/near_tone.h"
#include "isam/isam.h"
#include "pc/console.h"
#include "screen/list.h"
#include "store/patch_store.h"
#include "tone/distance.h"
#include "tone/near.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The reads of the window, timed one by one.
bool (*g_reach)(screen::ListWindow*, int) = nullptr;
double g_reachSeconds = 0, g_slowest = 0;
long g_reaches = 0;

bool TimedReach(screen::ListWindow* w, int entry) {
  auto start = Clock::now();
  bool ok = g_reach(w, entry);
  double t = Seconds(start);
  g_reachSeconds += t;
  g_slowest = std::max(g_slowest, t);
  ++g_reaches;
  return ok;
}

bool NearCopyOf(const store::PatchRecord& of, std::mt19937& random, store::PatchRecord* out) {
  *out = of;
  int changes = 1 + static_cast<int>(random() % 2);
  for (int c = 0; c < changes; ++c) {
    int byte = static_cast<int>(random() % 16);
    int moved = out->tone[byte] + (random() % 2 ? 1 : -1) * (1 + static_cast<int>(random() % 6));
    out->tone[byte] = static_cast<uint8_t>(std::clamp(moved, 0, 127));
  }
  return std::memcmp(out->tone, of.tone, 18) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  long count = 100000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--count") == 0) count = std::atol(argv[++i]);
  setenv("ISAMSYNC", "off", 1);
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("polykeep-find-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);

  auto start = Clock::now();
  int fd = -1;
  if (store::CreatePatchFile(store::kPatchFileName, &fd) != nullptr) {
    std::fprintf(stderr, "cannot create the library: %d\n", iserrno);
    return 1;
  }
  std::mt19937 random(106);
  std::vector<store::PatchRecord> made;
  const char* instruments[] = {"Bass", "Brass", "Keys", "Lead", "Pad", "Strings", "Bulk save"};
  while (static_cast<long>(made.size()) < count) {
    store::PatchRecord r{};
    if (made.size() > 100 && random() % 4 == 0) {
      if (!NearCopyOf(made[random() % made.size()], random, &r)) continue;
    } else {
      for (int i = 0; i < 16; ++i) r.tone[i] = static_cast<uint8_t>(random() % 128);
      r.tone[16] = static_cast<uint8_t>((1 << (random() % 3)) | (random() % 16) << 3);
      r.tone[17] = static_cast<uint8_t>(random() % 32);
      std::snprintf(r.instrument, sizeof r.instrument, "%s", instruments[random() % 7]);
    }
    std::snprintf(r.description, sizeof r.description, "%s %zu", r.instrument, made.size() + 1);
    if (store::WritePatch(fd, &r).outcome == store::PatchOutcome::kSaved) made.push_back(r);
  }
  isclose(fd);
  std::printf("library of %ld patches built in %.1f s\n", count, Seconds(start));

  // Read as the program reads it: with the journal, whose reads take the
  // call lock.
  unsetenv("ISAMSYNC");
  fd = store::OpenPatchFile(store::kPatchFileName);
  pc::ResetConsoleForTest();
  pc::SetTextMode();

  // The page keys from the first patch to the last and back.
  screen::ListWindow w;
  char title[128];
  start = Clock::now();
  long n = app::OpenListSource(fd, 0, "", &w, title, sizeof title);
  std::printf("list opened (%s) in %.2f ms\n", title, 1000 * Seconds(start));
  g_reach = w.reach;
  w.reach = TimedReach;
  long pages = n / screen::kListPageRows + 1;
  std::vector<uint8_t> keys;
  for (long i = 0; i < pages; ++i) keys.insert(keys.end(), {0, 0x51});
  for (long i = 0; i < pages; ++i) keys.insert(keys.end(), {0, 0x49});
  keys.push_back(27);
  pc::FeedKeys(keys);
  start = Clock::now();
  screen::BrowseList(w, screen::ListActions{});
  double browse = Seconds(start);
  std::printf("%ld PgDn and PgUp: %ld windows read, %.2f ms a window (slowest %.2f ms), "
              "%.3f ms a key with the drawing; %ld records read\n",
              2 * pages, g_reaches, 1000 * g_reachSeconds / static_cast<double>(g_reaches),
              1000 * g_slowest, 1000 * browse / static_cast<double>(2 * pages), app::ListSourceReads());

  std::string last = made.back().description;
  for (const char* text : {"s", "pad 1", last.c_str()}) {
    start = Clock::now();
    app::NarrowListSource(&w, text, false, title, sizeof title);
    std::printf("search '%s': %s in %.0f ms\n", text, title, 1000 * Seconds(start));
  }
  app::NarrowListSource(&w, "", false, title, sizeof title);

  // A dump near a patch on file: the pass over the file that finds it.
  store::PatchRecord dump = made[made.size() / 2];
  dump.tone[1] = static_cast<uint8_t>(dump.tone[1] ^ 1);
  start = Clock::now();
  app::SayNearestOnFile(fd, &dump, 0x30, false);
  std::string said = pc::ScreenRowBytes(23);
  said = said.substr(0, said.find_last_not_of(' ') + 1);
  std::printf("a dump not on file: \"%s\" after %.0f ms (the tones on file read)\n",
              said.substr(said.find_first_not_of(' ')).c_str(), 1000 * Seconds(start));
  dump.tone[2] = static_cast<uint8_t>(dump.tone[2] ^ 1);
  start = Clock::now();
  app::SayNearestOnFile(fd, &dump, 0x30, false);
  std::printf("the next dump: %.1f ms\n", 1000 * Seconds(start));

  // The nearest patches as K and similar find them, once read.
  start = Clock::now();
  tone::ToneTable table{made[0].tone, made.size(), sizeof(store::PatchRecord)};
  std::vector<tone::Near> near = tone::Nearest(made[12345 % made.size()].tone, table, 512, true);
  std::printf("512 nearest of %zu tones (in memory): %.1f ms\n", made.size(), 1000 * Seconds(start));

  for (int within : {2, tone::kNearSteps, tone::kMostWithin}) {
    start = Clock::now();
    long pairs = 0;
    tone::ForEachNearPair(table, within, [&](size_t, size_t, int) { ++pairs; });
    std::printf("near-duplicate pairs within %d steps: %ld in %.0f ms (in memory)\n", within, pairs,
                1000 * Seconds(start));
  }
  isclose(fd);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
