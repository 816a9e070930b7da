#include "app/near_tone.h"

#include <array>
#include <cstring>
#include <string>

#include "app/fatal.h"
#include "isam/isam.h"
#include "pc/console.h"
#include "screen/message.h"
#include "store/patch_store.h"
#include "tone/distance.h"
#include "tone/near.h"

namespace app {

namespace {

constexpr int kMessageRow = 23;

using Tone = std::array<uint8_t, kPatchDataSize>;

struct TonesOnFile {
  int fd = -1;
  long records = -1;  // the file's record count when they were read
  std::vector<Tone> tones;
};
TonesOnFile g_tones;

char* AsBytes(store::PatchRecord* r) { return reinterpret_cast<char*>(r); }

// The tones on file, in tone order; read again when the record count has
// changed (a patch saved or erased here or by another program).
const std::vector<Tone>& Tones(int fd) {
  dictinfo info{};
  if (isindexinfo(fd, &info, 0) < 0) info.nrecords = -1;
  if (g_tones.fd == fd && g_tones.records == info.nrecords && info.nrecords >= 0) return g_tones.tones;
  g_tones = TonesOnFile{};
  keydesc key;
  store::SetPrimaryKey(&key);
  store::PatchRecord r{};
  if (isstart(fd, &key, 0, AsBytes(&r), ISFIRST) >= 0) {
    while (isread(fd, AsBytes(&r), ISNEXT) == 0) {
      Tone t;
      std::memcpy(t.data(), r.tone, t.size());
      g_tones.tones.push_back(t);
    }
    if (iserrno != kIsamEndOfFile) FatalFileError("ReadPatches - isread ISNEXT", store::kPatchFileName, fd);
  }
  g_tones.fd = fd;
  g_tones.records = info.nrecords;
  return g_tones.tones;
}

tone::ToneTable TableOf(const std::vector<Tone>& tones) {
  return {tones.empty() ? nullptr : tones[0].data(), tones.size(), sizeof(Tone)};
}

// The patch of a tone, with its texts as on file now; false when it is gone.
bool ReadByTone(int fd, const Tone& tone, store::PatchRecord* out) {
  *out = store::PatchRecord{};
  std::memcpy(out->tone, tone.data(), tone.size());
  if (isread(fd, AsBytes(out), ISEQUAL) == 0) return true;
  if (iserrno != kIsamNoRecord) FatalFileError("ReadPatches - isread ISEQUAL", store::kPatchFileName, fd);
  return false;
}

// The message line as the last "Like" left it, to tell whether it still
// shows it.
std::string g_said;

void Say(const store::PatchRecord& near, int distance) {
  const char* steps = distance == 1 ? "step" : "steps";
  if (near.description[0] != 0)
    screen::ShowMessage("Like %.10s: %.60s, %d %s away", near.instrument, near.description,
                        distance, steps);
  else
    screen::ShowMessage("Like %.10s, %d %s away", near.instrument, distance, steps);
  g_said = pc::ScreenRowBytes(kMessageRow);
}

}  // namespace

int NearestOnFile(int fd, const uint8_t* tone, store::PatchRecord* out, int most) {
  const std::vector<Tone>& tones = Tones(fd);
  // A few more than asked, for patches erased since the tones were read.
  std::vector<tone::Near> near = tone::Nearest(tone, TableOf(tones), static_cast<size_t>(most) + 16, true);
  int n = 0;
  for (const tone::Near& x : near) {
    if (n == most) break;
    if (ReadByTone(fd, tones[x.index], &out[n])) ++n;
  }
  return n;
}

void SayNearestOnFile(int fd, const store::PatchRecord* record, int type, bool onFile) {
  if (type == 0) return;  // not a tone message: the panel did not change
  if (!g_said.empty() && pc::ScreenRowBytes(kMessageRow) == g_said) screen::ClearMessageLine();
  g_said.clear();
  if (type != 0x30 || onFile) return;
  store::PatchRecord near;
  if (NearestOnFile(fd, record->tone, &near, 1) == 0) return;
  int distance = tone::Distance(record->tone, near.tone);
  if (distance <= tone::kNearSteps) Say(near, distance);
}

}  // namespace app
