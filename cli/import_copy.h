// An import is one step for the user, and it is made one for the disk: when
// no other program has the library open, it is held alone, copied, the
// tones go into the copy without the journal or a sync per tone, and the
// copy, synced once, is swapped in whole (store/pair_swap.h). A kill or a
// power cut during an import then leaves the library as it was or with the
// whole import, and the import costs one sync instead of one per tone.
// A library another program has open is imported into as before, call by
// call, each tone durable on its own.
#pragma once

#include <string>

namespace xchg {

class ImportCopy {
 public:
  // `*fd` is the library, open as OpenLibrary opens it. When it can be held
  // alone, it is, and `*fd` becomes the copy to store into; otherwise (held
  // elsewhere, or the copy cannot be made) `*fd` is the library open as
  // before, or -1 with *error when even that failed.
  void Begin(int* fd, std::string* error);
  bool active() const { return copy_ >= 0; }
  // Puts the copy in place (`keep`: it holds tones to keep), or throws it
  // away, and closes both. False with *error when the library stayed as it
  // was though tones were to be kept.
  bool Finish(bool keep, std::string* error);

 private:
  int library_ = -1;  // held alone while the copy is built
  int copy_ = -1;
  int swapHold_ = -1;
};

}  // namespace xchg
