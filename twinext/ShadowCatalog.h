// A continuous job's catalog read by the shadow restore: opened read-only
// from the descriptor the service hands over, and the three questions the
// menu and the restore ask of it. Folder paths are compared as the
// service's own catalog compares them: ASCII case ignored, '%', '_' and
// '\' taken literally (escaped), so a name never acts as a pattern. Texts
// read back are checked (UTF-8, no NUL, at most kMaxPathUnits units); a row
// that fails is reported as refused, never used. One thread at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>

struct sqlite3;

namespace twinext {

inline constexpr size_t kMaxPathUnits = 32767;

struct CatalogPair {
  std::u16string source;       // where the file was protected from
  std::u16string destination;  // its copy in the job's destination (without ".gz")
};

class ShadowCatalog {
 public:
  // A locked catalog is waited for this long (as the service waits).
  static constexpr int kBusyTimeoutMs = 5000;

  ShadowCatalog() = default;
  ~ShadowCatalog();
  ShadowCatalog(const ShadowCatalog&) = delete;
  ShadowCatalog& operator=(const ShadowCatalog&) = delete;

  // Takes `fd` (closed when the catalog closes, also on failure).
  bool OpenDescriptor(int fd);
  // For tests and tools: a catalog file by its Linux path, read-only.
  bool OpenFile(const std::string& linuxPath);
  void Close();
  // How long a locked catalog is waited for from now on.
  void SetBusyTimeout(int ms);
  bool is_open() const { return m_db != nullptr; }

  // One protected file lies in `folder` or below it; nullopt when the
  // catalog fails its read.
  std::optional<bool> FolderHasFiles(std::u16string_view folder);
  // Where the copy `file` came from; nullopt when unknown or on failure.
  std::optional<std::u16string> OriginalPath(std::u16string_view file);
  // Every pair whose copy lies in `folder` or below it, in the catalog's
  // order, while `each` answers true; rows with a bad text go to
  // `refused` (the destination text as far as it can be shown). false when
  // the catalog failed its read.
  bool PairsUnder(std::u16string_view folder, const std::function<bool(const CatalogPair&)>& each,
                  const std::function<void(const std::u16string&)>& refused = nullptr);

 private:
  bool OpenUri(const std::string& uri);

  sqlite3* m_db = nullptr;
  int m_fd = -1;
};

// A catalog text as a path, or nullopt: not UTF-8, a NUL, too long.
std::optional<std::u16string> CheckedCatalogText(std::string_view utf8);

}  // namespace twinext
