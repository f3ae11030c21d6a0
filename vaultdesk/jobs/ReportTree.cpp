/*
 * Builds the tree of report and log files, reads a chosen file into lines, and splits a line into
 * time, code, message and level for display. Fill lists the two top folders and FillFolder
 * descends from there; until Fill has run, the tree is empty. FilePath climbs an item's parent
 * pointers back to a stored top folder, and its result is what ReadLines opens and DeleteItem
 * removes. DescribeReportLine works on a single line and needs no model. Parents own their
 * children while the upward links are raw pointers, so item pointers kept from before a new Fill
 * are dead.
 */
#include "vaultdesk/jobs/ReportTree.h"

#include "vaultdesk/shell/DriveNames.h"
#include "vaultdesk/jobs/ReportParser.h"
#include "vaultdesk/jobs/ReportPaths.h"
#include "vaultdesk/jobs/JobStatusRecord.h"
#include "vaultdesk/shell/DisplayFormat.h"

#include "common/DataFolder.h"
#include "platform/files/Env.h"
#include "platform/paths/ShownPaths.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

bool CTextFileReader::Open(const CString& windowsPath) {
  Close();
  const auto linux = LinuxPathOf(windowsPath);
  int fd = -1;
  if (!linux || platform::CurrentEnv().Open(*linux, O_RDONLY | O_CLOEXEC, 0, &fd) != 0) return false;
  m_fd = fd;
  m_buffer.clear();
  m_next = 0;
  m_end = false;
  // A read may deliver a single byte, so this repeats until there are two to test for the FF FE
  // mark or the file ends.
  while (m_buffer.size() < 2 && Fill()) {
  }
  if (m_buffer.size() < 2) {
    Close();
    return false;
  }
  m_utf16 = static_cast<unsigned char>(m_buffer[0]) == 0xFF && static_cast<unsigned char>(m_buffer[1]) == 0xFE;
  // Skips the mark, which would otherwise come out as the first character of the first line.
  if (m_utf16) m_next = 2;
  return true;
}

void CTextFileReader::Close() {
  if (m_fd >= 0) platform::CurrentEnv().Close(m_fd);
  m_fd = -1;
}

// Adds a block behind the bytes not yet consumed. A read error counts as the end of the file, and
// m_end then stops further reads until the next Open.
bool CTextFileReader::Fill() {
  if (m_fd < 0 || m_end) return false;
  std::string block(m_utf16 ? 2048 : 1024, '\0');
  std::size_t done = 0;
  if (platform::CurrentEnv().Read(m_fd, block.data(), block.size(), &done) != 0 || done == 0) {
    m_end = true;
    return false;
  }
  // Unread bytes move to the front and are kept: a block can end in the middle of a UTF-16 unit,
  // whose first byte must meet its second in the next block.
  m_buffer.erase(0, m_next);
  m_next = 0;
  m_buffer.append(block.data(), done);
  return true;
}

bool CTextFileReader::ReadLine(CString& line) {
  std::u16string text;
  // Tells an empty line from the end of the file: "a\n\nb" gives "a", "", "b" and then false, and
  // a final line feed yields no extra line.
  bool any = false;
  const std::size_t unit = m_utf16 ? 2 : 1;
  for (;;) {
    // A lone last byte in a UTF-16 file never fills a unit, so it is dropped here.
    if (m_buffer.size() - m_next < unit && !Fill()) break;
    while (m_buffer.size() - m_next >= unit) {
      char16_t c;
      if (m_utf16) {
        // The low byte comes first: 41 00 becomes 0x0041.
        c = static_cast<char16_t>(static_cast<unsigned char>(m_buffer[m_next]) |
                                  (static_cast<unsigned char>(m_buffer[m_next + 1]) << 8));
      } else {
        c = static_cast<char16_t>(static_cast<unsigned char>(m_buffer[m_next]));
      }
      m_next += unit;
      any = true;
      if (c == u'\n') {
        line = CString(std::move(text));
        return true;
      }
      text.push_back(c);
    }
  }
  line = CString(std::move(text));
  return any;
}

