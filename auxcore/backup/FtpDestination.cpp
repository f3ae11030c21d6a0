/*
 * Puts a backup set's files on an FTP server without replacing a namesake set, and finds what
 * broken-off runs left there. A run claims its number by creating a folder with ClaimFtpRunNumber,
 * sends a file under a name from FtpUploadName through OpenFtpVolume or OpenFtpFile, and gives it
 * its final name with PlaceFtpVolume once it is complete. FindFtpLeftovers recognises those same
 * name forms later and lists the files and claims that may go. ReachFtpFolder moves the
 * connection's current folder, which these calls share, so their order on one connection matters.
 */
#include "auxcore/backup/FtpDestination.h"

#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/SetDescriptor.h"
#include "auxcore/backup/SetNaming.h"
#include "common/JobLog.h"
#include "jobdef/JobPassword.h"
#include "platform/core/Errors.h"
#include "platform/files/FileHandle.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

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

  // "/sets/jan/" is entered in two rounds: first "/sets" with "jan/" left, then "jan" with nothing
  // left. A later head is relative to the folder entered before it.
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
    // A failed creation is not final, because FtpEntryExists also answers FALSE when a folder
    // cannot be listed. Entering the folder decides; the creation's message is kept first, since
    // it is reported in preference to the one from the failed entry.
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
  // Longer runs of slashes need more than one pass: "////" shrinks to "//" and then to "/". The
  // leading "\\" of a network path therefore ends up as a single "/".
  server.Replace(u'\\', u'/');
  while (server.Find(u"//") >= 0) server.Replace(u"//", u"/");
  return server;
}

void SplitFtpServerPath(const CString& serverPath, CString& folder, CString& name) {
  // "/sets/a.QBF" gives "/sets/" and "a.QBF". The folder keeps its slash, which SplitFtpPathHead
  // needs to cut off the last folder; a name without a slash gives an empty folder.
  const int slash = serverPath.ReverseFind(u'/');
  folder = slash < 0 ? CString() : serverPath.Left(slash + 1);
  name = serverPath.Mid(slash + 1);
}

void SplitFtpPathHead(const CString& path, CString& head, CString& rest) {
  // "jan/x/" gives "jan" and "x/"; "/sets/jan/" gives "/sets" and "jan/", the first slash being
  // kept so that the head stays absolute.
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
    // `head` is left as it was here; an unchanged `rest` is the sign to the caller that nothing
    // could be split off.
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
  // The plain password in this local copy is overwritten as soon as Connect returns, whether or
  // not it gave a connection.
  std::fill(settings.password.str().begin(), settings.password.str().end(), u'\0');
  return connection;
}

// Looks the name up in a listing of its parent folder, with an exact comparison of the last
// component. FALSE can thus also mean that the parent could not be listed. The root has no parent
// to list and counts as present, as does an empty name, which is answered before the connection is
// looked at.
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
  // Success is 1 here, while OpenFtpVolume and PlaceFtpVolume answer 0 for it. No message is
  // handed back; WriteFile asks the connection for it.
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

namespace {

// The server folder of the set and the stem its names begin with.
void FtpSetStem(const CString& destinationValue, CString* folder, CString* stem) {
  CString name;
  SplitFtpServerPath(ToFtpServerPath(MakeVolumeBase(destinationValue)), *folder, name);
  *stem = name;
}

// The run number a name of the set carries, or -1 when it is none of the
// set's: "<stem>[.<n>]" then "_..." with ".QBF" (a volume, also under its
// temporary name), ".QBS" or ".claim".
int RunNumberOf(const CString& name, const CString& stem) {
  // With the stem "full", "full_1.QBF" belongs to run 0, "full.12_1.QBF" to run 12 and
  // "full.3.claim" to run 3, while "fuller_1.QBF" leaves "er_1.QBF" and is refused.
  if (stem.IsEmpty() || name.GetLength() <= stem.GetLength() || name.Left(stem.GetLength()).CompareNoCase(stem) != 0)
    return -1;
  CString rest = name.Mid(stem.GetLength());
  int run = 0;
  if (rest.GetLength() >= 2 && rest[0] == u'.' && rest[1] >= u'0' && rest[1] <= u'9') {
    int i = 1;
    // At most nine digits are taken, so the number stays within an int; a tenth digit stays in
    // `rest` and makes the name match nothing.
    long number = 0;
    while (i < rest.GetLength() && i <= 9 && rest[i] >= u'0' && rest[i] <= u'9') number = number * 10 + (rest[i++] - u'0');
    run = static_cast<int>(number);
    rest = rest.Mid(i);
  }
  if (rest.CompareNoCase(u".QBS") == 0 || rest.CompareNoCase(u".claim") == 0) return run;
  if (!rest.IsEmpty() && rest[0] == u'_' && rest.Find(u".QBF") > 0) return run;
  return -1;
}

CString ClaimName(const CString& stem, int run) {
  CString name;
  name.Format(u"%s.%d.claim", stem.GetString(), run);
  return name;
}

}  // namespace

