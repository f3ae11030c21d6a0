/*
 * Turns the document's options and the FTP site list into byte images and back, and moves those
 * images between memory and the user's option folder. Saving builds the complete image first and
 * then hands it to WriteOptionFile, so a problem met while building leaves the old file alone.
 * Loading reads the whole file through ReadOptionFileBytes and parses it from memory, with lengths
 * checked against the bytes left. The two option files share one fixed record followed by variable
 * entries, while the site file is a plain sequence of counted strings. Writer and reader must keep
 * the same order of parts, since no part carries a tag.
 */
#include "jobdef/document/OptionFiles.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/RegularFileRead.h"
#include "platform/archive/ArchiveFile.h"
#include "platform/core/Errors.h"
#include "platform/files/FileHandle.h"
#include "platform/files/FileSystem.h"
#include "platform/protect/DataProtection.h"
#include "platform/registry/Registry.h"
#include "vaultdesk/locations/LocationNode.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// ---- text fields ----

template <size_t N>
void PutText(char16_t (&field)[N], const CString& text) {
  // One unit is kept for the terminator, so a field of 50 units takes at most 49. The units behind
  // the terminator are not touched: callers zero the record beforehand.
  const size_t n = std::min(static_cast<size_t>(text.GetLength()), N - 1);
  std::memcpy(field, text.GetString(), n * sizeof(char16_t));
  field[n] = 0;
}

// A field without terminator is cut at its last unit.
CString GetText(const char16_t* field, size_t units) {
  // The scan stops at the field's end, so a field filled to the brim is not read past. With 4
  // units "abcd" and no zero, n reaches 4 and is set back to 3, giving "abc". `units` must be at
  // least 1, or the set-back would wrap.
  size_t n = 0;
  while (n < units && field[n] != 0) ++n;
  if (n == units) n = units - 1;
  return CString(std::u16string(field, n));
}

template <size_t N>
CString GetText(const char16_t (&field)[N]) {
  return GetText(field, N);
}

// Units of a field at `offset` in raw bytes (little-endian).
CString GetTextAt(std::string_view bytes, size_t offset, size_t units) {
  // The caller must have checked that 2 * units bytes follow `offset`, as the indexing does not.
  // Units are put together byte by byte because the offset in the file image need not be aligned
  // for char16_t.
  std::u16string s(units, u'\0');
  for (size_t i = 0; i < units; ++i)
    s[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[offset + 2 * i]) |
                                 (static_cast<unsigned char>(bytes[offset + 2 * i + 1]) << 8));
  return GetText(s.data(), units);
}

void AppendTextField(std::string& out, const CString& text, size_t units) {
  // The field always grows the output by 2 * units bytes, whatever the text's length; the reader
  // finds the next entry by that fixed width. A path list entry has 130 units and so keeps up to
  // 129 of a text. The zeros from resize serve as terminator and filling.
  const size_t n = std::min(static_cast<size_t>(text.GetLength()), units - 1);
  const size_t start = out.size();
  out.resize(start + units * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    const char16_t c = text.GetAt(static_cast<int>(i));
    out[start + 2 * i] = static_cast<char>(c & 0xFF);
    out[start + 2 * i + 1] = static_cast<char>(c >> 8);
  }
}

// Items are written without a count; the reader takes them until the bytes run out. They must
// therefore be the last part of a file.
void AppendMyProfileItems(std::string& out, const std::vector<MyProfileItem>& items) {
  for (const MyProfileItem& item : items) {
    AppendTextField(out, item.displayName, kMyProfileNameUnits);
    AppendTextField(out, item.path, kMyProfilePathUnits);
  }
}

