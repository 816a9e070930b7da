#include "devices/midi/connection.h"
