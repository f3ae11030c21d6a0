// libFuzzer target: the records a remote agent sends and the service and the
// engine decode — TransferStart (also as the kept start record), ClientName
// and the entry records. The first byte picks the decoder; the rest is the
// payload, in a buffer of exactly its size. A decoder fails only when the
// fixed part does not fit, keeps its texts within their bounds, and what it
// gives back encodes to a payload that decodes to the same.
#include "common/RemoteTransfer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool Same(const RemoteStart& a, const RemoteStart& b) {
  return a.majorType == b.majorType && a.minorType == b.minorType && a.compression == b.compression &&
         a.encryptionKind == b.encryptionKind && a.jobId == b.jobId && a.text1 == b.text1 && a.text2 == b.text2 &&
         a.text3 == b.text3;
}

void CheckStart(const RemoteStart& s) {
  if (s.text1.GetLength() > kStartPasswordChars || s.text2.GetLength() > kStartTextChars ||
      s.text3.GetLength() > kStartTextChars)
    std::abort();
  const std::vector<BYTE> again = EncodeRemoteStart(s);
  RemoteStart back;
  if (!DecodeRemoteStart(again.data(), again.size(), &back) || !Same(s, back)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0] % 4;
  const std::vector<BYTE> payload(data + 1, data + size);
  const size_t n = payload.size();
  const BYTE* p = n == 0 ? nullptr : payload.data();
  switch (selector) {
    case 0: {
      RemoteStart s;
      const bool ok = DecodeRemoteStart(p, n, &s);
      if (ok != (n >= kStartFixedBytes)) std::abort();
      if (ok) CheckStart(s);
      break;
    }
    case 1: {
      // The kept record: the payload from offset 24, the rest of the record zero.
      RemoteStartRecord record;
      if (n > 0) std::memcpy(record.bytes + kRemoteStartPayloadOffset, p, std::min(n, kMaxRemoteStartPayload));
      RemoteStart s;
      if (!DecodeRemoteStartRecord(record, &s)) std::abort();
      CheckStart(s);
      break;
    }
    case 2: {
      const RemoteClientName c = DecodeRemoteClientName(p, n);
      if (n < 4 && (c.letter != 0 || !c.name.IsEmpty())) std::abort();
      if (n >= 4 && static_cast<size_t>(c.name.GetLength()) > (n - 4) / 2) std::abort();
      const std::vector<BYTE> again = EncodeRemoteClientName(c);
      const RemoteClientName back = DecodeRemoteClientName(again.data(), again.size());
      if (back.letter != c.letter || back.name != c.name) std::abort();
      break;
    }
    case 3: {
      RemoteEntryRecord e;
      const bool ok = DecodeRemoteEntry(p, n, &e);
      if (ok != (n >= kEntryFixedBytes)) std::abort();
      if (!ok) break;
      if (static_cast<size_t>(e.name.GetLength()) > (n - kEntryFixedBytes) / 2) std::abort();
      const std::vector<BYTE> again = EncodeRemoteEntry(e);
      RemoteEntryRecord back;
      if (!DecodeRemoteEntry(again.data(), again.size(), &back)) std::abort();
      if (back.attributes != e.attributes || back.fileSize != e.fileSize || back.flags != e.flags ||
          back.name != e.name || std::memcmp(&back.creationTime, &e.creationTime, sizeof e.creationTime) != 0 ||
          std::memcmp(&back.lastAccessTime, &e.lastAccessTime, sizeof e.lastAccessTime) != 0 ||
          std::memcmp(&back.lastWriteTime, &e.lastWriteTime, sizeof e.lastWriteTime) != 0)
        std::abort();
      break;
    }
  }
  return 0;
}
