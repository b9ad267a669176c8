// The simulator's built-in texts: callers, cities, what callers do and what
// the sysop broadcasts. Constant tables only; every text fits its field with
// room for the terminating zero (checked at compile time).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/usernet.h"

struct HostActivity {
  uint8_t flag;
  const char* operation;
};

extern const char* const HOST_NAMES[];
extern const size_t HOST_NAME_COUNT;
extern const char* const HOST_CITIES[];
extern const size_t HOST_CITY_COUNT;
extern const HostActivity HOST_ACTIVITIES[];
extern const size_t HOST_ACTIVITY_COUNT;
extern const char* const HOST_BROADCASTS[];
extern const size_t HOST_BROADCAST_COUNT;

extern const char HOST_OP_IDLE[];
extern const char HOST_OP_LOGON[];
extern const char HOST_OP_NEWUSER[];
extern const char HOST_OP_LOGOFF[];
extern const char HOST_OP_EVENT[];
