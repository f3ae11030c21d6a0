// The continuous protection service's texts by string id (module
// "Twinsvc"): the service's names and the lines of a job's own log. The English table is built in;
// language files may override it (platform/resources/StringResources.h).
#pragma once

#include "platform/core/Win32Types.h"

enum : UINT {
  kIdsServiceName = 101,  // the service's key
  kIdsDisplayName = 102,
  kIdsDescription = 103,
  kIdsPassBegins = 104,   // no arguments
  kIdsFileFailed = 105,   // source path, destination path, error code
  kIdsPassEnded = 106,    // no arguments
};

// Registers the built-in table once; later calls do nothing.
void RegisterTwinsvcStrings();
