// libFuzzer target: the backup service's side of the job-state channel over
// a block whose words a client wrote arbitrarily (any member of the
// operators' group can): the service's channel is made once in a private
// machine root, the input is written through a client's own mapping, and the
// main loop's and a worker's steps run on it. The state only ever moves
// 3 -> 2 -> 1, and only the service's steps move it.
#include "fuzz/FuzzSupport.h"
#include "platform/ipc/SharedMapping.h"
#include "vaultsvc/JobStateChannel.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Channel {
  CJobStateChannel service;
  std::optional<platform::SharedMapping> mapping;
  std::optional<platform::MappedView> view;
  Channel() {
    FuzzRoot();
    if (service.CreateJobStateChannel(std::nullopt) != 0) std::abort();
    mapping = platform::SharedMapping::Open(kJobRequestBlockName, platform::ObjectAccess::kReadWrite, {},
                                            sizeof(JobRequestBlock));
    if (!mapping) std::abort();
    view = mapping->MapView(platform::ObjectAccess::kReadWrite);
    if (!view) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Channel channel;
  JobRequestBlock* block = channel.view->As<JobRequestBlock>();
  BYTE words[sizeof(JobRequestBlock) + 1] = {};
  std::memcpy(words, data, std::min(size, sizeof words));
  std::memcpy(block, words, sizeof(JobRequestBlock));
  const DWORD state = block->state;

  const auto request = channel.service.TakePostedRequest();
  if (request.has_value() != (state == kJobRequestPosted)) std::abort();
  if (!request) {
    if (block->state != state) std::abort();
    return 0;
  }
  if (block->state != kJobRequestTaken) std::abort();
  if (request->code != block->code || request->jobId != block->jobId) std::abort();
  if (request->code == kJobCodeQuery) {
    if (!channel.service.Answer(*request, words[sizeof(JobRequestBlock)] & 1) ||
        block->answer != (words[sizeof(JobRequestBlock)] & 1u))
      std::abort();
  } else if (!channel.service.Acknowledge(*request)) {
    std::abort();
  }
  // A second acknowledgement of one request does nothing.
  if (block->state != kJobRequestAnswered || channel.service.Acknowledge(*request) ||
      channel.service.Answer(*request, 1))
    std::abort();
  return 0;
}