std::string RecordBytes(const BackupOptionRecord& r) {
  // Copies the record as it lies in memory, padding included. That is why callers zero it before
  // filling, and why the stored form rests on the packed layout and a little-endian machine.
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

void ShowWriteFailure(IUiServices* ui, const std::string& path, DWORD error) {
  if (!ui) return;
  CString text;
  // The system's text is trimmed at its end so that the message does not close with stray blank
  // space.
  CString system(platform::Win32ErrorText(error));
  system.TrimRight();
  text.Format(u"%s could not be written.\n%s", platform::FromUtf8(path).c_str(), system.GetString());
  SkinMessageBox(*ui, text, kMbIconError);
}

DWORD WriteOptionFile(const std::string& path, const std::string& bytes) {
  // An empty path means that there is no option folder. It becomes an error code here, so callers
  // handle it like a failed write. Mode 0600 lets only the owner read and write the file.
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  return platform::ReplaceFileLinux(path, bytes, 0600);
}

// Takes single fields because the record holds two disc groups under different names, one for file
// jobs and one for images. The disc name is left to the caller, as its width differs: 256 units
// against 312.
void FillDisc(const DiscOptions& d, BYTE& method, DWORD& speed, BYTE& contain, BYTE& eject, BYTE& device,
              char16_t (&speedText)[50]) {
  method = d.method;
  speed = d.maxWriteSpeed;
  contain = d.containData;
  eject = d.eject;
  device = d.deviceInterface;
  PutText(speedText, d.writeSpeedText);
}

// The reverse of FillDisc with the same parameter order. Three of the bytes stand side by side, so
// swapped arguments would compile and silently exchange settings.
void TakeDisc(DiscOptions& d, BYTE method, DWORD speed, BYTE contain, BYTE eject, BYTE device,
              const char16_t (&speedText)[50]) {
  d.method = method;
  d.maxWriteSpeed = speed;
  d.containData = contain;
  d.eject = eject;
  d.deviceInterface = device;
  d.writeSpeedText = GetText(speedText);
}

}  // namespace

// ---------------------------------------------------------------- paths

std::string OptionFolderLinux() {
  const std::string config = platform::UserConfigFolder();
  if (config.empty()) return std::string();
  const std::string folder = config + "/Option";
  // Runs on each path query, for reading as well as saving. The path is returned without a check
  // that the folder now exists; if it does not, the later file access fails and is handled there.
  platform::CreateDirectoryTreeLinux(folder);
  return folder;
}

std::string GetBackupOptionFilePath() {
  const std::string folder = OptionFolderLinux();
  return folder.empty() ? std::string() : folder + "/BackupOption.BOF";
}

std::string GetMigrateOptionFilePath() {
  const std::string folder = OptionFolderLinux();
  return folder.empty() ? std::string() : folder + "/MigrateOption.BOF";
}

std::string GetFtpSiteFilePath() {
  const std::string path = GetBackupOptionFilePath();
  // Built on the backup option path, so the site file lies beside it as BackupOption.BOF.ftp and
  // an empty path stays empty.
  return path.empty() ? std::string() : path + ".ftp";
}

// ---------------------------------------------------------- option files

