#include "vaultdesk/jobs/ReportTree.h"

#include "vaultdesk/shell/DriveNames.h"
#include "vaultdesk/jobs/ReportPaths.h"

#include "common/DataFolder.h"
#include "platform/files/Env.h"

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
  while (m_buffer.size() < 2 && Fill()) {
  }
  if (m_buffer.size() < 2) {
    Close();
    return false;
  }
  m_utf16 = static_cast<unsigned char>(m_buffer[0]) == 0xFF && static_cast<unsigned char>(m_buffer[1]) == 0xFE;
  if (m_utf16) m_next = 2;
  return true;
}

void CTextFileReader::Close() {
  if (m_fd >= 0) platform::CurrentEnv().Close(m_fd);
  m_fd = -1;
}

bool CTextFileReader::Fill() {
  if (m_fd < 0 || m_end) return false;
  std::string block(m_utf16 ? 2048 : 1024, '\0');
  std::size_t done = 0;
  if (platform::CurrentEnv().Read(m_fd, block.data(), block.size(), &done) != 0 || done == 0) {
    m_end = true;
    return false;
  }
  m_buffer.erase(0, m_next);
  m_next = 0;
  m_buffer.append(block.data(), done);
  return true;
}

bool CTextFileReader::ReadLine(CString& line) {
  std::u16string text;
  bool any = false;
  const std::size_t unit = m_utf16 ? 2 : 1;
  for (;;) {
    if (m_buffer.size() - m_next < unit && !Fill()) break;
    while (m_buffer.size() - m_next >= unit) {
      char16_t c;
      if (m_utf16) {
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

bool IsReportFileName(const CString& name) {
  const int dot = name.ReverseFind(u'.');
  if (dot < 0) return false;
  CString extension = name.Mid(dot);
  extension.MakeUpper();
  return extension == u".INI" || extension == u".TXT" || extension == u".LOG";
}

CReportTreeModel::CReportTreeModel(CString dataFolder) : m_data(dataFolder.IsEmpty() ? GetAppDataFolder() : dataFolder) {
  m_data.TrimRight(u'\\');
}

void CReportTreeModel::Fill() {
  m_root.children.clear();
  m_reports = m_logs = nullptr;
  m_root.text = vaultdesk::ComputerDisplayName();
  for (const CString& name : FolderNames(m_data)) {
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

void CReportTreeModel::FillFolder(ReportTreeItem& item, const CString& folder, ReportItemKind kind) {
  // Every entry is listed, also those after one named "Compare".
  for (const CString& name : FolderNames(folder)) {
    if (name.IsEmpty() || name.Right(1) == u".") continue;
    const CString path = folder + u"\\" + name;
    const bool isFolder = FolderExistsW(path);
    if (!isFolder && !IsReportFileName(name)) continue;
    auto child = std::make_unique<ReportTreeItem>();
    child->realName = name;
    child->text = name;
    if (isFolder && !name.IsEmpty()) {
      CString first = name.Left(1);
      child->text = first.MakeUpper() + name.Mid(1);
    }
    child->folder = isFolder;
    child->kind = kind;
    child->parent = &item;
    ReportTreeItem* raw = child.get();
    item.children.push_back(std::move(child));
    if (isFolder) FillFolder(*raw, path, kind);
  }
}

CString CReportTreeModel::FilePath(const ReportTreeItem& item) const {
  if (item.parent == nullptr || item.parent == &m_root) return {};
  std::vector<const ReportTreeItem*> chain;
  const ReportTreeItem* top = &item;
  for (; top && top->parent != &m_root; top = top->parent) chain.push_back(top);
  if (!top) return {};
  CString path = top == m_reports ? m_reportsFolder : m_logsFolder;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += u"\\" + (*it)->realName;
  return path;
}

std::vector<CString> CReportTreeModel::ReadLines(const CString& path) const {
  std::vector<CString> lines;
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
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [&item](const std::unique_ptr<ReportTreeItem>& c) { return c.get() == &item; }),
                   siblings.end());
  }
  return deleted;
}