namespace {

// The three digits of "KPLnnn" at the start of `text`, or -1.
int CodeNumber(std::u16string_view text) {
  // Exactly three digits must follow the upper-case letters: "KPL022; x" gives 22, while "KPL22;
  // x" gives -1 because its sixth character is the semicolon.
  if (text.size() < 6 || text.substr(0, 3) != u"KPL") return -1;
  int n = 0;
  for (size_t i = 3; i < 6; ++i) {
    if (text[i] < u'0' || text[i] > u'9') return -1;
    n = n * 10 + (text[i] - u'0');
  }
  return n;
}

// The text of a string-table entry after its "KPLnnn; ".
CString TableText(UINT id) {
  CString text = LoadAuxcoreString(id);
  const int semi = text.Find(u';');
  if (semi >= 0) text = text.Mid(semi + 1);
  text.Trim();
  return text;
}

// "text KPL135; more" -> "text more": the codes a value carries of its own.
CString WithoutCodes(CString text) {
  for (int at = text.Find(u"KPL"); at >= 0; at = text.Find(u"KPL", at)) {
    const std::u16string_view rest = std::u16string_view(text.str()).substr(static_cast<size_t>(at));
    if (CodeNumber(rest) >= 0 && rest.size() > 6 && rest[6] == u';') {
      int end = at + 7;
      while (end < text.GetLength() && text[end] == u' ') ++end;
      // `at` stays where it is, so a second code directly behind the removed one is found too.
      text = text.Left(at) + text.Mid(end);
    } else {
      // Not a code with its semicolon, so it stays in the text; stepping past it keeps the loop
      // from finding it again forever.
      at += 3;
    }
  }
  text.Trim();
  return text;
}

bool IsWordUnit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
}

// Where a stored path begins at `at`: "X:\" or "X:/" after no letter of a
// word nor a separator (the drive of "\\?\C:\" lies inside its path), or
// "\\name" after no other backslash.
bool StartsPath(std::u16string_view text, size_t at) {
  if (at > 0 && (IsWordUnit(text[at - 1]) || text[at - 1] == u'\\' || text[at - 1] == u'/')) return false;
  const std::u16string_view rest = text.substr(at);
  if (rest.size() >= 3 && rest[1] == u':' && (rest[2] == u'\\' || rest[2] == u'/')) {
    const char16_t letter = rest[0];
    return (letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z');
  }
  return rest.size() >= 3 && rest[0] == u'\\' && rest[1] == u'\\' && rest[2] != u'\\';
}

}  // namespace

CString WithShownPaths(const CString& message) {
  const std::u16string_view text = message.str();
  std::vector<size_t> starts;
  for (size_t at = 0; at < text.size(); ++at) {
    if (StartsPath(text, at)) starts.push_back(at);
  }
  if (starts.empty()) return message;
  // Text before the first path is kept as it is. "Copy C:\a D:\b" is cut into "Copy ", "C:\a " and
  // "D:\b", and the last two go through ShownPath one by one.
  std::u16string out(text.substr(0, starts.front()));
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    out += platform::ShownPath(text.substr(starts[i], end - starts[i])).str();
  }
  return CString(std::move(out));
}

namespace {

void DescribeCodedLine(const CString& line, ReportLineView& view) {
  const int code = CodeNumber(line.str());
  if (code < 0) {
    view.text = line;
    view.text.Trim();
    view.text = WithShownPaths(view.text);
    return;
  }
  view.code = line.Left(6);
  CString rest = line.Mid(6);
  rest.TrimLeft(u"; ");
  // Kept apart from view.text because the comparison with the table texts below needs the message
  // before its paths are rewritten.
  const CString shown = WithoutCodes(rest);
  view.text = WithShownPaths(shown);
  if (code == 22 || (code >= 100 && code <= 199)) {
    view.level = ReportLineLevel::kError;
    // The verify lines share their codes with two failures.
    if (shown == TableText(kIdsStartingVerify) || shown == TableText(kIdsVerifyCompleted))
      view.level = ReportLineLevel::kInfo;
  }
  // Must follow the range test above: 121 lies within 100 to 199 and has just been set to an
  // error.
  if (code == 121 || code == 34) view.level = ReportLineLevel::kWarning;
  // The start, end and cancel lines carry the run's time.
  if (code == 6 || code == 40 || code == 100 || code == 121) {
    // Reads the whole line, code included; when no time can be parsed, view.time stays as it was.
    if (const auto when = ParseEndTimeText(LogValue(line.str()))) view.time = vaultdesk::FormatDateTime(*when);
  }
}

}  // namespace

