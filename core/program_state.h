// The program state that the main window keeps and the dialogs read or
// clear. Plain numbers with no window handles, kept below both the shell
// and the dialogs so that neither has to include the other's header for
// them.
#pragma once

#include <cstdint>

// 0: the client starts the update timer at its next message (and sets it).
extern int32_t timerArmed;
// The node selected in the list, 1-based (up to 65535: unsigned, like the
// header's node count); 0 while none is selected.
extern uint16_t selectedNode;
