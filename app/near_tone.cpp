#include "app/near_tone.h"

#include <cstring>

#include "isam/isam.h"
#include "pc/console.h"
#include "screen/message.h"
#include "store/patch_store.h"
#include "tone/distance.h"

namespace app {

void SayNearestOnFile(int fd, const store::PatchRecord* record) {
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
  if (bestDistance > tone::kNearSteps) return;
  const char* steps = bestDistance == 1 ? "step" : "steps";
  if (best.description[0] != 0)
    screen::ShowMessage("Like %.10s: %.60s, %d %s away", best.instrument, best.description,
                        bestDistance, steps);
  else
    screen::ShowMessage("Like %.10s, %d %s away", best.instrument, bestDistance, steps);
}

}  // namespace app
