// The small dialogs' behaviour without their windows: the agent log-on
// pair, the backup file name built from three parts, the new-task and
// erase choices, and the report viewer's path and loader.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <array>
#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vaultdesk {

inline constexpr UINT kMsgUserNameEmpty = 1404;
inline constexpr UINT kMsgPartsNotDistinct = 1419;
inline constexpr UINT kMsgNameEmpty = 492;

// The log-on pair: the password is entered masked and never shown; OK needs
// a user name (message 1404), an empty password is accepted.
struct InfoPairModel {
  CString userName, password, valueText;
  int remember = 0;
  // 0 when OK may end the dialog, else the message id to show.
  UINT CheckOk() const { return userName.IsEmpty() ? kMsgUserNameEmpty : 0; }
};

// Three combos each pick a part: 0 computer name, 1 date, 2 time.
class BackupFileNameModel {
 public:
  BackupFileNameModel(CString computerName, const std::tm& now) : m_computer(std::move(computerName)), m_now(now) {}

  int Part(int combo) const { return m_parts.at(static_cast<size_t>(combo)); }
  // The user picks `part` in combo 0, 1 or 2: a combo that held the same
  // part gives way to the one part neither holds; the name is rebuilt.
  void Select(int combo, int part);
  CString BuildName() const;

  bool freeName = true;   // radio 5893; false for the built name (5894)
  CString presetName;
  CString editText;       // what the edit control shows
  void OnRadio(bool useFreeName);
  // The name when OK may end the dialog (0), else the message id to show.
  UINT CheckOk(CString& chosen) const;

 private:
  CString m_computer;
  std::tm m_now;
  std::array<int, 3> m_parts{0, 1, 2};
};

// The report of a job-list entry: "report.txt" in its path as it is;
// otherwise "<base>_Report.txt", or for a job of major type 1 and minor
// type 3 the highest numbered "<base>_Report.<n>.txt"; the entry's own path
// when that file does not exist. `exists` asks about a Windows path.
CString DeriveReportPath(const CString& reportFile, int majorType, int minorType,
                         const std::function<bool(const CString&)>& exists);

// Reads a report (UTF-16LE, with or without its byte-order mark) on a
// thread of its own and hands its lines over in batches. The destructor
// stops and joins the thread, so the dialog that owns it can close while
// it reads.
class ReportLoader {
 public:
  using Batch = std::function<void(std::vector<CString>&& lines)>;
  ReportLoader(std::string linuxPath, Batch batch, std::function<void()> done);
  ~ReportLoader();
  ReportLoader(const ReportLoader&) = delete;
  ReportLoader& operator=(const ReportLoader&) = delete;
  void Stop() { m_stop = true; }

  // The whole report at once, on the caller's thread.
  static std::vector<CString> ReadAll(const std::string& linuxPath);

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace vaultdesk