BOOL CTarvik32Doc::SaveBackupOptions() {
  const BackupOptions& o = m_options;
  BackupOptionRecord r;
  // Zeroing comes first because several fields are not set below: the paddings, the password
  // fields and the migration action. It also clears the rest of each text field behind its
  // terminator.
  std::memset(&r, 0, sizeof r);
  r.compare = o.compare ? 1 : 0;
  r.tone = o.tone ? 1 : 0;
  r.compression = o.compression;
  r.optionWord1 = o.optionWord1;
  r.optionWord2 = o.optionWord2;
  r.optionWord3 = o.optionWord3;
  r.outlook = o.outlook;
  FillDisc(o.fileDisc, r.fileMethod, r.fileMaxWriteSpeed, r.fileContainData, r.fileEject, r.fileDeviceInterface,
           r.fileWriteSpeedText);
  PutText(r.fileDiscName, o.fileDisc.discName);
  PutText(r.ftpServer, o.ftpServer);
  r.ftpPort = o.ftpPort;
  PutText(r.ftpUser, o.ftpUser);
  PutText(r.backupFileName, o.backupFileName);
  PutText(r.destinationPath, o.destinationPath);
  r.usePassword = o.usePassword;
  r.encrypt = o.encrypt;
  r.keySizeCode = o.keySizeCode;
  r.filterAction = o.filterAction;
  r.filterAudio = o.filterAudio;
  r.filterPictures = o.filterPictures;
  r.filterVideo = o.filterVideo;
  r.filterDocuments = o.filterDocuments;
  r.filterCustom = o.filterCustom;
  PutText(r.customTypes, o.customTypes);
  r.notificationWord = o.notificationWord;
  PutText(r.notificationText, o.notificationText);
  PutText(r.sender, o.sender);
  PutText(r.recipients1, o.recipients1);
  PutText(r.recipients2, o.recipients2);
  r.openFiles = o.openFiles;
  r.virusScan = o.virusScan;
  r.virusScanAction = o.virusScanAction;
  for (int i = 0; i < 6; ++i) PutText(r.scriptText[i], o.scriptText[i]);
  r.imageCompression = o.imageCompression;
  r.imageVerification = o.imageVerification;
  r.imageSpanSize = o.imageSpanSize;
  PutText(r.notificationShort, o.notificationShort);
  r.retainFullPath = o.retainFullPath;
  r.syncDeletion = o.syncDeletion;
  r.optionWord6 = o.optionWord6;
  r.coverPrinting = o.coverPrinting;
  r.optionWord4 = o.optionWord4;
  r.optionWord9 = o.optionWord9;
  FillDisc(o.imageDisc, r.imageMethod, r.imageMaxWriteSpeed, r.imageContainData, r.imageEject,
           r.imageDeviceInterface, r.imageWriteSpeedText);
  PutText(r.imageDiscName, o.imageDisc.discName);
  // These counts are the only mark of where one path list ends and the next begins, so they must
  // match the entries appended below.
  r.pathCount1 = static_cast<DWORD>(o.pathList1.size());
  r.pathCount2 = static_cast<DWORD>(o.pathList2.size());
  PutText(r.optionText1, o.optionText1);
  PutText(r.optionText2, o.optionText2);
  r.spanSize = o.spanSize;

  // The order is fixed: record, first list, second list, profile items. With two paths in the
  // first list and one in the second, the items start at 7376 + 3 * 260 = 8156.
  std::string bytes = RecordBytes(r);
  for (const CString& p : o.pathList1) AppendTextField(bytes, p, kPathEntryBytes / 2);
  for (const CString& p : o.pathList2) AppendTextField(bytes, p, kPathEntryBytes / 2);
  AppendMyProfileItems(bytes, o.myProfileItems);

  const std::string path = GetBackupOptionFilePath();
  // A nonzero code is a failure. Without an option folder there is no path to show, so the message
  // names the bare file.
  if (DWORD rc = WriteOptionFile(path, bytes)) {
    ShowWriteFailure(&Ui(), path.empty() ? std::string("BackupOption.BOF") : path, rc);
    return FALSE;
  }
  // The document's counts follow only after the file is written; a failed save leaves them as they
  // were.
  m_options.pathCount1 = r.pathCount1;
  m_options.pathCount2 = r.pathCount2;
  return TRUE;
}

BOOL CTarvik32Doc::SaveMigrationOptions() {
  BackupOptionRecord r;
  std::memset(&r, 0, sizeof r);
  const DiscOptions& d = m_options.migrationDisc;
  // The migration disc borrows the record's file disc fields, so this file has the same layout as
  // the backup option file. The path counts stay zero, which puts the profile items directly
  // behind the record.
  FillDisc(d, r.fileMethod, r.fileMaxWriteSpeed, r.fileContainData, r.fileEject, r.fileDeviceInterface,
           r.fileWriteSpeedText);
  PutText(r.fileDiscName, d.discName);
  r.migrationAction = m_options.migrationAction;
  std::string bytes = RecordBytes(r);
  AppendMyProfileItems(bytes, m_options.myProfileItems);
  const std::string path = GetMigrateOptionFilePath();
  if (DWORD rc = WriteOptionFile(path, bytes)) {
    ShowWriteFailure(&Ui(), path.empty() ? std::string("MigrateOption.BOF") : path, rc);
    return FALSE;
  }
  return TRUE;
}

