// A remote backup agent for the tests: it connects to the service's command
// port on loopback and speaks the remote transfer messages as an agent does,
// encoding each file's backup stream with the engine's codecs (LZ chunks,
// the AES stream), and misbehaves on cue. Used from the test thread only.
#pragma once

#include "common/RemoteTransfer.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct PeerFile {
  CString path;      // Windows form, as the agent names it
  DWORD checksum = 0;  // CRC-32 of the encoded bytes sent
  QWORD encodedBytes = 0;
  std::string encoded;  // the pieces as sent, back to back
};

class CRemoteTestPeer {
 public:
  struct Options {
    WORD compression = 0;       // 0 or 0xC10A
    WORD encryptionKind = 0;    // 0, 129, 193, 257
    CString password;           // text 1 and the key
    CString destination;        // text 2
    CString jobName = u"Remote";
    BYTE minorType = 1;
    DWORD jobId = 0;
    CString client = u"PC1";
    char16_t letter = u'E';
    std::uint32_t address = 0x7F000001;  // the service's, host order
    bool sendClientName = true;
    // Misbehaviours.
    bool trickle = false;       // every message a few bytes at a time
    long long dropAfterDataBytes = -1;  // close once this many data bytes of files went out
    std::function<void(CRemoteTestPeer&)> beforeEnd;  // extra messages before TransferEnd
  };

  CRemoteTestPeer(int port, Options options);
  ~CRemoteTestPeer();
  bool Connected() const { return m_fd >= 0; }

  // TransferStart (203) as the opening message to the service.
  bool SendStart();
  // Waits for PreviousSetTime (incremental agents wait for it); its time.
  bool ReadPreviousSetTime(QWORD* time);
  // ClientName, ValueList, Totals and the computer entry.
  bool SendPreamble(QWORD fileCount, QWORD byteTotal);
  // A folder record and its stream, and then every file and subfolder under
  // `linuxPath` (depth first, files first), named under `windowsPath`.
  bool SendTree(const std::string& linuxPath, const CString& windowsPath);
  // TransferEnd, then the reply: true when 600 came; false also when the
  // service refused (its reason in `refusal`).
  bool SendEnd();

  // The whole exchange for one source tree.
  bool Backup(const std::string& linuxPath, const CString& windowsPath);

  // Raw access for hostile cases.
  bool SendRaw(const std::vector<BYTE>& bytes);
  bool SendMessage(DWORD code, DWORD flags, const std::vector<BYTE>& payload, DWORD checksum = 0,
                   DWORD sourceBytes = 0);
  bool SendHeaderOnly(DWORD code, DWORD length);
  // Reads until the service closes the connection (bounded): what came.
  std::vector<BYTE> ReadUntilClosed(int seconds = 30);
  // Reads one message (bounded); false when the connection closed first.
  bool ReadMessage(CommandHeader* header, std::vector<BYTE>* payload, int seconds = 30);
  void Close();

  const std::vector<PeerFile>& Files() const { return m_files; }
  const Options& Settings() const { return m_options; }
  QWORD previousTime = 0;  // what PreviousSetTime said
  DWORD refusal = 0;       // the flags word of the service's refusal after TransferEnd
  std::atomic<int> stillWorking{0};  // the service's signals that it completes the set (read from any thread)

 private:
  bool SendEntry(DWORD code, const CString& name, const std::string& linuxPath, QWORD size);
  bool SendStream(DWORD dataCode, const CString& windowsPath, PeerFile* record);
  bool ReadExact(void* buffer, size_t count, int seconds);

  int m_fd = -1;
  Options m_options;
  std::vector<PeerFile> m_files;
  long long m_dataSent = 0;
};
