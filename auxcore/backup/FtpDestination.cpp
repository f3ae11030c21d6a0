#include "auxcore/backup/FtpDestination.h"

#include "auxcore/backup/ReportFile.h"
#include "common/JobLog.h"
#include "jobdef/JobPassword.h"
#include "platform/core/Errors.h"
#include "platform/files/FileHandle.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <algorithm>

namespace {

bool SameFolder(const CString& current, const CString& folderPart) {
  CString folder = folderPart;
  if (folder.GetLength() > 1 && folder[folder.GetLength() - 1] == u'/') folder = folder.Left(folder.GetLength() - 1);
  return current == folder;
}

// Walks from the current folder into the folder part, creating what is
// missing: 0, 1131 (current folder unreadable) or 1140 with the reason.
int ReachFtpFolder(CFtpConnection* connection, const CString& folderPart, CString* message) {
  CString current;
  if (!connection->GetCurrentDirectory(&current)) {
    if (message) *message = connection->LastErrorMessage();
    return kFtpResultCreateError;
  }
  if (folderPart.IsEmpty() || SameFolder(current, folderPart)) return 0;

  CString rest = folderPart;
  CString head;
  // Every round takes at least one character off the rest.
  for (int round = 0; !rest.IsEmpty() && round <= folderPart.GetLength(); ++round) {
    const CString before = rest;
    SplitFtpPathHead(before, head, rest);
    if (rest == before) {
      // "/" alone, or a last folder without "/": the split cannot take it
      // apart, so it is entered whole.
      head = before;
      rest.Empty();
    }
    if (head.IsEmpty()) continue;
    CString createFailure;
    if (!FtpEntryExists(connection, head) && !connection->CreateDirectory(head)) {
      createFailure = connection->LastErrorMessage();
    }
    if (!connection->SetCurrentDirectory(head)) {
      if (message) *message = createFailure.IsEmpty() ? connection->LastErrorMessage() : createFailure;
      return kFtpResultError;
    }
  }
  return 0;
}

}  // namespace

CString ToFtpServerPath(const CString& path) {
  CString server = path;
  server.Replace(u'\\', u'/');
  while (server.Find(u"//") >= 0) server.Replace(u"//", u"/");
  return server;
}

void SplitFtpServerPath(const CString& serverPath, CString& folder, CString& name) {
  const int slash = serverPath.ReverseFind(u'/');
  folder = slash < 0 ? CString() : serverPath.Left(slash + 1);
  name = serverPath.Mid(slash + 1);
}

void SplitFtpPathHead(const CString& path, CString& head, CString& rest) {
  const int p = path.Find(u'/');
  if (p > 0) {
    head = path.Left(p);
    rest = path.Mid(p + 1);
  } else if (p == 0 && path.GetLength() >= 2) {
    const int second = path.Find(u'/', 1);
    if (second > 0) {
      head = path.Left(second);
      rest = path.Mid(second + 1);
    } else {
      head.Empty();
      rest = path.Mid(1);
    }
  } else {
    rest = path;
  }
}

void SplitPathAtLastBackslash(const CString& path, CString& folder, CString& name) {
  const int slash = path.ReverseFind(u'\\');
  folder = slash < 0 ? CString() : path.Left(slash);
  name = path.Mid(slash + 1);
}

std::unique_ptr<CFtpConnection> OpenJobFtpConnection(const CString& host, const CString& user,
                                                     const CString& storedPassword, int port, CString* message,
                                                     bool passive) {
  FtpConnectSettings settings;
  settings.server = host;
  settings.user = user;
  settings.password = DecodePassword(storedPassword);
  settings.port = port;
  settings.passive = passive;
  std::unique_ptr<CFtpConnection> connection = CFtpConnection::Connect(settings, message);
  std::fill(settings.password.str().begin(), settings.password.str().end(), u'\0');
  return connection;
}

BOOL FtpEntryExists(CFtpConnection* connection, const CString& name) {
  if (name.IsEmpty()) return TRUE;
  if (!connection) return FALSE;
  const CString path = connection->ResolvePath(name);
  if (path == u"/") return TRUE;
  const int slash = path.ReverseFind(u'/');
  const CString parent = slash == 0 ? CString(u"/") : path.Left(slash);
  const CString base = path.Mid(slash + 1);
  std::vector<CString> names;
  if (!connection->ListFolder(parent, &names)) return FALSE;
  return std::find(names.begin(), names.end(), base) != names.end() ? TRUE : FALSE;
}

int OpenFtpFile(CFtpConnection* connection, const CString& path, std::unique_ptr<CFtpFile>* file, DWORD access) {
  if (!connection || !file) return 0;
  file->reset();
  CString folder, name;
  SplitFtpServerPath(ToFtpServerPath(path), folder, name);
  if (ReachFtpFolder(connection, folder, nullptr) != 0) return 0;
  // The file is opened in the folder just reached, so that a relative path
  // does not name its folders twice.
  *file = connection->OpenFile(name, access);
  return *file ? 1 : 0;
}

int OpenFtpVolume(CFtpConnection* connection, const CString& volumePath, std::unique_ptr<CFtpFile>* file,
                  CString* message) {
  if (!connection || !file) return kFtpResultConnectionFailed;
  file->reset();
  CString folder, name;
  SplitFtpServerPath(ToFtpServerPath(volumePath), folder, name);
  const int reached = ReachFtpFolder(connection, folder, message);
  if (reached != 0) return connection->LastFailure() == FtpFailure::kCancelled ? kFtpResultCancelled : reached;
  CString current;
  if (!connection->GetCurrentDirectory(&current)) return kFtpResultCreateError;
  *file = connection->OpenFile(name, GENERIC_WRITE);
  if (!*file) {
    if (connection->LastFailure() == FtpFailure::kCancelled) return kFtpResultCancelled;
    if (message) *message = connection->LastErrorMessage();
    return kFtpResultError;
  }
  return 0;
}

void ReportFtpFailure(CJobLog* log, platform::FileHandle* statusFile, const CString& message) {
  const DWORD error = platform::GetLastError();
  if (log) {
    CString line;
    line.Format(u"ERROR! %s", (message.IsEmpty() ? CString(u"The FTP server gave no reason") : message).GetString());
    log->WriteLine(line, error);
  }
  const CString reason = message.IsEmpty() ? CString(u"The FTP server gave no reason") : message;
  if (statusFile) SendStatusString(*statusFile, kIdsFtpError, reason);
}

bool CFtpSetStore::ReadFile(const CString& path, size_t maxBytes, std::vector<BYTE>* out) {
  if (!m_connection || !out) return false;
  if (!m_connection->ReadWholeFile(ToFtpServerPath(path), maxBytes, out)) {
    m_message = m_connection->LastErrorMessage();
    return false;
  }
  return true;
}

bool CFtpSetStore::WriteFile(const CString& path, const std::vector<BYTE>& bytes, bool* writeFailed) {
  if (writeFailed) *writeFailed = false;
  std::unique_ptr<CFtpFile> file;
  if (!m_connection || OpenFtpFile(m_connection, path, &file, GENERIC_WRITE) != 1) {
    if (m_connection) m_message = m_connection->LastErrorMessage();
    return false;
  }
  // A descriptor the server holds only in part is worse than none.
  if (!file->Write(bytes.data(), bytes.size())) {
    m_message = file->LastErrorMessage();
    file->Discard();
    if (writeFailed) *writeFailed = true;
  } else if (file->Close() != 0) {
    m_message = file->LastErrorMessage();
    m_connection->Remove(file->Path());
    if (writeFailed) *writeFailed = true;
  }
  return true;
}