BOOL ApplyBackupOptionBytes(std::string_view bytes, BackupOptions& o) {
  // Shorter than the record is no option file: the defaults stay.
  if (bytes.size() < sizeof(BackupOptionRecord)) return FALSE;
  BackupOptionRecord r;
  // Copied rather than cast, since the view's bytes need not be suitably aligned. The length test
  // above is the only refusal; from here on the function returns TRUE and shorter trailing parts
  // just yield fewer entries.
  std::memcpy(&r, bytes.data(), sizeof r);
  // Every value the writer stores comes back, so the user's defaults survive
  // a restart and a loaded file writes back byte for byte. Not taken: the
  // three password fields (always zero, the file keeps no password), the
  // use-password flag (without its password every job would be protected by
  // an empty one, which the user never chose: the user sets it again on the
  // security page) and the migration action (the migration option file's).
  o.compare = r.compare ? 1 : 0;
  o.tone = r.tone ? 1 : 0;
  o.compression = r.compression;
  o.optionWord1 = r.optionWord1;
  o.optionWord2 = r.optionWord2;
  o.optionWord3 = r.optionWord3;
  o.outlook = r.outlook;
  TakeDisc(o.fileDisc, r.fileMethod, r.fileMaxWriteSpeed, r.fileContainData, r.fileEject, r.fileDeviceInterface,
           r.fileWriteSpeedText);
  o.fileDisc.discName = GetText(r.fileDiscName);
  o.ftpServer = GetText(r.ftpServer);
  o.ftpPort = r.ftpPort;
  o.ftpUser = GetText(r.ftpUser);
  o.backupFileName = GetText(r.backupFileName);
  o.destinationPath = GetText(r.destinationPath);
  o.encrypt = r.encrypt;
  o.keySizeCode = r.keySizeCode;
  o.filterAction = r.filterAction;
  o.filterAudio = r.filterAudio;
  o.filterPictures = r.filterPictures;
  o.filterVideo = r.filterVideo;
  o.filterDocuments = r.filterDocuments;
  o.filterCustom = r.filterCustom;
  o.customTypes = GetText(r.customTypes);
  o.notificationWord = r.notificationWord;
  o.notificationText = GetText(r.notificationText);
  o.sender = GetText(r.sender);
  o.recipients1 = GetText(r.recipients1);
  o.recipients2 = GetText(r.recipients2);
  o.openFiles = r.openFiles;
  o.virusScan = r.virusScan;
  o.virusScanAction = r.virusScanAction;
  // Each script text is cut at its own 260 units, so an unterminated one cannot run into the next.
  for (int i = 0; i < 6; ++i) o.scriptText[i] = GetText(r.scriptText[i]);
  o.imageCompression = r.imageCompression;
  o.imageVerification = r.imageVerification;
  o.imageSpanSize = r.imageSpanSize;
  o.notificationShort = GetText(r.notificationShort);
  o.retainFullPath = r.retainFullPath;
  o.syncDeletion = r.syncDeletion;
  o.optionWord6 = r.optionWord6;
  o.coverPrinting = r.coverPrinting;
  o.optionWord4 = r.optionWord4;
  o.optionWord9 = r.optionWord9;
  TakeDisc(o.imageDisc, r.imageMethod, r.imageMaxWriteSpeed, r.imageContainData, r.imageEject,
           r.imageDeviceInterface, r.imageWriteSpeedText);
  o.imageDisc.discName = GetText(r.imageDiscName);
  o.optionText1 = GetText(r.optionText1);
  o.optionText2 = GetText(r.optionText2);
  o.spanSize = r.spanSize;

  // The counts are bounded by the entries the file really holds.
  size_t pos = sizeof r;
  // Advances the shared `pos` past what it reads, so the calls must follow the file's order. With
  // 600 bytes left and a count of 5, 600 / 260 allows two entries; `pos` moves 520 and the return
  // value is 2. Because `pos` never passes the end, the subtraction cannot wrap.
  auto readEntries = [&](DWORD count, std::vector<CString>& list) {
    list.clear();
    const size_t available = (bytes.size() - pos) / kPathEntryBytes;
    const size_t n = std::min<size_t>(count, available);
    for (size_t i = 0; i < n; ++i, pos += kPathEntryBytes) list.push_back(GetTextAt(bytes, pos, kPathEntryBytes / 2));
    return static_cast<DWORD>(n);
  };
  // The options keep the number of entries really read, not the stored count, so count and list
  // agree even for a shortened file.
  o.pathCount1 = readEntries(r.pathCount1, o.pathList1);
  o.pathCount2 = readEntries(r.pathCount2, o.pathList2);
  // Cleared first so that loading replaces the items instead of adding to them. If 3000 bytes are
  // left, two items of 1044 are read and 912 bytes are dropped.
  o.myProfileItems.clear();
  // A trailing part shorter than an item is dropped.
  while (bytes.size() - pos >= kMyProfileItemBytes) {
    MyProfileItem item;
    item.displayName = GetTextAt(bytes, pos, kMyProfileNameUnits);
    // The name fills 262 units or 524 bytes, so the path begins at byte 524; its 520 bytes
    // complete the 1044 of an item.
    item.path = GetTextAt(bytes, pos + kMyProfileNameUnits * 2, kMyProfilePathUnits);
    o.myProfileItems.push_back(std::move(item));
    pos += kMyProfileItemBytes;
  }
  return TRUE;
}

