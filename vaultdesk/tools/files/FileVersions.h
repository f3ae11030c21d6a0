// The file versions dialog's rows without a toolkit: the program's own
// files in the program folder with their versions and last-write times,
// and the column sort of the list. Programs and libraries are the names
// holding ".exe" or ".dll" (not at the start), library names ("libx.so",
// "libx.so.5") and, as Linux programs carry no extension, every other ELF
// file; ".bdb" data files give the
// number of their header; other files are left out. Main thread only.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <array>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace vaultdesk::tools {

// Control ids of the dialog.
inline constexpr int kIdVersionList = 1183;
inline constexpr int kIdVersionTitle = 1184;

// Header images: descending, ascending, none.
inline constexpr int kHeaderImageDescending = 0;
inline constexpr int kHeaderImageAscending = 1;
inline constexpr int kHeaderImageNone = 2;

struct FileVersionRow {
  CString name;         // the file's name
  std::string version;  // "5.0.0.0", a data file's number, or empty
  FILETIME lastWrite{};
  CString dateText;     // date and time of the last write
};

// Turns a moment into local time; tests give a fixed zone.
using LocalTimeOf = std::function<std::tm(std::time_t)>;
std::tm SystemLocalTime(std::time_t t);

class CFileVersionsModel {
 public:
  explicit CFileVersionsModel(LocalTimeOf localTime = SystemLocalTime) : m_localTime(std::move(localTime)) {}

  // The rows of `programFolder`, sorted in the current mode; false when the
  // folder cannot be listed (the list stays empty).
  bool Load(const std::string& programFolder);
  // A click on column 0, 1 or 2: the mode toggles and the rows are sorted.
  void OnColumnClick(int column);
  // The title line: software title, a space, its version.
  static CString TitleText(const CString& title, const CString& version);
  // The column texts (name, version, date) and widths.
  static std::vector<std::pair<int, CString>> Columns();

  const std::vector<FileVersionRow>& Rows() const { return m_rows; }
  int SortMode() const { return m_sortMode; }
  // Each column's header image; all -1 until the first click.
  const std::array<int, 3>& HeaderImages() const { return m_headerImages; }
  // Cancel and the window's end: rows dropped.
  void Clear() { m_rows.clear(); }

 private:
  void Sort();

  LocalTimeOf m_localTime;
  std::vector<FileVersionRow> m_rows;
  int m_sortMode = 7;
  std::array<int, 3> m_headerImages{-1, -1, -1};
};

}  // namespace vaultdesk::tools