int HighestFtpRunNumber(const std::vector<CString>& names, const CString& destinationValue) {
  CString folder, stem;
  FtpSetStem(destinationValue, &folder, &stem);
  int highest = -1;
  for (const CString& name : names) highest = std::max(highest, RunNumberOf(name, stem));
  return highest;
}

// Takes a run number by creating a folder named after it: of two jobs that try the same name, the
// server lets one succeed. With "full_1.QBF" and "full.1.claim" listed and `from` 0, the highest
// is 1 and "full.2.claim" is tried. An empty `claim` on return means that the number is a proposal
// and no claim of this job stands behind it.
int ClaimFtpRunNumber(CFtpConnection* connection, const CString& destinationValue, int from, CString* claim) {
  if (claim) claim->Empty();
  if (!connection) return from;
  CString folder, stem;
  FtpSetStem(destinationValue, &folder, &stem);
  if (ReachFtpFolder(connection, folder, nullptr) != 0) return from;
  CString current;
  connection->GetCurrentDirectory(&current);
  int run = from;
  for (int round = 0; round < 1000; ++round) {
    std::vector<CString> names;
    if (!connection->ListFolder(current, &names)) return run;
    // The maximum keeps the number from falling below `from` or below one tried before, even when
    // the listing shows lower ones.
    run = std::max(run, HighestFtpRunNumber(names, destinationValue) + 1);
    const CString path = connection->ResolvePath(ClaimName(stem, run));
    if (connection->CreateDirectory(path)) {
      if (claim) *claim = path;
      return run;
    }
    if (connection->LastFailure() == FtpFailure::kCancelled) return run;
    // Another job took the number first: its claim is in the next listing.
    // A server that makes no folder at all gets no claim.
    if (!connection->ListFolder(current, &names)) return run;
    const CString mine = ClaimName(stem, run);
    if (std::none_of(names.begin(), names.end(), [&](const CString& n) { return n.CompareNoCase(mine) == 0; })) return run;
  }
  return run;
}

void ReleaseFtpRunClaim(CFtpConnection* connection, const CString& claim) {
  if (connection && !claim.IsEmpty()) connection->RemoveDirectory(claim);
}

// Rebuilds the claim's name from the destination and run, for a caller that did not keep the path.
// It does not check whose claim it is, so the run must be the caller's own.
void ReleaseFtpRunClaim(CFtpConnection* connection, const CString& destinationValue, int run) {
  if (!connection) return;
  CString folder, stem;
  FtpSetStem(destinationValue, &folder, &stem);
  if (ReachFtpFolder(connection, folder, nullptr) != 0) return;
  connection->RemoveDirectory(connection->ResolvePath(ClaimName(stem, run)));
}

CString FtpUploadName(const CString& volumePath) {
  static std::atomic<unsigned> counter{0};
  // The process id separates processes, the clock value helps to separate runs and machines that
  // share an id, and the counter separates calls within one process. A name such as
  // "full_1.QBF.812-3fa-0.part" must keep this shape, or IsUploadSuffix no longer finds it after a
  // broken run.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  CString name;
  name.Format(u"%s.%d-%x-%u.part", volumePath.GetString(), static_cast<int>(::getpid()),
              static_cast<unsigned>(now & 0xFFFFFFF), counter.fetch_add(1));
  return name;
}

int PlaceFtpVolume(CFtpConnection* connection, const CString& uploadPath, const CString& volumePath, CString* message,
                   CString* placed) {
  if (placed) placed->Empty();
  if (!connection) return kFtpResultConnectionFailed;
  const CString target = connection->ResolvePath(ToFtpServerPath(volumePath));
  const int slash = target.ReverseFind(u'/');
  const CString parent = slash <= 0 ? CString(u"/") : target.Left(slash);
  const CString name = target.Mid(slash + 1);
  std::vector<CString> names;
  // Without a listing there is no telling whether the name is free, so the file is not renamed;
  // some servers replace an existing file on a rename.
  if (!connection->ListFolder(parent, &names)) {
    if (message) *message = connection->LastErrorMessage();
    return kFtpResultError;
  }
  // Never onto a set that is already there: a namesake's.
  if (std::find(names.begin(), names.end(), name) != names.end()) {
    if (message)
      message->Format(u"The name %s is taken on the FTP server by another set; this run's file was not put in its place",
                      target.GetString());
    return kFtpResultError;
  }
  if (!connection->Rename(uploadPath, target)) {
    if (message) *message = connection->LastErrorMessage();
    return kFtpResultError;
  }
  if (placed) *placed = target;
  return 0;
}

