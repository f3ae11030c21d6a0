// The service's side of the job-state channel: the 20-byte request block,
// the mutex that serialises clients and the wake-up event that a client sets
// after posting, created when the service starts (an old set of ours is
// replaced; one that another user planted is refused) with a mode that
// admits only root and, when configured, the operators' group. Clients only
// open them (auxcore/backup/JobStateClient.h). The service never takes the
// mutex.
//
// The main loop takes a posted request (3 -> 2) and copies its words at once;
// the answer (2 -> 1) goes back through the request it took, and only while
// no later request has been taken, so an answer that comes after its client
// gave up never answers the next client's request. A thread of this object
// waits on the wake-up event and makes WakeFd() readable, so the main loop
// can wait for a client and for its socket in one poll without polling
// faster than before. Check() notices objects whose header was overwritten
// and makes them anew. Main loop and request workers; one object per service.
#pragma once

#include "auxcore/backup/JobRequestBlock.h"
#include "platform/core/Win32Types.h"
#include "platform/ipc/NamedEvent.h"
#include "platform/ipc/NamedMutex.h"
#include "platform/ipc/SharedMapping.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class CJobStateChannel {
 public:
  struct Objects;

  // One taken request, with the words its client wrote.
  struct Request {
    DWORD code = 0;
    DWORD jobId = 0;
    std::shared_ptr<Objects> objects;  // the objects it was taken from
    std::uint64_t ticket = 0;
  };

  CJobStateChannel() = default;
  ~CJobStateChannel();
  CJobStateChannel(const CJobStateChannel&) = delete;
  CJobStateChannel& operator=(const CJobStateChannel&) = delete;

  // `group` set: mode 0660 with that group, else 0600. ERROR_SUCCESS or the
  // code of the failure.
  DWORD CreateJobStateChannel(std::optional<gid_t> group);
  bool IsOpen() const;

  // 3 -> 2: the main loop takes a posted request.
  std::optional<Request> TakePostedRequest();
  // 2 -> 1 for `request`, after the answer word (for a query) was written;
  // false when its client gave up meanwhile.
  bool Acknowledge(const Request& request);
  bool Answer(const Request& request, DWORD answer);

  // Readable after a client set the wake-up event; -1 before creation.
  int WakeFd() const { return m_wakeFd; }
  // Empties WakeFd() once the main loop has woken.
  void DrainWake();

  enum class Health { kIntact, kRemade, kRemakeFailed };
  // Whether the objects' headers are as made; a damaged set is made anew
  // (clients refuse a damaged object, so until then no client could post).
  // `error` tells why a remake failed.
  Health Check(DWORD& error);

  // Removes the objects' names, so clients see no service, and ends the
  // wake-up thread. The views stay mapped until the process ends, as request
  // workers may still answer through them; the mutex stays too.
  void Release();

 private:
  DWORD MakeObjects(std::shared_ptr<Objects>& made);
  std::shared_ptr<Objects> Current() const;
  void WakeThread();

  std::optional<gid_t> m_group;
  mutable std::mutex m_lock;  // guards m_objects and m_ticket, and every move of the state word
  std::shared_ptr<Objects> m_objects;
  std::uint64_t m_ticket = 0;
  int m_wakeFd = -1;
  std::atomic<bool> m_released{false};
  std::thread m_waker;
};
