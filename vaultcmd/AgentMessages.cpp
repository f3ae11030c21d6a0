/*
 * Frames each outgoing message as an encoded header followed by its payload, and builds the
 * payloads of the records that open a backup. The text and vector senders all end in the first
 * SendAgentMessage. ReceiveHeader leaves a message's payload unread on the connection, so its
 * caller must take or drain exactly that many bytes before it asks for the next header. The reason
 * of a refusal passes from ReceiveHeader to TakeRefusal through a thread-local value, so both have
 * to run on the same thread.
 */
#include "vaultcmd/AgentMessages.h"

#include "common/RemoteSocket.h"
#include "platform/core/Errors.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace {

// The reason of a refusal that ReceiveHeader met on this thread.
thread_local std::optional<DWORD> t_refusal;

}  // namespace

bool SendAgentMessage(CAgentSocket& socket, const CommandHeader& header, const BYTE* payload, size_t size) {
  CommandHeader h = header;
  // The length field of the caller's header is ignored: the copy takes the real size, so header
  // and payload cannot disagree.
  h.length = static_cast<DWORD>(size);
  BYTE raw[kCommandHeaderBytes];
  EncodeCommandHeader(h, raw);
  if (socket.Send(raw, sizeof raw) != static_cast<int>(sizeof raw)) return false;
  // With size 0 the payload pointer is not touched, which lets EndBackupTransfer pass null.
  return size == 0 || socket.Send(payload, size) == static_cast<int>(size);
}

bool SendAgentMessage(CAgentSocket& socket, DWORD code, const std::vector<BYTE>& payload) {
  CommandHeader h;
  h.code = code;
  return SendAgentMessage(socket, h, payload.data(), payload.size());
}

bool SendTextMessage(CAgentSocket& socket, DWORD code, const CString& text) {
  std::vector<BYTE> bytes = EncodeUtf16Text(text.GetLength() > kMaxErrorTextChars ? text.Left(kMaxErrorTextChars) : text);
  bytes.resize(bytes.size() - 2);  // no terminator
  return SendAgentMessage(socket, code, bytes);
}

bool SendErrorText(CAgentSocket& socket, DWORD error, const CString& path) {
  CString text(platform::Win32ErrorText(error));
  // Trimming comes before the test, so a text of nothing but blanks also falls back to the fixed
  // one.
  text.TrimRight();
  if (text.IsEmpty()) text = u"ERROR EXCEPTION";
  if (!path.IsEmpty()) text = path + u": " + text;
  return SendTextMessage(socket, kRemoteErrorText, text);
}

bool ReceiveHeader(CAgentSocket& socket, CommandHeader* header) {
  BYTE raw[kCommandHeaderBytes];
  if (socket.Receive(raw, sizeof raw) != static_cast<int>(sizeof raw)) return false;
  *header = DecodeCommandHeader(raw);
  if (header->code == kRemoteRefused) {
    // Nothing follows a refusal: the service closes the connection.
    t_refusal = header->flags;
    // A caller that looks only at the last error sees a refusal as a reset connection.
    platform::SetLastError(kRemoteConnectionReset);
    return false;
  }
  return true;
}

bool EncodeBackupOpening(const RemoteStart& start, std::vector<BYTE>* payload) {
  std::vector<BYTE> bytes = EncodeRemoteStart(start);
  // A payload over the limit leaves the caller's vector as it was.
  if (bytes.size() > kMaxBackupOpeningPayload) return false;
  *payload = std::move(bytes);
  return true;
}

std::vector<BYTE> EncodeNameRecord(const CString& computer, char16_t letter) {
  std::vector<BYTE> bytes = EncodeRemoteClientName({letter, computer});
  bytes.resize(bytes.size() - 2);  // the name goes without its terminator
  return bytes;
}

std::vector<BYTE> EncodeValueList(const std::vector<CString>& values) {
  CString joined;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) joined += u",";
    joined += values[i];
  }
  // The values "a" and "b" give the count 2 and then "a,b" with its terminator: 4 + 8 = 12 bytes.
  std::vector<BYTE> out(4);
  WriteLe32(out.data(), static_cast<DWORD>(values.size()));
  const std::vector<BYTE> text = EncodeUtf16Text(joined);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::vector<BYTE> EncodeTotals(QWORD entries, QWORD bytes) {
  std::vector<BYTE> out(kTotalsBytes);
  WriteLe64(out.data(), entries);
  WriteLe64(out.data() + 8, bytes);
  return out;
}

std::vector<BYTE> EncodeComputerRecord(const CString& computer, const CString& address) {
  RemoteEntryRecord record;
  record.name = computer + u";" + address;
  if (record.name.GetLength() > kMaxComputerRecordChars) record.name = record.name.Left(kMaxComputerRecordChars);
  return EncodeRemoteEntry(record);
}

bool EndBackupTransfer(CAgentSocket& socket, int limit) {
  CommandHeader end;
  end.code = kRemoteTransferEnd;
  if (!SendAgentMessage(socket, end, nullptr, 0)) return false;
  for (int i = 0; i < limit;) {
    CommandHeader h;
    if (!ReceiveHeader(socket, &h)) return false;
    if (h.code == kRemoteTransferEndReply) return true;
    // The service completing the set says so every second, for as long as
    // that takes; only other messages count against the limit.
    if (h.code == kRemoteStillWorking && h.length == 0) continue;
    // The payload has to leave the stream even though nobody wants it, or its bytes would be
    // decoded as the next header.
    if (!socket.Drain(h.length)) return false;
    ++i;
  }
  return false;
}

std::optional<DWORD> TakeRefusal(CAgentSocket& socket, int waitMs) {
  if (t_refusal) {
    const DWORD reason = *t_refusal;
    // Taking the reason clears it, so it is not reported again for a later connection on this
    // thread.
    t_refusal.reset();
    return reason;
  }
  if (!socket.IsOpen()) return std::nullopt;
  // A send that failed because the service refused and closed: its reason
  // may still wait to be read.
  BYTE raw[kCommandHeaderBytes];
  size_t have = 0;
  // The deadline is set once for the whole header: if the first bytes take 400 of 1000 ms, the
  // rest has at most 600 ms.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (have < sizeof raw) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd wait{socket.Fd(), POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t got = ::recv(socket.Fd(), raw + have, sizeof raw - have, MSG_DONTWAIT);
    if (got <= 0) return std::nullopt;
    have += static_cast<size_t>(got);
  }
  const CommandHeader header = DecodeCommandHeader(raw);
  // The header read here is gone from the connection, so after this nullopt the message stream is
  // out of step; RunBackupTransfer closes the connection next.
  if (header.code != kRemoteRefused) return std::nullopt;
  return header.flags;
}

CString RefusalLine(DWORD reason) {
  if (reason & kRefusedNoSet) {
    // With this flag set, the low 16 bits of the reason are the number of an auxcore string; if
    // that loads empty, the general refusal text stands in.
    CString text = LoadAuxcoreString(reason & 0xFFFFu);
    if (text.IsEmpty()) text = RemoteRefusalText(reason);
    return u"ERROR: the backup service made no set: " + text;
  }
  return u"ERROR: the backup service refused the job: " + RemoteRefusalText(reason);
}
