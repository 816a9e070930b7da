#include "store/patch_record.h"