namespace {

// An option file's bytes, read as job files are read (a regular file only,
// never waiting on a FIFO, at most the job file limit). False when it is
// missing (quietly) or refused (the reason, naming the path, in `refusal`).
bool ReadOptionFileBytes(const std::string& path, std::string& bytes, std::string& refusal) {
  refusal.clear();
  const HRESULT hr = jobdef::ReadRegularFile(path, bytes, jobdef::kMaxJobFileBytes, &refusal);
  if (SUCCEEDED(hr)) return true;
  // Callers show a message only when `refusal` is not empty. Clearing it here keeps a user who has
  // never saved options from getting an error.
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND))
    refusal.clear();
  bytes.clear();
  return false;
}

}  // namespace

void CTarvik32Doc::LoadBackupOptions() {
  // The reset comes before every early return, so each failure below ends with the defaults and
  // not with values from an earlier load.
  ResetBackupOptions();
  const std::string path = GetBackupOptionFilePath();
  if (path.empty()) return;
  std::string bytes, refusal;
  if (!ReadOptionFileBytes(path, bytes, refusal)) {
    // The defaults stay; the file is left as it is for the user to mend.
    if (!refusal.empty())
      SkinMessageBox(*m_ui, CString(platform::FromUtf8("The backup option file " + refusal +
                                                        ". The default options are used.")),
                     kMbIconError);
    return;
  }
  // The type list follows the loaded groups.
  if (ApplyBackupOptionBytes(bytes, m_options)) BuildFilterTypes();
}

void CTarvik32Doc::LoadOptionsOrDefaults() {
  // Set before loading, so that the value in a readable option file replaces it.
  m_options.optionWord1 = 1;
  // A missing or refused file leaves the defaults.
  LoadBackupOptions();
}

// -------------------------------------------------------- FTP site file

