#include "app/near_tone.h"

#include <cstring>
#include <string>

#include "isam/isam.h"
#include "pc/console.h"
#include "screen/message.h"
#include "store/patch_store.h"
#include "tone/distance.h"

namespace app {

constexpr int kMessageRow = 23;

namespace {

// The message line as the last "Like" left it, to tell whether it still
// shows it.
std::string g_said;

void Say(const store::PatchRecord& best, int distance) {
  const char* steps = distance == 1 ? "step" : "steps";
  if (best.description[0] != 0)
    screen::ShowMessage("Like %.10s: %.60s, %d %s away", best.instrument, best.description,
                        distance, steps);
  else
    screen::ShowMessage("Like %.10s, %d %s away", best.instrument, distance, steps);
  g_said = pc::ScreenRowBytes(kMessageRow);
}

}  // namespace

void SayNearestOnFile(int fd, const store::PatchRecord* record, int type, bool onFile) {
  if (type == 0) return;  // not a tone message: the panel did not change
  if (!g_said.empty() && pc::ScreenRowBytes(kMessageRow) == g_said) screen::ClearMessageLine();
  g_said.clear();
  if (type != 0x30 || onFile) return;
  keydesc key;
  store::SetPrimaryKey(&key);
  store::PatchRecord scan{};
  store::PatchRecord best{};
  int bestDistance = tone::kNearSteps + 1;
  if (isstart(fd, &key, 0, reinterpret_cast<char*>(&scan), ISFIRST) < 0) return;
  for (long n = 0;; ++n) {
    // The user comes first: a key typed meanwhile ends the look.
    if (n % 256 == 255 && pc::KeyWaiting()) return;
    if (isread(fd, reinterpret_cast<char*>(&scan), ISNEXT) < 0) break;  // the end, or a read
    // that failed: a look that only helps says nothing then
    int d = tone::Distance(record->tone, scan.tone);
    if (d > 0 && d < bestDistance) {
      best = scan;
      bestDistance = d;
      if (d == 1) break;  // none nearer but the tone itself
    }
  }
  if (bestDistance <= tone::kNearSteps) Say(best, bestDistance);
}

}  // namespace app
