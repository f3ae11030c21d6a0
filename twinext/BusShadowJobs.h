// The shadow restore's jobs over the system bus: the continuous protection
// service "Keepline.Twinsvc" through its generated proxies, one connection
// of our own per use.
#pragma once

#include "twinext/ShadowJobs.h"

#include <memory>

namespace twinext {

// Null when the system bus cannot be reached.
std::unique_ptr<IShadowJobs> ConnectShadowJobs();

}  // namespace twinext
