#include "vaultsvc/JobStateChannel.h"

#include "platform/core/Errors.h"

#include <unistd.h>

#include <atomic>

namespace {

bool SwapState(DWORD& word, DWORD from, DWORD to) {
  return std::atomic_ref<DWORD>(word).compare_exchange_strong(from, to);
}

}  // namespace

DWORD CJobStateChannel::CreateJobStateChannel(std::optional<gid_t> group) {
  if (m_mapping) return ERROR_ALREADY_EXISTS;
  const platform::CreateOptions options(platform::CreateDisposition::kCreateAlways, group ? 0660 : 0600, group);
  auto mapping = platform::SharedMapping::Create(kJobRequestBlockName, sizeof(JobRequestBlock), options);
  if (!mapping) return platform::GetLastError();
  auto view = mapping->MapView(platform::ObjectAccess::kReadWrite);
  if (!view) {
    DWORD error = platform::GetLastError();
    mapping->Unlink();
    return error;
  }
  auto mutex = platform::NamedMutex::Create(kJobRequestMutexName, false, options);
  if (!mutex) {
    DWORD error = platform::GetLastError();
    mapping->Unlink();
    return error;
  }
  m_mapping = std::move(mapping);
  m_view = std::move(view);
  m_mutex = std::move(mutex);
  m_block = m_view->As<JobRequestBlock>();
  StoreJobRequestWord(m_block->answer, 0);
  StoreJobRequestWord(m_block->code, 0);
  StoreJobRequestWord(m_block->jobId, 0);
  // The word only means something to this process; the process id names it.
  StoreJobRequestWord(m_block->serviceWord, static_cast<DWORD>(::getpid()));
  StoreJobRequestWord(m_block->state, kJobRequestIdle);
  return ERROR_SUCCESS;
}

bool CJobStateChannel::TakePostedRequest() {
  return m_block != nullptr && SwapState(m_block->state, kJobRequestPosted, kJobRequestTaken);
}

DWORD CJobStateChannel::Code() const { return m_block ? LoadJobRequestWord(m_block->code) : 0; }

DWORD CJobStateChannel::JobId() const { return m_block ? LoadJobRequestWord(m_block->jobId) : 0; }

bool CJobStateChannel::Acknowledge() {
  return m_block != nullptr && SwapState(m_block->state, kJobRequestTaken, kJobRequestAnswered);
}

bool CJobStateChannel::Answer(DWORD answer) {
  if (m_block == nullptr || LoadJobRequestWord(m_block->state) != kJobRequestTaken) return false;
  StoreJobRequestWord(m_block->answer, answer);
  return Acknowledge();
}

void CJobStateChannel::Release() {
  if (m_mapping) m_mapping->Unlink();
}
