/*
 * Sizes the buffers of a transfer context, writes message lines to standard error one thread at a
 * time, and turns cipher codes into key lengths.
 */
#include "vaultcmd/TransferContext.h"

#include "common/LzCodec.h"
#include "platform/core/String.h"

#include <cstdio>
#include <mutex>
#include <new>

namespace {
std::mutex g_output;
}

bool TransferContext::AllocateBuffers() {
  try {
    readBuffer.assign(kAgentReadBufferBytes, 0);
    cipherOut.assign(2 * kAgentReadBufferBytes, 0);
    lzOut.assign(kAgentReadBufferBytes + kLzWorstCaseOverhead, 0);
    lzWork.assign(kAgentLzWorkBytes, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void AgentMessage(const CString& text) {
  std::lock_guard<std::mutex> hold(g_output);
  std::fprintf(stderr, "Vaultcmd: %s\n", platform::ToUtf8(text.str()).c_str());
  std::fflush(stderr);
}

int CipherKeyBits(WORD cipherCode) {
  switch (cipherCode) {
    case kAgentCipher192:
      return 192;
    case kAgentCipher256:
      return 256;
    default:
      // Whatever is not one of the two codes above ends here, so 129, 0 and an unknown code give
      // 128 alike.
      return 128;
  }
}