ReportLineView DescribeReportLine(const CString& raw) {
  ReportLineView view;
  CString line = raw;
  line.TrimRight(u"\r\n");
  // "[2026-12-19 14:00:00] [Auxcore][JOB_ID = 3]: text[LastError = 0]"
  std::tm local{};
  int consumed = 0;
  // The bracketed time "[2026-12-19 14:00:00]" is 21 characters long.
  const std::string head = platform::ToUtf8(line.Left(21).str());
  // The count of 6 is reached even without the closing bracket; `consumed` is set only once that
  // bracket has matched, hence the second test.
  if (std::sscanf(head.c_str(), "[%d-%d-%d %d:%d:%d]%n", &local.tm_year, &local.tm_mon, &local.tm_mday,
                  &local.tm_hour, &local.tm_min, &local.tm_sec, &consumed) == 6 &&
      consumed > 0) {
    const int body = line.Find(u"]: ");
    if (body >= 0) {
      // std::tm counts years from 1900 and months from 0, so 2026-12 is stored as 126 and 11.
      local.tm_year -= 1900;
      local.tm_mon -= 1;
      view.time = vaultdesk::FormatDateTime(local);
      CString text = line.Mid(body + 3);
      const int lastError = text.ReverseFind(u'[');
      // Cuts the tail only if the last bracket opens "[LastError ", so a message that ends in some
      // other bracket keeps it.
      if (lastError >= 0 && text.Mid(lastError).Left(11) == u"[LastError ") text = text.Left(lastError);
      // DescribeCodedLine may set view.time from the message for codes such as 6 or 40; the time
      // in the log line's frame takes precedence and is put back.
      const CString time = view.time;
      DescribeCodedLine(text, view);
      view.time = time;
      return view;
    }
  }
  DescribeCodedLine(line, view);
  return view;
}

CString ShownReportFolderName(const CString& realName) {
  CString lower = realName;
  lower.MakeLower();
  // Searches from the right, so a job name may itself contain underscores. For
  // "Photos_12_report.3", `at` is 9, `idAt` is 6, the id is "12" and the run "3", giving "Photos
  // (3)". The lower-case copy serves for matching; the result is cut from realName to keep its
  // spelling.
  const int at = lower.ReverseFind(u'_');
  if (at > 0) {
    const CString tail = lower.Mid(at);
    const int idAt = lower.Left(at).ReverseFind(u'_');
    const CString id = idAt > 0 ? lower.Mid(idAt + 1, at - idAt - 1) : CString();
    const bool idOk = !id.IsEmpty() && id.SpanIncluding(u"0123456789") == id;
    if (idOk && tail == u"_report") return realName.Left(idAt);
    if (idOk && tail.Left(8) == u"_report." && tail.GetLength() > 8) {
      const CString run = tail.Mid(8);
      if (run.SpanIncluding(u"0123456789") == run) return realName.Left(idAt) + u" (" + run + u")";
    }
  }
  if (realName.IsEmpty()) return realName;
  CString first = realName.Left(1);
  return first.MakeUpper() + realName.Mid(1);
}

bool IsReportFileName(const CString& name) {
  const int dot = name.ReverseFind(u'.');
  if (dot < 0) return false;
  CString extension = name.Mid(dot);
  extension.MakeUpper();
  return extension == u".INI" || extension == u".TXT" || extension == u".LOG";
}

CReportTreeModel::CReportTreeModel(CString dataFolder) : m_data(dataFolder.IsEmpty() ? GetAppDataFolder() : dataFolder) {
  // Paths are joined with a backslash of their own later, so one at the end would be doubled.
  m_data.TrimRight(u'\\');
}

void CReportTreeModel::Fill() {
  m_root.children.clear();
  // Both pointed into the children just destroyed, and the loop below relies on null to mean "not
  // found yet".
  m_reports = m_logs = nullptr;
  m_root.text = vaultdesk::ComputerDisplayName();
  for (const CString& name : FolderNames(m_data)) {
    // Blanks around the name are ignored for the match only; paths use the untrimmed name, which
    // is the one on disk.
    CString trimmed = name;
    trimmed.Trim();
    const bool reports = trimmed.CompareNoCase(u"reports") == 0;
    const bool logs = trimmed.CompareNoCase(u"logs") == 0;
    if ((!reports && !logs) || !FolderExistsW(m_data + u"\\" + name)) continue;
    if ((reports && m_reports) || (logs && m_logs)) continue;  // one of each, the first listed
    auto item = std::make_unique<ReportTreeItem>();
    item->text = CString(reports ? u"Reports" : u"System Logs");
    item->realName = name;
    item->folder = true;
    item->parent = &m_root;
    ReportTreeItem* raw = item.get();
    m_root.children.push_back(std::move(item));
    if (reports) {
      m_reports = raw;
      m_reportsFolder = m_data + u"\\" + name;
      FillFolder(*raw, m_reportsFolder, ReportItemKind::kReport);
    } else {
      m_logs = raw;
      m_logsFolder = m_data + u"\\" + name;
      FillFolder(*raw, m_logsFolder, ReportItemKind::kLog);
    }
  }
}

