// Mailnote: sends the report mail of a finished job. Argument 1 is the
// recipient list, argument 2 the attachment list, each split at ";". The
// login password, when [smtp] user is set, arrives on standard input from
// the engine, which alone may read the root-only secret. Exit code 0 when
// the server took the mail; otherwise a line naming the server and the error
// goes to the event log and to standard error (where the engine reads it
// for the job log) and the exit code is not 0.
#include "mailnote/ReportMailer.h"
#include "platform/eventlog/EventLog.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

constexpr std::size_t kMaxPassword = 4096;

std::string ReadPassword() {
  if (isatty(0)) return std::string();
  std::string password;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    password.append(buffer, static_cast<std::size_t>(n));
    if (password.size() > kMaxPassword) break;
  }
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

void Report(WORD type, const std::string& line) {
  std::fprintf(stderr, "Mailnote: %s\n", line.c_str());
  const std::u16string text = platform::FromUtf8(line);
  const char16_t* strings[] = {text.c_str()};
  if (HEVENTSOURCE source = platform::RegisterEventSourceW(nullptr, u"Mailnote")) {
    platform::ReportEventW(source, type, 0, type == EVENTLOG_ERROR_TYPE ? 1 : 2, nullptr, 1, 0, strings, nullptr);
    platform::DeregisterEventSource(source);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The engine always passes both lists (either may be empty); a list never begins with "-".
  if (argc != 3 || argv[1][0] == '-') {
    std::fputs("usage: Mailnote \"RECIPIENT;...\" \"ATTACHMENT;...\"   sends a finished job's report mail as "
               "[smtp] of mail.ini says (the login password on standard input)\n",
               stderr);
    return 2;
  }
  const CString recipients = argc > 1 ? CString(platform::FromUtf8(argv[1]).c_str()) : CString();
  const CString attachments = argc > 2 ? CString(platform::FromUtf8(argv[2]).c_str()) : CString();
  MailSettings settings;
  std::string problem;
  if (!ReadMailSettings(MailSettingsPath(), &settings, &problem)) {
    Report(EVENTLOG_ERROR_TYPE, "mail not sent: " + problem);
    return 1;
  }
  std::string password = settings.user.empty() ? std::string() : ReadPassword();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string failure;
  std::vector<std::string> notes;
  const int rc = CReportMailer(recipients, attachments).Send(settings, password, &failure, &notes);
  password.assign(password.size(), '\0');
  curl_global_cleanup();
  for (const std::string& note : notes) Report(EVENTLOG_WARNING_TYPE, note);
  if (rc != 0) Report(EVENTLOG_ERROR_TYPE, failure);
  return rc;
}
