// The two enumerations that the service's clients and its engine share:
// the state of a job and the kind of its schedule (32-bit values).
#pragma once

#include "platform/core/Win32Types.h"

namespace twinsvc {

enum JobState : INT {
  JS_UNDEFINED = 0,
  JS_DEACTIVE = 1,
  JS_ACTIVE = 2,
  JS_BACKING_UP = 3,
  JS_SYNCHRONIZING = 4,
};

enum ScheduleCategory : INT {
  SC_UNDEFINED = 0,
  SC_NOW = 1,
  SC_ONCE = 2,
  SC_HOURLY = 3,
  SC_DAILY = 4,
  SC_WEEKLY = 5,
  SC_MONTHLY = 6,
  SC_CONTINUOUS = 7,
};

}  // namespace twinsvc
