/*
 * Turns the records of a remote connection into bytes and back, field by field at fixed offsets,
 * so neither struct padding nor the host's byte order reaches the wire. Texts go through
 * EncodeUtf16Text and DecodeUtf16Text, and EncodeRemoteMessage puts the header before a finished
 * payload. Decoders that return false leave the caller's output as it was, since they check the
 * size before they assign. Apart from the flag pair at the end, which works on memory shared
 * between threads, the routines keep no state.
 */
#include "common/RemoteTransfer.h"

#include <algorithm>
#include <atomic>

CommandHeader DecodeCommandHeader(const BYTE (&bytes)[kCommandHeaderBytes]) {
  CommandHeader h;
  h.code = ReadLe32(bytes);
  h.flags = ReadLe32(bytes + 4);
  h.length = ReadLe32(bytes + 8);
  h.reserved[0] = ReadLe16(bytes + 12);
  h.reserved[1] = ReadLe16(bytes + 14);
  h.checksum = ReadLe32(bytes + 16);
  h.sourceBytes = ReadLe32(bytes + 20);
  return h;
}

void EncodeCommandHeader(const CommandHeader& h, BYTE (&bytes)[kCommandHeaderBytes]) {
  WriteLe32(bytes, h.code);
  WriteLe32(bytes + 4, h.flags);
  WriteLe32(bytes + 8, h.length);
  WriteLe16(bytes + 12, h.reserved[0]);
  WriteLe16(bytes + 14, h.reserved[1]);
  WriteLe32(bytes + 16, h.checksum);
  WriteLe32(bytes + 20, h.sourceBytes);
}

CString DecodeUtf16Text(const BYTE* data, size_t size) {
  std::u16string text;
  // A trailing odd byte is left unread: a size of 5 gives the units at 0 and 2. With size 0 or 1
  // the data is not touched.
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return CString(std::move(text));
}

