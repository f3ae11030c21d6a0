#include "platform/services/ServiceCapabilities.h"

#include "platform/core/Errors.h"

#include <sys/capability.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace platform {

DWORD LimitProcessCapabilities(std::initializer_list<int> keep, std::initializer_list<int> bound) {
  const auto listed = [](std::initializer_list<int> list, int c) {
    return std::find(list.begin(), list.end(), c) != list.end();
  };
  cap_t current = cap_get_proc();
  if (!current) return Win32FromErrno(errno);
  cap_flag_value_t setpcap = CAP_CLEAR;
  cap_get_flag(current, CAP_SETPCAP, CAP_EFFECTIVE, &setpcap);
  // The bounding set first, while CAP_SETPCAP is still held.
  if (setpcap == CAP_SET) {
    const int last = static_cast<int>(cap_max_bits());
    for (int c = 0; c < last; ++c) {
      if (listed(keep, c) || listed(bound, c) || CAP_IS_SUPPORTED(c) <= 0) continue;
      if (cap_drop_bound(static_cast<cap_value_t>(c)) != 0) {
        const DWORD error = Win32FromErrno(errno);
        cap_free(current);
        return error;
      }
    }
  }
  // Only what the process holds already stays; the rest goes from every set.
  std::vector<cap_value_t> held;
  for (int c : keep) {
    cap_flag_value_t permitted = CAP_CLEAR;
    if (cap_get_flag(current, static_cast<cap_value_t>(c), CAP_PERMITTED, &permitted) == 0 && permitted == CAP_SET)
      held.push_back(static_cast<cap_value_t>(c));
  }
  cap_free(current);
  cap_t wanted = cap_init();
  if (!wanted) return Win32FromErrno(errno);
  const int count = static_cast<int>(held.size());
  DWORD error = 0;
  if ((count && (cap_set_flag(wanted, CAP_PERMITTED, count, held.data(), CAP_SET) != 0 ||
                 cap_set_flag(wanted, CAP_EFFECTIVE, count, held.data(), CAP_SET) != 0)) ||
      cap_set_proc(wanted) != 0)
    error = Win32FromErrno(errno);
  cap_free(wanted);
  if (error) return error;
  // The ambient set is empty once the inheritable set is; cleared all the same.
  if (CAP_AMBIENT_SUPPORTED() && cap_reset_ambient() != 0) return Win32FromErrno(errno);
  return 0;
}

}  // namespace platform