int RemoveFtpFileAgain(CFtpConnection* connection, const CString& serverPath, CString* message) {
  if (!connection) return kFtpResultConnectionFailed;
  std::unique_ptr<CFtpConnection> other = connection->ConnectAgain();
  if (!other) {
    if (message) *message = u"The server could not be reached again";
    return kFtpResultError;
  }
  if (!other->Remove(serverPath)) {
    if (message) *message = other->LastErrorMessage();
    return kFtpResultError;
  }
  return 0;
}

namespace {

// The run number of "<stem>[.<N>]<rest>" and the rest; -1 for another name.
// Names are compared exactly: only what this job writes is ever matched.
int SplitRunName(const CString& name, const CString& stem, CString* rest) {
  if (stem.IsEmpty() || name.GetLength() <= stem.GetLength() || name.Left(stem.GetLength()) != stem) return -1;
  CString tail = name.Mid(stem.GetLength());
  int run = 0;
  // A run number starts with 1 to 9, so "full.12_1.QBF" gives 12 and "_1.QBF", while
  // "full.0_1.QBF" gives run 0 with ".0_1.QBF" as the rest. Any longer name with the stem gets a
  // run of 0 or more, so the caller has to judge the rest.
  if (tail.GetLength() >= 2 && tail[0] == u'.' && tail[1] >= u'1' && tail[1] <= u'9') {
    int i = 1;
    long number = 0;
    while (i < tail.GetLength() && i <= 9 && tail[i] >= u'0' && tail[i] <= u'9') number = number * 10 + (tail[i++] - u'0');
    run = static_cast<int>(number);
    tail = tail.Mid(i);
  }
  *rest = tail;
  return run;
}

// True for the suffix FtpUploadName adds: ".<pid>-<hex>-<n>.part".
bool IsUploadSuffix(const CString& text) {
  if (text.GetLength() < 7 || text[0] != u'.' || text.Right(5) != u".part") return false;
  const CString middle = text.Mid(1, text.GetLength() - 6);
  int dashes = 0;
  bool digitsSeen = false;
  for (int i = 0; i < middle.GetLength(); ++i) {
    const char16_t c = middle[i];
    if (c == u'-') {
      if (!digitsSeen) return false;
      ++dashes;
      digitsSeen = false;
      continue;
    }
    const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    // Letters a to f are accepted between the two dashes and nowhere else, because the process id
    // and counter are written in decimal.
    if (!hex || (dashes != 1 && !(c >= u'0' && c <= u'9'))) return false;
    digitsSeen = true;
  }
  return dashes == 2 && digitsSeen;
}

CString LastComponent(const CString& path) {
  const int cut = std::max(path.ReverseFind(u'/'), path.ReverseFind(u'\\'));
  return path.Mid(cut + 1);
}

}  // namespace

