#include "imgcore/ConsolePrompts.h"

#include "common/ConsoleUser.h"
#include "common/JobLog.h"
#include "platform/paths/PathMap.h"


namespace imgcore {

int ImpersonateConsoleUser() { return ::ImpersonateConsoleUser(); }

int GetStoredCredentials(char16_t* user, char16_t* password) {
  (void)user;
  (void)password;
  return -1;
}

void ReconnectNetworkDrives(CJobLog* log) {
  for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
    platform::UncEntry share;
    if (::ReconnectNetworkDrive(letter, &share) || log == nullptr) continue;
    CString line;
    line.Format(u"The share %s of drive %c: is not mounted at %S ", share.share.GetString(), static_cast<int>(letter),
                share.folder.c_str());
    log->WriteLine(line, 0);
  }
}

int PromptUser(const char16_t* in, DWORD flags, DWORD type, CString* out, const CString& text) {
  CString inOut = in != nullptr ? CString(in) : CString();
  const int result = SendPromptRequest(text, flags, type, &inOut);
  if (out != nullptr) *out = inOut;
  return result;
}

int PromptMessage(const CString& message, DWORD flags, const CString& caption) {
  return PromptUser(message, flags, kImagePromptMessage, nullptr, caption);
}

int PromptFileName(const CString& proposed, CString& path) {
  return PromptUser(proposed, 0, kImagePromptFileName, &path, proposed);
}

int PromptOverwriteChoice() { return PromptUser(u"", 0, kImagePromptOverwriteChoice, nullptr, CString()); }
int PromptOverwriteWarning() { return PromptUser(u"", 0, kImagePromptOverwriteWarning, nullptr, CString()); }

namespace {
int LetterRequest(DWORD type, char16_t letter) {
  CString text(letter, 1);
  return PromptUser(text, 0, type, nullptr, text);
}
}  // namespace

int PromptEraseDisc(char16_t driveLetter) { return LetterRequest(kImagePromptEraseDisc, driveLetter); }
int PromptDiscFinish(char16_t driveLetter) { return LetterRequest(kImagePromptDiscFinish, driveLetter); }
int PromptCheckMedium(char16_t driveLetter) { return LetterRequest(kImagePromptCheckMedium, driveLetter); }

int PromptInsertDisc(DWORD flags, const CString& message) {
  return PromptUser(message, flags, kImagePromptInsertDisc, nullptr, message);
}

int WriteCoverIni(const CString& title, const CString& author, int discNumber, const CString& description,
                  CString& path) {
  return ::WriteCoverIni(title, author, discNumber, description, path);
}

int PromptPrintCover(const CString& title, const CString& author, int discNumber, const CString& description) {
  return ::PromptPrintCover(title, author, discNumber, description);
}

int RunJobScript(const CString& command) { return ::RunJobScript(command); }

}  // namespace imgcore