void WriteFileString(std::string& out, const CString& text) {
  // The count is in UTF-16 units, not bytes. "ab" is stored as 02 00 00 00 61 00 62 00, and an
  // empty text as four zero bytes.
  const DWORD n = static_cast<DWORD>(text.GetLength());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  for (DWORD i = 0; i < n; ++i) {
    const char16_t c = text.GetAt(static_cast<int>(i));
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
}

namespace {

// Needs `*pos` within the data, or the subtraction would wrap. On failure neither position nor
// value changes. The low byte comes first: 2C 01 00 00 gives 300.
bool ReadU32(std::string_view data, size_t* pos, DWORD* value) {
  if (data.size() - *pos < 4) return false;
  DWORD v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<DWORD>(static_cast<unsigned char>(data[*pos + i])) << (8 * i);
  *pos += 4;
  *value = v;
  return true;
}

// The stored text of a password: protected for the user, never in clear.
bool StoredPassword(const CFtpSiteNode& site, const CString& password, CString& stored) {
  // A password that could not be opened at loading is written back in its stored form. This test
  // must come first: such a site was loaded with an empty password, and the next test would store
  // that and lose the sealed one.
  if (!site.GetUnreadablePassword().IsEmpty()) {
    stored = site.GetUnreadablePassword();
    return true;
  }
  // An empty password is stored as an empty string without prefix; ParseFtpSites then takes it as
  // it stands, with nothing to unseal.
  if (password.IsEmpty()) {
    stored.Empty();
    return true;
  }
  const std::string utf8 = platform::ToUtf8(password.str());
  std::string sealed;
  // The failure goes up to SaveFtpSites, which gives up the whole save.
  if (platform::ProtectData(utf8, sealed) != ERROR_SUCCESS) return false;
  // The sealed bytes are binary, so they are stored as base64 to fit the file's text strings. The
  // prefix tells the reader to unseal them.
  stored = CString(kProtectedPasswordPrefix) + Base64Of(sealed);
  return true;
}

}  // namespace

CString Base64Of(const std::string& bytes) {
  std::string text;
  // With `true` the source pumps all its input in the constructor, so `text` is complete on the
  // next line. Each Crypto++ filter owns the one attached to it, so nothing has to be deleted
  // here.
  CryptoPP::StringSource source(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), false));
  return CString(text.c_str());
}

bool FromBase64(const CString& text, std::string& bytes) {
  const std::string ascii = platform::ToUtf8(text.str());
  // Checked beforehand because the Crypto++ decoder skips characters it does not know instead of
  // reporting them. Only the characters are tested, not length or padding, and `bytes` is
  // untouched when the text is refused.
  for (char c : ascii)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return false;
  bytes.clear();
  CryptoPP::StringSource source(ascii, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(bytes)));
  return true;
}

bool IsProtected(const CString& stored) {
  // The prefix has 14 units; a shorter text is ruled out before its start is compared. The prefix
  // alone, with nothing behind it, also counts as protected.
  return stored.GetLength() >= static_cast<int>(std::char_traits<char16_t>::length(kProtectedPasswordPrefix)) &&
         stored.Left(static_cast<int>(std::char_traits<char16_t>::length(kProtectedPasswordPrefix))) ==
             CString(kProtectedPasswordPrefix);
}

// The bytes left are halved rather than the count doubled, since doubling a 32-bit count such as
// 0x80000000 would wrap to 0 and pass. With a count of 3 and 5 bytes left, 5 / 2 = 2 is too few
// and the read fails.
int ReadFileString(std::string_view data, size_t* pos, CString& text) {
  text.Empty();
  DWORD count = 0;
  if (!ReadU32(data, pos, &count)) return 0;
  // The count is trusted only as far as the bytes left reach.
  if ((data.size() - *pos) / 2 < count) {
    *pos = data.size();
    // With the position at the end, a further read from this data fails too, instead of taking
    // leftover units for a count.
    return 0;
  }
  // The count is now known to fit the bytes left, so a damaged file cannot demand a huge string.
  std::u16string s(count, u'\0');
  for (DWORD i = 0; i < count; ++i)
    s[i] = static_cast<char16_t>(static_cast<unsigned char>(data[*pos + 2 * i]) |
                                 (static_cast<unsigned char>(data[*pos + 2 * i + 1]) << 8));
  *pos += 2 * static_cast<size_t>(count);
  text = CString(std::move(s));
  return 1;
}

