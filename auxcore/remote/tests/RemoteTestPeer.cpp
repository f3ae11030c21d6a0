/*
 * Plays the agent's side of a remote backup against the service: it opens a TCP connection,
 * announces a source tree, streams each item's encoded data and waits for the verdict. Backup runs
 * the steps in the order the exchange needs: start, preamble, tree, end. Outgoing messages pass
 * through SendRaw, which applies the trickle option, and framed replies come in through
 * ReadMessage. A step that fails returns false and stops those after it. The socket, the options
 * and the running count of data bytes are shared by all steps, so one object serves one
 * connection.
 */
#include "auxcore/remote/tests/RemoteTestPeer.h"

#include "auxcore/backup/SnapshotSession.h"
#include "common/AesStream.h"
#include "common/Crc32.h"
#include "common/LzCodec.h"
#include "platform/core/FileTime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

FILETIME ToFileTime(const struct timespec& ts) { return platform::TimespecToFileTime(ts); }

// Maps the kinds 193 and 257 to 192 and 256 bits; any other value, 129 included, gives 128.
int KeyBits(WORD kind) { return kind == 193 ? 192 : kind == 257 ? 256 : 128; }

}  // namespace

CRemoteTestPeer::CRemoteTestPeer(int port, Options options) : m_options(std::move(options)) {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(m_options.address);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A failed connect leaves m_fd at -1, which Connected() reports and which makes SendRaw return
  // false at once.
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

CRemoteTestPeer::~CRemoteTestPeer() { Close(); }

// Resetting m_fd lets Close run again, as it does in the destructor after a forced drop, without
// closing a descriptor number that may since have been reused.
void CRemoteTestPeer::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool CRemoteTestPeer::SendRaw(const std::vector<BYTE>& bytes) {
  if (m_fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    size_t n = bytes.size() - done;
    // With trickle on, 10 bytes go out as 3, 3, 3 and 1, with a pause before each piece.
    if (m_options.trickle) {
      n = std::min<size_t>(n, 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // send may take fewer bytes than offered, so the loop advances by its result. MSG_NOSIGNAL
    // turns a connection closed by the other end into an error return instead of a SIGPIPE that
    // would end the test process.
    const ssize_t sent = ::send(m_fd, bytes.data() + done, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

bool CRemoteTestPeer::SendMessage(DWORD code, DWORD flags, const std::vector<BYTE>& payload, DWORD checksum,
                                  DWORD sourceBytes) {
  CommandHeader h;
  h.code = code;
  h.flags = flags;
  h.checksum = checksum;
  h.sourceBytes = sourceBytes;
  return SendRaw(EncodeRemoteMessage(h, payload));
}

// Sends no payload whatever length says: a length above 0 announces bytes that the caller must
// send itself or withhold on purpose.
bool CRemoteTestPeer::SendHeaderOnly(DWORD code, DWORD length) {
  CommandHeader h;
  h.code = code;
  h.length = length;
  BYTE raw[kCommandHeaderBytes];
  EncodeCommandHeader(h, raw);
  return SendRaw(std::vector<BYTE>(raw, raw + sizeof raw));
}

bool CRemoteTestPeer::SendStart() {
  RemoteStart s;
  s.majorType = 1;
  s.minorType = m_options.minorType;
  s.compression = m_options.compression;
  s.encryptionKind = m_options.encryptionKind;
  s.jobId = m_options.jobId;
  s.text1 = m_options.password;
  s.text2 = m_options.destination;
  s.text3 = m_options.jobName;
  // The service reads the opening message within a short window: it goes whole.
  const bool trickle = m_options.trickle;
  m_options.trickle = false;
  const bool sent = SendMessage(kRemoteTransferStart, 0, EncodeRemoteStart(s));
  m_options.trickle = trickle;
  return sent;
}

// Polls in slices of 50 ms so that the deadline is checked even when nothing arrives. On false,
// part of the data may already have been taken from the socket, so the stream no longer stands at
// a message boundary.
bool CRemoteTestPeer::ReadExact(void* buffer, size_t count, int seconds) {
  BYTE* at = static_cast<BYTE*>(buffer);
  size_t done = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (done < count && std::chrono::steady_clock::now() < until) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(m_fd, at + done, count - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return done == count;
}

// Header and payload each get the full time, so the default of 30 seconds can become nearly 60.
// The payload is sized from the header before its bytes are read.
bool CRemoteTestPeer::ReadMessage(CommandHeader* header, std::vector<BYTE>* payload, int seconds) {
  BYTE raw[kCommandHeaderBytes];
  if (!ReadExact(raw, sizeof raw, seconds)) return false;
  *header = DecodeCommandHeader(raw);
  payload->assign(header->length, 0);
  return header->length == 0 || ReadExact(payload->data(), payload->size(), seconds);
}

// Returns whatever had arrived when the connection closed, failed or ran out of time; the result
// does not tell these apart.
std::vector<BYTE> CRemoteTestPeer::ReadUntilClosed(int seconds) {
  std::vector<BYTE> got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (m_fd >= 0 && std::chrono::steady_clock::now() < until) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    BYTE buffer[65536];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

// Messages with another code or a payload size other than 8 are dropped, and each new one restarts
// ReadMessage's time limit.
bool CRemoteTestPeer::ReadPreviousSetTime(QWORD* time) {
  for (;;) {
    CommandHeader h;
    std::vector<BYTE> payload;
    if (!ReadMessage(&h, &payload)) return false;
    if (h.code == kRemotePreviousSetTime && payload.size() == 8) {
      *time = ReadLe64(payload.data());
      return true;
    }
  }
}

bool CRemoteTestPeer::SendPreamble(QWORD fileCount, QWORD byteTotal) {
  if (m_options.sendClientName &&
      !SendMessage(kRemoteClientName, 0, EncodeRemoteClientName({m_options.letter, m_options.client})))
    return false;
  std::vector<BYTE> values(4);
  WriteLe32(values.data(), 1);
  const std::vector<BYTE> text = EncodeUtf16Text(u"E:\\");
  values.insert(values.end(), text.begin(), text.end());
  if (!SendMessage(kRemoteValueList, 0, values)) return false;
  // Two little-endian 64-bit values: the file count at offset 0 and the byte total at offset 8.
  std::vector<BYTE> totals(16);
  WriteLe64(totals.data(), fileCount);
  WriteLe64(totals.data() + 8, byteTotal);
  if (!SendMessage(kRemoteTotals, 0, totals)) return false;
  RemoteEntryRecord computer;
  computer.name = m_options.client + u";127.0.0.1";
  return SendMessage(kRemoteComputerEntry, 0, EncodeRemoteEntry(computer));
}

bool CRemoteTestPeer::SendEntry(DWORD code, const CString& name, const std::string& linuxPath, QWORD size) {
  struct stat st {};
  ::lstat(linuxPath.c_str(), &st);
  RemoteEntryRecord e;
  e.attributes = S_ISDIR(st.st_mode) ? 0x10 : 0x20;
  // The stat structure has no creation time, so the modification time stands in for it.
  e.creationTime = ToFileTime(st.st_mtim);
  e.lastAccessTime = ToFileTime(st.st_atim);
  e.lastWriteTime = ToFileTime(st.st_mtim);
  e.fileSize = size;
  e.name = name;
  return SendMessage(code, 0, EncodeRemoteEntry(e));
}

// The file's backup stream in blocks of 256 KiB through the codecs, as the
// engine's own pipeline stores it; every block a data message.
bool CRemoteTestPeer::SendStream(DWORD dataCode, const CString& windowsPath, PeerFile* record) {
  CSnapshotSession session;
  if (session.OpenSource(windowsPath) != 0) return true;  // nothing to stream: the entry stays without data
  const bool lz = m_options.compression == 0xC10A;
  const bool aes = m_options.encryptionKind != 0;
  CAesStream cipher;
  if (aes) {
    // The key is the password's UTF-16 bytes, two for each unit: a password of 6 units gives 12
    // bytes.
    cipher.SetKey(m_options.password.GetString(), static_cast<size_t>(m_options.password.GetLength()) * 2,
                  KeyBits(m_options.encryptionKind));
    cipher.Init();
  }
  const DWORD base = kRemoteBlockData | kRemoteBlockChecksum | (lz ? kRemoteBlockCompressed : 0) |
                     (aes ? kRemoteBlockEnciphered : 0);
  // The output buffers are larger than a block because an encoded block can be longer than its
  // input.
  std::vector<BYTE> block(262144), lzOut(262144 + 400), work(kLzWorkMemorySize), cipherOut(524288);
  DWORD crc = 0;
  for (;;) {
    DWORD filled = 0;
    bool end = false;
    // ReadStream may return less than asked, so a block is filled until it is full or the stream
    // ends: 600000 bytes become blocks of 262144, 262144 and 75712. A stream of exactly 262144
    // bytes needs a second round, which finds the end with nothing filled.
    while (filled < block.size()) {
      const int got = session.ReadStream(block.data() + filled, static_cast<DWORD>(block.size() - filled));
      if (got <= 0) {
        end = true;
        break;
      }
      filled += static_cast<DWORD>(got);
    }
    const BYTE* out = block.data();
    size_t length = filled;
    if (lz) {
      // Cleared for each block so that nothing left from the block before enters its compression.
      std::fill(work.begin(), work.end(), BYTE{0});
      length = filled == 0 ? 0 : LzCompressBlock(block.data(), lzOut.data(), filled, work.data());
      out = lzOut.data();
      if (length != 0 && aes) {
        // Goes in as the room in cipherOut and comes back as the enciphered length.
        size_t e = cipherOut.size();
        cipher.EncryptChunk(lzOut.data(), length, true, cipherOut.data(), e);
        out = cipherOut.data();
        length = e;
      }
    } else if (aes) {
      size_t e = cipherOut.size();
      // Without LZ the cipher runs on across blocks and is told of the end with the last one;
      // compressed chunks above are each enciphered with a fixed true instead.
      cipher.Encrypt(block.data(), filled, end, cipherOut.data(), e);
      out = cipherOut.data();
      length = e;
    }
    // The CRC covers the bytes as sent, after compression and encryption, and runs across all
    // blocks of the item. This matches the restore, which checks its CRC over the stored bytes.
    crc = Crc32Update(crc, out, length);
    std::vector<BYTE> piece(out, out + length);
    const DWORD flags = base | (end ? kRemoteBlockLast : 0);
    // The limit counts data of all items so far and is tested before sending. With a limit of
    // 300000 and plain full blocks, the first 262144 bytes pass; the second block would reach
    // 524288, so its header announces 262144 but 131072 bytes follow. A negative limit turns this
    // off.
    if (m_options.dropAfterDataBytes >= 0 && m_dataSent + static_cast<long long>(length) > m_options.dropAfterDataBytes) {
      // Half of the piece, then the connection goes.
      CommandHeader h;
      h.code = dataCode;
      h.flags = flags;
      h.length = static_cast<DWORD>(length);
      BYTE raw[kCommandHeaderBytes];
      EncodeCommandHeader(h, raw);
      std::vector<BYTE> bytes(raw, raw + sizeof raw);
      bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(length / 2));
      SendRaw(bytes);
      Close();
      return false;
    }
    // An empty block is sent only as the last one, since that message carries the end flag and the
    // item's checksum.
    if ((length != 0 || end) && !SendMessage(dataCode, flags, piece, end ? crc : 0, filled)) return false;
    m_dataSent += static_cast<long long>(length);
    record->encodedBytes += length;
    record->encoded.append(reinterpret_cast<const char*>(out), length);
    if (end) break;
  }
  record->checksum = crc;
  session.CloseTarget();
  return true;
}

bool CRemoteTestPeer::SendTree(const std::string& linuxPath, const CString& windowsPath) {
  PeerFile folder;
  folder.path = windowsPath;
  if (!SendEntry(kRemoteFolderEntry, windowsPath, linuxPath, 0)) return false;
  if (!SendStream(kRemoteFolderData, windowsPath, &folder)) return false;
  m_files.push_back(folder);
  std::vector<fs::directory_entry> entries{fs::directory_iterator(linuxPath), fs::directory_iterator()};
  // Directory iteration has no defined order; sorting makes the sequence of messages and of
  // Files() repeatable.
  std::sort(entries.begin(), entries.end());
  // Files go before subfolders because a file entry carries its bare name, while a folder entry
  // carries its full path. The restore joins a file's name to the latest folder record, so a
  // subfolder sent in between would take over the files after it.
  for (const fs::directory_entry& e : entries) {
    if (e.is_directory()) continue;
    const CString name(e.path().filename().string().c_str());
    PeerFile file;
    file.path = windowsPath + u"\\" + name;
    if (!SendEntry(kRemoteFileEntry, name, e.path().string(), e.file_size())) return false;
    if (!SendStream(kRemoteFileData, file.path, &file)) return false;
    m_files.push_back(file);
  }
  for (const fs::directory_entry& e : entries) {
    if (!e.is_directory()) continue;
    if (!SendTree(e.path().string(), windowsPath + u"\\" + CString(e.path().filename().string().c_str()))) return false;
  }
  return true;
}

// Signals of work in progress are counted and other codes ignored, each restarting the read's time
// limit. A false result with refusal still 0 can mean that a send or a read failed.
bool CRemoteTestPeer::SendEnd() {
  if (m_options.beforeEnd) m_options.beforeEnd(*this);
  if (!SendHeaderOnly(kRemoteTransferEnd, 0)) return false;
  for (;;) {
    CommandHeader h;
    std::vector<BYTE> payload;
    if (!ReadMessage(&h, &payload)) return false;
    if (h.code == kRemoteTransferEndReply) return true;
    if (h.code == kRemoteStillWorking) ++stillWorking;
    if (h.code == kRemoteRefused) {
      refusal = h.flags;
      return false;
    }
  }
}

bool CRemoteTestPeer::Backup(const std::string& linuxPath, const CString& windowsPath) {
  if (!SendStart()) return false;
  if (m_options.minorType == 2) {
    if (!ReadPreviousSetTime(&previousTime)) return false;
  }
  // Counted ahead of the transfer because the preamble announces the totals before the first
  // entry. Regular files of 100 and 50 bytes at any depth give 2 and 150.
  QWORD files = 0, bytes = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(linuxPath)) {
    if (e.is_regular_file()) {
      ++files;
      bytes += e.file_size();
    }
  }
  return SendPreamble(files, bytes) && SendTree(linuxPath, windowsPath) && SendEnd();
}