// Judges the folder's listing in three steps: sort the names by form, drop volumes whose run has a
// descriptor, then drop volumes that a descriptor names. It returns resolved paths and deletes
// nothing. `ownRun` decides whether a run's remains may be listed; without it the result is empty.
FtpLeftovers FindFtpLeftovers(CFtpConnection* connection, const CString& destinationValue,
                              const std::vector<CString>& volumeTails, const std::function<bool(int run)>& ownRun) {
  FtpLeftovers found;
  if (!connection || !ownRun) return found;
  CString folder, stem;
  FtpSetStem(destinationValue, &folder, &stem);
  CString descriptorFolder, descriptorName;
  SplitFtpServerPath(ToFtpServerPath(MakeDescriptorName(destinationValue, 0)), descriptorFolder, descriptorName);
  const CString descriptorStem = descriptorName.Left(descriptorName.GetLength() - 4);  // without ".QBS"
  if (stem.IsEmpty() || descriptorStem.IsEmpty()) return found;
  // The folder as the volumes' uploads reach it.
  if (ReachFtpFolder(connection, folder, nullptr) != 0) return found;
  CString current;
  if (!connection->GetCurrentDirectory(&current)) return found;
  std::vector<CString> names;
  if (!connection->ListFolder(current, &names)) return found;

  // Uploads under their temporary names are named by no descriptor; a
  // volume under its own name is, when its run wrote its descriptor.
  std::vector<CString> uploads, volumes, descriptors;
  std::vector<std::pair<CString, int>> volumeRuns;
  std::vector<int> describedRuns;
  for (const CString& name : names) {
    CString rest;
    const int descriptorRun = SplitRunName(name, descriptorStem, &rest);
    if (descriptorRun >= 0 && rest == u".QBS") {
      // Descriptors of foreign runs are collected as well, since they too may name a volume that
      // has to stay.
      descriptors.push_back(name);
      describedRuns.push_back(descriptorRun);
      continue;
    }
    if (descriptorRun >= 0 && rest.Left(4) == u".QBS" && IsUploadSuffix(rest.Mid(4)) && ownRun(descriptorRun)) {
      uploads.push_back(name);
      continue;
    }
    const int run = SplitRunName(name, stem, &rest);
    if (run < 0) continue;
    if (rest == u".claim") {
      if (ownRun(run)) found.claims.push_back(connection->ResolvePath(name));
      continue;
    }
    for (const CString& tail : volumeTails) {
      if (tail.IsEmpty() || rest.Left(tail.GetLength()) != tail) continue;
      const CString after = rest.Mid(tail.GetLength());
      // What follows the tail must be nothing or an upload suffix, so a tail that is just the
      // beginning of a longer name does not match and the next one is tried.
      if (!after.IsEmpty() && !IsUploadSuffix(after)) continue;
      if (!ownRun(run)) break;
      if (after.IsEmpty()) {
        volumeRuns.emplace_back(name, run);
      } else {
        uploads.push_back(name);
      }
      break;
    }
  }
  for (const auto& [name, run] : volumeRuns) {
    if (std::find(describedRuns.begin(), describedRuns.end(), run) == describedRuns.end()) volumes.push_back(name);
  }

  // A volume that any descriptor of the set names stays, whatever run made
  // it; when a descriptor cannot be read or makes no sense, nothing is
  // judged.
  std::vector<CString> named;
  // With no volume in question the descriptors need not be fetched; the uploads are still reported
  // below.
  if (volumes.empty()) descriptors.clear();
  for (const CString& name : descriptors) {
    std::vector<BYTE> bytes;
    SetDescriptor descriptor;
    if (!connection->ReadWholeFile(connection->ResolvePath(name), kMaxDescriptorBytes, &bytes) ||
        ParseSetDescriptor(bytes.data(), bytes.size(), &descriptor) != 0) {
      found.claims.clear();
      return found;
    }
    // Stored names may carry a folder with either separator, while the listing is compared by bare
    // names, so just the last component is kept.
    for (const CString& own : descriptor.ownNames) named.push_back(LastComponent(own));
    for (const CString& chained : descriptor.chainNames) named.push_back(LastComponent(chained));
  }
  for (const CString& name : volumes) {
    if (std::find(named.begin(), named.end(), name) == named.end()) found.files.push_back(connection->ResolvePath(name));
  }
  for (const CString& name : uploads) found.files.push_back(connection->ResolvePath(name));
  return found;
}

CString FtpReasonText(const CString& message) {
  return message.IsEmpty() ? CString(u"The FTP server gave no reason") : message;
}

void ReportFtpFailure(CJobLog* log, platform::FileHandle* statusFile, const CString& message) {
  // Read before the text is formatted, as those calls could change the thread's last error.
  const DWORD error = platform::GetLastError();
  const CString reason = FtpReasonText(message);
  if (log) {
    CString line;
    line.Format(u"ERROR! %s", reason.GetString());
    log->WriteLine(line, error);
  }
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

// The two answers differ: false means that the upload could not be opened, true with
// `*writeFailed` set means that writing, closing or renaming failed. A caller has to look at both
// before it counts the file as stored.
bool CFtpSetStore::WriteFile(const CString& path, const std::vector<BYTE>& bytes, bool* writeFailed) {
  if (writeFailed) *writeFailed = false;
  std::unique_ptr<CFtpFile> file;
  // Written under a temporary name and renamed only onto a free name, as
  // the volumes are: a failed run leaves no half descriptor, and a set of
  // the same name already there keeps its own.
  if (!m_connection || OpenFtpFile(m_connection, FtpUploadName(path), &file, GENERIC_WRITE) != 1) {
    if (m_connection) m_message = m_connection->LastErrorMessage();
    return false;
  }
  if (!file->Write(bytes.data(), bytes.size())) {
    m_message = file->LastErrorMessage();
    file->Discard();
    if (writeFailed) *writeFailed = true;
  } else {
    // The server's reply (a 552, say) or the taken name says why; the upload goes.
    bool placed = false;
    // Closing comes first because it brings the server's verdict on the whole transfer; a rename
    // before it could give the final name to an incomplete file.
    if (file->Close() != 0) {
      m_message = file->LastErrorMessage();
    } else {
      placed = PlaceFtpVolume(m_connection, file->Path(), path, &m_message) == 0;
    }
    if (!placed) {
      // Over a login of its own: the job's connection may be the one that
      // was cancelled or left waiting.
      file->Discard();
      if (writeFailed) *writeFailed = true;
    }
  }
  return true;
}
