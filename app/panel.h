// The whole front panel from the current record and the run's settings.
#pragma once

#include "store/patch_record.h"

namespace app {

void ShowPanel(const store::PatchRecord* record);
// Hands the panel's drawing operations to the instrument messages.
void ConnectPanelToMessages();

}  // namespace app
