#include "midi/session_state.h"
SessionState sessionState;
