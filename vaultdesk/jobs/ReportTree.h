// The reports page's model: the tree of the "Reports" and "Logs" folders
// under the data folder with their subfolders and report files, and the
// line reader that shows a chosen file. Each item keeps the real name of its
// entry, so the file opened or deleted is the one listed, whatever case the
// tree shows it in.
#pragma once

#include "platform/core/String.h"

#include <ctime>
#include <memory>
#include <string>
#include <vector>

// Reads a UTF-16 file marked FF FE, else ANSI (Latin-1) text, line by line
// through the file layer.
class CTextFileReader {
 public:
  ~CTextFileReader() { Close(); }
  // False when the file cannot be opened or has fewer than two bytes.
  bool Open(const CString& windowsPath);
  // The next line without its line feed (a CR before it stays); false
  // when nothing is left. A last line without a line feed is returned.
  bool ReadLine(CString& line);
  void Close();

 private:
  bool Fill();
  int m_fd = -1;
  bool m_utf16 = false;
  std::string m_buffer;
  std::size_t m_next = 0;
  bool m_end = false;
};

// True for the names the page lists: ".INI", ".TXT" and ".LOG" (any case).
bool IsReportFileName(const CString& name);

enum class ReportItemKind { kFolderOfRoot = 2, kReport = 0, kLog = 1 };

// What a line of a report or log says, as the page shows it.
enum class ReportLineLevel { kInfo, kWarning, kError };
struct ReportLineView {
  CString time;  // a log line's time, a start or end line's, in the locale's form; else empty
  CString code;  // "KPL006", empty for a line without one
  CString text;  // the message, without its codes and a log line's frame
  ReportLineLevel level = ReportLineLevel::kInfo;
};
// A report line "KPLnnn; text" (a failed entry's "KPL022; Status: ..." and
// the codes 100 to 199 are errors, except the verify texts the engines
// write under 132 and 133; a cancelled run and drives not reconnected are
// warnings), a log line "[Y-MM-DD hh:mm:ss] [who][JOB_ID = n]: text
// [LastError = e]" (its text read as a report line's when it starts with a
// code), or any other text as it is; paths in the text are shown as
// WithShownPaths does.
ReportLineView DescribeReportLine(const CString& line);
// The message's paths, kept in the file in their stored form, shown as the
// Linux paths they name (platform::ShownPath). A path starts at "X:\" or
// "\\host" and runs to the next one or to the end: the engines write a
// path last on its line, or several after a separator.
CString WithShownPaths(const CString& message);

// The name a report folder of a job run is shown by: "<job>_<id>_report"
// as "<job>", a later run's "<job>_<id>_report.N" as "<job> (N)"; any other
// name with a capital first letter.
CString ShownReportFolderName(const CString& realName);

struct ReportTreeItem {
  CString text;      // as shown: a job's name for its run folder, a file with its date
  CString realName;  // the entry's own name
  std::time_t modified = 0;  // a file's last change
  bool folder = false;
  ReportItemKind kind = ReportItemKind::kFolderOfRoot;
  ReportTreeItem* parent = nullptr;
  std::vector<std::unique_ptr<ReportTreeItem>> children;
};

class CReportTreeModel {
 public:
  // `dataFolder` in Windows form; empty takes the machine's.
  explicit CReportTreeModel(CString dataFolder = {});
  // Lists the two folders again.
  void Fill();
  ReportTreeItem& Root() { return m_root; }
  ReportTreeItem* Reports() const { return m_reports; }
  ReportTreeItem* Logs() const { return m_logs; }
  // The file of a report or log item, built from the real names; empty for
  // the root and its two folders.
  CString FilePath(const ReportTreeItem& item) const;
  // The lines of a listed file (empty without a column for other names).
  std::vector<CString> ReadLines(const CString& path) const;
  // Deletes a report or log file; a report's item leaves the tree, a log's
  // stays. False when nothing was deleted.
  bool DeleteItem(ReportTreeItem& item);

 private:
  void FillFolder(ReportTreeItem& item, const CString& folder, ReportItemKind kind);
  CString m_data;
  CString m_reportsFolder;
  CString m_logsFolder;
  ReportTreeItem m_root;
  ReportTreeItem* m_reports = nullptr;
  ReportTreeItem* m_logs = nullptr;
};