BOOL SaveFtpSites(const FtpSiteList& sites, IUiServices* ui) {
  std::string out;
  const DWORD n = static_cast<DWORD>(sites.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  for (const auto& site : sites) {
    CString server, user, password;
    DWORD port = 0;
    site->GetConnection(server, port, user, password);
    CString stored;
    // One password that cannot be sealed stops the save for all sites, before the file is touched.
    if (!StoredPassword(*site, password, stored)) {
      // Never fall back to the clear text: the file keeps its old contents.
      if (ui) SkinMessageBox(*ui, CString(u"The FTP site passwords cannot be protected; the sites were not saved."),
                             kMbIconError);
      return FALSE;
    }
    // The order server, port, user, password, name is the one ParseFtpSites reads; nothing in the
    // file would reveal a changed order.
    WriteFileString(out, server);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((port >> (8 * i)) & 0xFF));
    WriteFileString(out, user);
    WriteFileString(out, stored);
    WriteFileString(out, site->Name());
  }
  const std::string path = GetFtpSiteFilePath();
  if (DWORD rc = WriteOptionFile(path, out)) {
    ShowWriteFailure(ui, path.empty() ? std::string("BackupOption.BOF.ftp") : path, rc);
    return FALSE;
  }
  return TRUE;
}

BOOL ParseFtpSites(std::string_view bytes, FtpSiteList& sites) {
  size_t pos = 0;
  DWORD count = 0;
  if (!ReadU32(bytes, &pos, &count)) return FALSE;
  // Sites are gathered apart, so the caller's list stays whole until parsing is over.
  FtpSiteList loaded;
  // Each site takes at least 20 bytes (four counts and the port); the count
  // never sizes anything beyond that.
  loaded.reserve(std::min<size_t>(count, (bytes.size() - pos) / 20));
  // The first incomplete site ends the loop, yet the result is still TRUE: a count of 3 with two
  // whole sites gives those two. A stored count of 0 empties the caller's list.
  for (DWORD i = 0; i < count; ++i) {
    CString server, user, stored, name;
    DWORD port = 0;
    if (!ReadFileString(bytes, &pos, server) || !ReadU32(bytes, &pos, &port) || !ReadFileString(bytes, &pos, user) ||
        !ReadFileString(bytes, &pos, stored) || !ReadFileString(bytes, &pos, name))
      break;
    CString password;
    CString unreadable;
    if (IsProtected(stored)) {
      std::string sealed, plain;
      const CString body = stored.Mid(static_cast<int>(std::char_traits<char16_t>::length(kProtectedPasswordPrefix)));
      // Both steps must succeed. If either fails, the password stays empty and the stored text is
      // kept whole, prefix included.
      if (FromBase64(body, sealed) && platform::UnprotectData(sealed, plain) == ERROR_SUCCESS)
        password = CString(platform::FromUtf8(plain));
      else
        unreadable = stored;  // another key or damage: kept as it was
    } else {
      password = stored;  // the clear password of an older file; protected at the next save
    }
    auto site = std::make_unique<CFtpSiteNode>(server, user, password, port);
    site->SetName(name);
    // Hands the kept text to the site, from where StoredPassword writes it back unchanged at the
    // next save.
    if (!unreadable.IsEmpty()) site->SetUnreadablePassword(unreadable);
    loaded.push_back(std::move(site));
  }
  sites = std::move(loaded);
  return TRUE;
}

void LoadFtpSites(FtpSiteList& sites) {
  const std::string path = GetFtpSiteFilePath();
  if (path.empty()) return;
  std::string bytes, refusal;
  if (!ReadOptionFileBytes(path, bytes, refusal)) {
    // There is no user-interface object here, so a refusal goes to standard error; a missing file
    // stays silent.
    if (!refusal.empty()) std::fprintf(stderr, "Vaultdesk: the FTP site file %s; no saved sites\n", refusal.c_str());
    return;
  }
  // The result needs no check: on FALSE the list is left as it was, just as for a missing file.
  ParseFtpSites(bytes, sites);
}
