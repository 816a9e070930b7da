#include "screen/panel.h"
