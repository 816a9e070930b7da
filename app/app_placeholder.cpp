#include "midi/session_state.h"
