#include "pc/console.h"

int main() {
  pc::SetTextMode();
  pc::WriteText("Polykeep");
  pc::RestoreTextMode();
  return 0;
}
