#include "vaultdesk/shell/SmallDialogs.h"

#include <fcntl.h>
#include <unistd.h>

namespace vaultdesk {

void BackupFileNameModel::Select(int combo, int part) {
  if (combo < 0 || combo > 2 || part < 0 || part > 2) return;
  m_parts[static_cast<size_t>(combo)] = part;
  // The combo that gives way: the first other one, unless only the second collides.
  const int first = combo == 0 ? 1 : 0;
  const int second = combo == 2 ? 1 : 2;
  const int other = m_parts[static_cast<size_t>(first)] == part ? first : second;
  if (m_parts[static_cast<size_t>(other)] == part) {
    const int third = 3 - combo - other;
    m_parts[static_cast<size_t>(other)] = 3 - part - m_parts[static_cast<size_t>(third)];
  }
  editText = BuildName();
}

CString BackupFileNameModel::BuildName() const {
  CString parts[3];
  for (size_t i = 0; i < 3; ++i) {
    switch (m_parts[i]) {
      case 0: parts[i] = m_computer; break;
      case 1: parts[i].Format(u"%d%02d%02d", m_now.tm_year + 1900, m_now.tm_mon + 1, m_now.tm_mday); break;
      default: parts[i].Format(u"%02d%02d%02d", m_now.tm_hour, m_now.tm_min, m_now.tm_sec); break;
    }
  }
  CString name;
  name.Format(u"%s_%s_%s", parts[0].GetString(), parts[1].GetString(), parts[2].GetString());
  return name;
}

void BackupFileNameModel::OnRadio(bool useFreeName) {
  freeName = useFreeName;
  if (!freeName)
    editText = BuildName();
  else
    editText = presetName.IsEmpty() ? BuildName() : presetName;
}

UINT BackupFileNameModel::CheckOk(CString& chosen) const {
  chosen = editText;
  chosen.Trim();
  if (!freeName)
    return m_parts[0] != m_parts[1] && m_parts[1] != m_parts[2] && m_parts[0] != m_parts[2] ? 0 : kMsgPartsNotDistinct;
  return chosen.IsEmpty() ? kMsgNameEmpty : 0;
}

CString DeriveReportPath(const CString& reportFile, int majorType, int minorType,
                         const std::function<bool(const CString&)>& exists) {
  CString t = reportFile;
  t.Trim();
  if (t.Find(u"report.txt") >= 0 || t.GetLength() < 4) return t;
  const CString base = t.Left(t.GetLength() - 4);
  CString path;
  if (majorType == 1 && minorType == 3) {
    const CString numbered = base + u"_Report";
    int last = 0;
    for (int i = 1;; ++i) {
      CString candidate;
      candidate.Format(u"%s.%d.txt", numbered.GetString(), i);
      if (!exists(candidate)) break;
      last = i;
    }
    if (last > 0)
      path.Format(u"%s.%d.txt", numbered.GetString(), last);
    else
      path = numbered + u".txt";
  } else {
    path = base + u"_Report.txt";
  }
  return exists(path) ? path : t;
}

namespace {

// Splits UTF-16LE text at line feeds, trimming CR and LF from both ends.
class LineSplitter {
 public:
  void Feed(const unsigned char* bytes, size_t count, std::vector<CString>& out) {
    for (size_t i = 0; i < count; ++i) {
      if (m_half < 0) {
        m_half = bytes[i];
        continue;
      }
      const char16_t unit = static_cast<char16_t>(m_half | (bytes[i] << 8));
      m_half = -1;
      if (unit == u'\n') {
        Flush(out);
      } else {
        m_line += unit;
      }
    }
  }
  void Finish(std::vector<CString>& out) {
    if (!m_line.empty()) Flush(out);
  }

 private:
  void Flush(std::vector<CString>& out) {
    CString line(m_line);
    line.Trim(u"\r\n");
    out.push_back(line);
    m_line.clear();
  }
  int m_half = -1;
  std::u16string m_line;
};

template <typename Sink>
void ReadLines(const std::string& path, const std::atomic<bool>* stop, Sink sink) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  unsigned char buffer[65536];
  LineSplitter splitter;
  bool first = true;
  for (;;) {
    if (stop && *stop) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    size_t from = 0;
    if (first) {
      first = false;
      if (n < 2) break;
      if (buffer[0] == 0xFF && buffer[1] == 0xFE) from = 2;
    }
    std::vector<CString> lines;
    splitter.Feed(buffer + from, static_cast<size_t>(n) - from, lines);
    if (!lines.empty()) sink(std::move(lines));
  }
  std::vector<CString> rest;
  splitter.Finish(rest);
  if (!rest.empty() && !(stop && *stop)) sink(std::move(rest));
  ::close(fd);
}

}  // namespace

std::vector<CString> ReportLoader::ReadAll(const std::string& linuxPath) {
  std::vector<CString> all;
  ReadLines(linuxPath, nullptr, [&](std::vector<CString>&& lines) {
    for (CString& line : lines) all.push_back(std::move(line));
  });
  return all;
}

ReportLoader::ReportLoader(std::string linuxPath, Batch batch, std::function<void()> done) {
  m_thread = std::thread([this, path = std::move(linuxPath), batch = std::move(batch), done = std::move(done)] {
    ReadLines(path, &m_stop, [&](std::vector<CString>&& lines) {
      if (!m_stop) batch(std::move(lines));
    });
    if (!m_stop && done) done();
  });
}

ReportLoader::~ReportLoader() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace vaultdesk
