#include "midi/session_state.h"

namespace midi {

SessionState sessionState;

}  // namespace midi