std::vector<BYTE> EncodeUtf16Text(const CString& text) {
  std::vector<BYTE> out;
  out.reserve(static_cast<size_t>(text.GetLength()) * 2 + 2);
  for (char16_t unit : text.str()) {
    out.push_back(static_cast<BYTE>(unit));
    out.push_back(static_cast<BYTE>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<BYTE> EncodeRemoteStart(const RemoteStart& start) {
  std::vector<BYTE> out(kStartFixedBytes);
  out[0] = start.majorType;
  out[1] = start.minorType;
  WriteLe16(&out[2], start.compression);
  WriteLe16(&out[4], start.encryptionKind);
  const CString* texts[3] = {&start.text1, &start.text2, &start.text3};
  for (int i = 0; i < 3; ++i) {
    // An empty text is sent as count 0 with no bytes, not as a lone terminator of 2. The second
    // loop must skip the same texts, or the counts and the bodies would no longer line up.
    if (texts[i]->IsEmpty()) {
      WriteLe16(&out[6 + 2 * i], 0);
      continue;
    }
    const std::vector<BYTE> bytes = EncodeUtf16Text(*texts[i]);
    WriteLe16(&out[6 + 2 * i], static_cast<WORD>(std::min<size_t>(bytes.size(), 0xFFFF)));
  }
  WriteLe32(&out[12], start.jobId);
  for (int i = 0; i < 3; ++i) {
    if (texts[i]->IsEmpty()) continue;
    std::vector<BYTE> bytes = EncodeUtf16Text(*texts[i]);
    // Cuts the body exactly as its count was capped, so the next text starts where the decoder
    // looks for it: 40000 characters encode to 80002 bytes, and 65535 are announced and sent.
    bytes.resize(std::min<size_t>(bytes.size(), 0xFFFF));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

bool DecodeRemoteStart(const BYTE* payload, size_t size, RemoteStart* start) {
  if (size < kStartFixedBytes) return false;
  RemoteStart s;
  s.majorType = payload[0];
  s.minorType = payload[1];
  s.compression = ReadLe16(payload + 2);
  s.encryptionKind = ReadLe16(payload + 4);
  s.jobId = ReadLe32(payload + 12);
  size_t at = kStartFixedBytes;
  CString* texts[3] = {&s.text1, &s.text2, &s.text3};
  for (int i = 0; i < 3; ++i) {
    const size_t count = ReadLe16(payload + 6 + 2 * i);
    // The test of at comes first because size - at would wrap once at has passed the end.
    const size_t take = at < size ? std::min(count, size - at) : 0;
    *texts[i] = DecodeUtf16Text(payload + at, take);
    // Moves by the declared count, not by what was taken. With 30 bytes and counts 10, 8 and 4,
    // text 1 fills 16 to 25, text 2 gets the 4 bytes left, and text 3 would start at 34 and comes
    // out empty.
    at += count;
  }
  if (s.text1.GetLength() > kStartPasswordChars) s.text1 = s.text1.Left(kStartPasswordChars);
  if (s.text2.GetLength() > kStartTextChars) s.text2 = s.text2.Left(kStartTextChars);
  if (s.text3.GetLength() > kStartTextChars) s.text3 = s.text3.Left(kStartTextChars);
  *start = std::move(s);
  return true;
}

CString RemoteRefusalText(DWORD reason) {
  switch (reason) {
    case kRefusedNotListed:
      return u"this computer's address is not among the service's remote agents (RemoteAgents in Vaultsvc.ini)";
    case kRefusedNoJob:
      return u"the service has no job file of this job id in its Jobs folder";
    case kRefusedNotASourceHost:
      return u"this computer's address is none of the job's source hosts";
    case kRefusedWrongPassword:
      return u"the job's password is not the one the service keeps";
    case kRefusedWrongUser:
      return u"only root or the job's owner may run the job from this computer";
    case kRefusedTooManyGuesses:
      return u"wrong passwords came from here: tries are refused for a while, try again later";
    case kRefusedOtherDestination:
      return u"the job names another destination than the service's job";
    case kRefusedJobRunning:
      return u"the job is running already";
    case kRefusedNoPassword:
      return u"no password was given: give the agent's restore job the set's password (or the restore job's); "
             u"a set without one goes only to root or the job's owner on the service's own computer";
    default: {
      CString text;
      // A flagged reason equals none of the cases above, so it arrives here: 0x10005 is reported
      // as result 5.
      if (reason & kRefusedNoSet) {
        text.Format(u"the service made no set (result %u)", static_cast<unsigned>(reason & 0xFFFFu));
        return text;
      }
      text.Format(u"refused for reason %u", static_cast<unsigned>(reason));
      return text;
    }
  }
}

std::vector<BYTE> EncodeRestoreRequest(DWORD jobId, const CString& password) {
  std::vector<BYTE> out(6, 0);
  WriteLe32(out.data(), jobId);
  if (!password.IsEmpty()) {
    // Cut before encoding, so the count fits its word: 49 characters and the terminator make at
    // most 100 bytes.
    std::vector<BYTE> text = EncodeUtf16Text(password.Left(kStartPasswordChars));
    WriteLe16(out.data() + 4, static_cast<WORD>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  }
  return out;
}

bool DecodeRestoreRequest(const BYTE* payload, size_t size, DWORD* jobId, CString* password) {
  if (size < 4) return false;
  *jobId = ReadLe32(payload);
  CString text;
  // 4 or 5 bytes hold a job id but no whole count, which means no password and still succeeds.
  if (size >= 6) {
    const size_t count = ReadLe16(payload + 4);
    text = DecodeUtf16Text(payload + 6, std::min(count, size - 6));
  }
  *password = text.GetLength() > kStartPasswordChars ? text.Left(kStartPasswordChars) : text;
  return true;
}

bool SameRemotePassword(const CString& offered, const CString& stored) {
  const std::u16string a = offered.Left(kStartPasswordChars).str();
  const std::u16string b = stored.Left(kStartPasswordChars).str();
  // Every unit of the longer text is looked at, whatever the texts hold.
  const size_t n = std::max(a.size(), b.size());
  // Units past the end of the shorter text count as 0, so a text and the same text followed by
  // zero units would compare equal without the length in diff.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = i < a.size() ? a[i] : 0;
    const char16_t y = i < b.size() ? b[i] : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

DWORD RemoteStartCode(const RemoteStartRecord& record) { return ReadLe32(record.bytes); }

bool DecodeRemoteStartRecord(const RemoteStartRecord& record, RemoteStart* start) {
  // Passes the whole room of 2584 bytes, as the record has no field for the payload's length.
  return DecodeRemoteStart(record.bytes + kRemoteStartPayloadOffset, kMaxRemoteStartPayload, start);
}

std::vector<BYTE> EncodeRemoteClientName(const RemoteClientName& client) {
  std::vector<BYTE> name = EncodeUtf16Text(client.name);
  std::vector<BYTE> out(4);
  WriteLe16(&out[0], static_cast<WORD>(std::min<size_t>(name.size(), 0xFFFF)));
  WriteLe16(&out[2], client.letter);
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

RemoteClientName DecodeRemoteClientName(const BYTE* payload, size_t size) {
  RemoteClientName client;
  // A payload too short for the two words gives letter 0 and an empty name. The count word is not
  // consulted: the name ends at its terminator or with the payload.
  if (size >= 4) {
    client.letter = static_cast<char16_t>(ReadLe16(payload + 2));
    client.name = DecodeUtf16Text(payload + 4, size - 4);
  }
  return client;
}

std::vector<BYTE> EncodeRemoteEntry(const RemoteEntryRecord& e) {
  std::vector<BYTE> name = EncodeUtf16Text(e.name);
  std::vector<BYTE> out(kEntryFixedBytes);
  WriteLe32(&out[0], e.attributes);
  WriteLe32(&out[4], e.creationTime.dwLowDateTime);
  WriteLe32(&out[8], e.creationTime.dwHighDateTime);
  WriteLe32(&out[12], e.lastAccessTime.dwLowDateTime);
  WriteLe32(&out[16], e.lastAccessTime.dwHighDateTime);
  WriteLe32(&out[20], e.lastWriteTime.dwLowDateTime);
  WriteLe32(&out[24], e.lastWriteTime.dwHighDateTime);
  WriteLe64(&out[28], e.fileSize);
  WriteLe32(&out[36], e.flags);
  WriteLe32(&out[40], static_cast<DWORD>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

bool DecodeRemoteEntry(const BYTE* p, size_t size, RemoteEntryRecord* entry) {
  if (size < kEntryFixedBytes) return false;
  RemoteEntryRecord e;
  e.attributes = ReadLe32(p);
  e.creationTime = {ReadLe32(p + 4), ReadLe32(p + 8)};
  e.lastAccessTime = {ReadLe32(p + 12), ReadLe32(p + 16)};
  e.lastWriteTime = {ReadLe32(p + 20), ReadLe32(p + 24)};
  e.fileSize = ReadLe64(p + 28);
  e.flags = ReadLe32(p + 36);
  e.name = DecodeUtf16Text(p + kEntryFixedBytes, size - kEntryFixedBytes);
  *entry = std::move(e);
  return true;
}

std::vector<BYTE> EncodeRemoteMessage(CommandHeader header, const std::vector<BYTE>& payload) {
  // The header is a copy, so the caller's own length stays as it was. A payload of 100 bytes gives
  // length 100 and a message of 124.
  header.length = static_cast<DWORD>(payload.size());
  BYTE raw[kCommandHeaderBytes];
  EncodeCommandHeader(header, raw);
  std::vector<BYTE> out(raw, raw + kCommandHeaderBytes);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void RemoteFlagStore(std::uintptr_t* flag, std::uintptr_t value) {
  // Pairs with the acquire in RemoteFlagLoad: a thread that reads this value also sees what the
  // writer stored before it.
  std::atomic_ref<std::uintptr_t>(*flag).store(value, std::memory_order_release);
}

std::uintptr_t RemoteFlagLoad(const std::uintptr_t* flag) {
  // The cast only lets atomic_ref take the const field; nothing is written through it.
  return std::atomic_ref<std::uintptr_t>(*const_cast<std::uintptr_t*>(flag)).load(std::memory_order_acquire);
}