// Fills `item` with the subfolders and report files of `folder`, calling itself for each
// subfolder, so a child's own list is complete and sorted before its siblings are sorted.
void CReportTreeModel::FillFolder(ReportTreeItem& item, const CString& folder, ReportItemKind kind) {
  // Every entry is listed, also those after one named "Compare".
  for (const CString& name : FolderNames(folder)) {
    // Leaves out "." and "..", without which the recursion would not end; other names ending in a
    // dot are skipped as well.
    if (name.IsEmpty() || name.Right(1) == u".") continue;
    const CString path = folder + u"\\" + name;
    const bool isFolder = FolderExistsW(path);
    if (!isFolder && !IsReportFileName(name)) continue;
    auto child = std::make_unique<ReportTreeItem>();
    child->realName = name;
    child->text = name;
    if (isFolder) {
      child->text = ShownReportFolderName(name);
    } else if (const auto linux = LinuxPathOf(path)) {
      platform::FileStat st;
      // When this fails, the file is still listed, under its bare name and with `modified` at 0.
      if (platform::CurrentEnv().Stat(*linux, &st) == 0) {
        child->modified = st.writeTime.tv_sec;
        const CString when = vaultdesk::FormatDateTime(child->modified);
        if (!when.IsEmpty()) child->text = name + u" \u2014 " + when;
      }
    }
    child->folder = isFolder;
    child->kind = kind;
    child->parent = &item;
    // The item lives on the heap, so this pointer and the children's parent links survive both the
    // growth of the vector and the sort.
    ReportTreeItem* raw = child.get();
    item.children.push_back(std::move(child));
    if (isFolder) FillFolder(*raw, path, kind);
  }
  // Folders first by the job they name, then files newest first.
  std::stable_sort(item.children.begin(), item.children.end(),
                   [](const std::unique_ptr<ReportTreeItem>& a, const std::unique_ptr<ReportTreeItem>& b) {
                     if (a->folder != b->folder) return a->folder;
                     if (a->folder) return a->text.CompareNoCase(b->text) < 0;
                     return a->modified > b->modified;
                   });
}

CString CReportTreeModel::FilePath(const ReportTreeItem& item) const {
  if (item.parent == nullptr || item.parent == &m_root) return {};
  std::vector<const ReportTreeItem*> chain;
  const ReportTreeItem* top = &item;
  // Collects names from the item upwards and stops at the top folder, which is left out since its
  // full path is stored; the names are therefore joined in reverse. Shown texts cannot be used
  // here, as they may carry a date or a run number.
  for (; top && top->parent != &m_root; top = top->parent) chain.push_back(top);
  // The climb ended without meeting this model's root, so the item belongs to no folder here.
  if (!top) return {};
  CString path = top == m_reports ? m_reportsFolder : m_logsFolder;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += u"\\" + (*it)->realName;
  return path;
}

std::vector<CString> CReportTreeModel::ReadLines(const CString& path) const {
  std::vector<CString> lines;
  // Without a backslash ReverseFind gives -1, and the whole string is taken as the name. A refused
  // name, a file that does not open and one under two bytes all give an empty list.
  if (!IsReportFileName(path.Mid(path.ReverseFind(u'\\') + 1))) return lines;
  CTextFileReader reader;
  if (!reader.Open(path)) return lines;
  CString line;
  while (reader.ReadLine(line)) lines.push_back(line);
  return lines;
}

bool CReportTreeModel::DeleteItem(ReportTreeItem& item) {
  const CString path = FilePath(item);
  if (path.IsEmpty() || item.folder) return false;
  const bool deleted = DeleteFileW(path);
  if (item.kind == ReportItemKind::kReport && item.parent) {
    auto& siblings = item.parent->children;
    // Destroys `item` itself, so a caller must not touch a report item after this call; the path
    // was taken beforehand, and the search compares addresses only.
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [&item](const std::unique_ptr<ReportTreeItem>& c) { return c.get() == &item; }),
                   siblings.end());
  }
  return deleted;
}
