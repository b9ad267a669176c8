#include "core/program_state.h"

// The timer starts armed: the client clears this once the list is built.
int32_t timerArmed = 1;
uint16_t selectedNode = 0;
