// The service's side of the job-state channel: the 20-byte request block and
// the mutex that serialises clients, created when the service starts (an old
// pair of ours is replaced; one that another user planted is refused) with a
// mode that admits only root and, when configured, the operators' group.
// Clients only open them (auxcore/backup/JobStateClient.h). The service
// never takes the mutex. The main loop and one request worker at a time move
// the state word, each with a compare-and-swap, so an acknowledgement that
// comes after a client gave up never answers the next client's request.
#pragma once

#include "auxcore/backup/JobRequestBlock.h"
#include "platform/core/Win32Types.h"
#include "platform/ipc/NamedMutex.h"
#include "platform/ipc/SharedMapping.h"

#include <sys/types.h>

#include <optional>

class CJobStateChannel {
 public:
  // `group` set: mode 0660 with that group, else 0600. ERROR_SUCCESS or the
  // code of the failure.
  DWORD CreateJobStateChannel(std::optional<gid_t> group);
  bool IsOpen() const { return m_block != nullptr; }

  // 3 -> 2: the main loop takes a posted request.
  bool TakePostedRequest();
  DWORD Code() const;
  DWORD JobId() const;
  // 2 -> 1, after the answer word (for a query) was written.
  bool Acknowledge();
  bool Answer(DWORD answer);

  // Removes the block's name, so clients see no service. The view stays
  // mapped until the process ends, as request workers may still acknowledge
  // through it; the mutex stays too.
  void Release();

 private:
  std::optional<platform::SharedMapping> m_mapping;
  std::optional<platform::MappedView> m_view;
  std::optional<platform::NamedMutex> m_mutex;
  JobRequestBlock* m_block = nullptr;
};
