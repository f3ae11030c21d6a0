// What one worker of the agent works with: the job's settings as the agent
// reads them, the transfer context of one drive group (counts, modes,
// buffers, cipher, connection) and the group's worker parameter. The runner
// owns them; each worker thread uses only its own context, and shares the
// job's settings and filter lists read-only.
#pragma once

#include "common/AesStream.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "vaultcmd/AgentSocket.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

// Compression codes of the opening message.
inline constexpr WORD kAgentCompressionNone = 0;
inline constexpr WORD kAgentCompressionLz = 49418;
inline constexpr WORD kAgentCompressionOutside = 49414;
// Cipher codes of the own cipher stream.
inline constexpr WORD kAgentCipher128 = 129;
inline constexpr WORD kAgentCipher192 = 193;
inline constexpr WORD kAgentCipher256 = 257;

// File data moves in pieces of 128 KiB through a 1 MiB buffer.
inline constexpr size_t kAgentPieceBytes = 131072;
inline constexpr size_t kAgentReadBufferBytes = 1048576;
inline constexpr size_t kAgentLzWorkBytes = 32784;
// A worker's result when its connection failed.
inline constexpr int kAgentConnectionFailed = 257;

struct AgentJobSettings {
  CString name;
  DWORD id = 0;
  BYTE majorType = 0;
  BYTE minorType = 0;
  CString password;  // as stored in the job file
  WORD cipherCode = 0;
  WORD compressionCode = 0;
  bool openFile = false;
  bool outlook = false;
  LONG replaceMode = 0;
  CString destinationHost;
  CString destinationIp;
  std::vector<CString> destinationPaths;
  CString backupFileIp;
  CString computerName;
  CString computerAddress;
  std::vector<CString> sourcePaths;  // of this computer, in document order
  std::vector<CString> includeTypes;
  std::vector<CString> excludeTypes;
  CString port = u"8384";
};

struct TransferContext {
  DWORD filesCounted = 0;
  DWORD foldersCounted = 0;
  QWORD bytesCounted = 0;
  WORD cipherCode = 0;
  WORD compressionCode = 0;
  LONG replaceMode = 0;
  BYTE backupKind = 0;
  std::vector<BYTE> readBuffer;
  std::vector<BYTE> cipherOut;
  std::vector<BYTE> lzOut;
  std::vector<BYTE> lzWork;
  CAgentSocket connection;
  std::optional<FILETIME> referenceTime;
  CAesStream cipher;
  bool hasCipher = false;
  DWORD failures = 0;  // entries that could not be read or restored

  // False when the buffers cannot be had.
  bool AllocateBuffers();
};

struct WorkerParameter {
  TransferContext* context = nullptr;
  std::vector<CString> paths;
  const AgentJobSettings* job = nullptr;
  char16_t letter = 0;
  int result = 0;
};

// One line on standard error, never with the job password; any thread.
void AgentMessage(const CString& text);
// The bits of a key from a cipher code of the own cipher stream.
int CipherKeyBits(WORD cipherCode);
