/*
 * Reads a job's SQLite catalog, read-only, through a descriptor that is already open, and finds
 * where copied files came from. OpenDescriptor hands SQLite a /proc path to the descriptor, which
 * works through a VFS registered on first use. The queries match folders and names with escaped
 * LIKE patterns, and the paths they give back have passed a check of their UTF-8 and length.
 * Without an open catalog no statement can be prepared, so queries answer nullopt or false instead
 * of failing harder.
 */
#include "twinext/ShadowCatalog.h"

#include "platform/core/String.h"
#include "twinsvc/JobCatalog.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace twinext {

namespace {

// The platform's VFS with one change: "/proc/self/fd/<n>" is used as it is
// written. The default resolves links in a database path, which would turn
// the descriptor back into the catalog's own path, in a folder the user may
// not enter, and opens with O_NOFOLLOW; opened as written and followed, the
// kernel reopens the file the descriptor holds, and its locks are the locks
// of the catalog the service writes. Every other path opens as before.
constexpr char kFdVfsName[] = "twinext-fd";
constexpr char kFdPrefix[] = "/proc/self/fd/";
// SQLite keeps a pointer to a registered VFS rather than a copy, so this has to live as long as
// the process.
sqlite3_vfs g_fdVfs;
sqlite3_vfs* g_baseVfs = nullptr;
using OpenCall = int (*)(const char*, int, int);
OpenCall g_baseOpen = nullptr;

// The hook sits in the base VFS's own table of system calls, so other SQLite connections of the
// process that use it pass through here too. Only the prefix test keeps their flags unchanged.
int FdAwareOpen(const char* path, int flags, int mode) {
  if (std::strncmp(path, kFdPrefix, sizeof kFdPrefix - 1) == 0) flags &= ~O_NOFOLLOW;
  return g_baseOpen(path, flags, mode);
}

int FdFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (std::strncmp(name, kFdPrefix, sizeof kFdPrefix - 1) == 0) {
    // `size` includes the terminating zero, so a name of exactly `size` bytes is already too long
    // for the copy below.
    if (static_cast<int>(std::strlen(name)) >= size) return SQLITE_CANTOPEN;
    std::strcpy(out, name);
    return SQLITE_OK;
  }
  return g_baseVfs->xFullPathname(g_baseVfs, name, size, out);
}

// The setup runs once, and its outcome is final: if a step fails, `ok` stays false and later calls
// get null as well.
const char* FdVfs() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    g_baseVfs = sqlite3_vfs_find(nullptr);
    if (!g_baseVfs) return;
    if (!g_baseVfs->xGetSystemCall || !g_baseVfs->xSetSystemCall) return;
    g_baseOpen = reinterpret_cast<OpenCall>(g_baseVfs->xGetSystemCall(g_baseVfs, "open"));
    if (!g_baseOpen ||
        g_baseVfs->xSetSystemCall(g_baseVfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(FdAwareOpen)) != SQLITE_OK)
      return;
    // The copy shares the base's methods, so its opens reach the hook too; only the name and the
    // path resolution differ.
    g_fdVfs = *g_baseVfs;
    g_fdVfs.pNext = nullptr;
    g_fdVfs.zName = kFdVfsName;
    g_fdVfs.xFullPathname = FdFullPathname;
    // The 0 registers it without making it the default, so connections that name no VFS keep the
    // platform's.
    ok = sqlite3_vfs_register(&g_fdVfs, 0) == SQLITE_OK;
  });
  return ok ? kFdVfsName : nullptr;
}

// The pattern pair that finds a folder and every folder below it.
void BindFolder(sqlite3_stmt* s, int first, std::u16string_view folder) {
  std::u16string f(folder);
  while (f.size() > 1 && f.back() == u'\\') f.pop_back();
  const std::string escaped = twinsvc::EscapeLike(platform::ToUtf8(f));
  // In the pattern this is an escaped backslash followed by the wildcard. For "D:\Photos" the pair
  // finds "D:\Photos" and "D:\Photos\2020" but not "D:\Photos2".
  const std::string below = escaped + "\\\\%";
  // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because both strings end with
  // this function.
  sqlite3_bind_text(s, first, escaped.c_str(), static_cast<int>(escaped.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, first + 1, below.c_str(), static_cast<int>(below.size()), SQLITE_TRANSIENT);
}

class Statement {
 public:
  // A null database or SQL that does not compile leaves a null statement, which callers must test
  // with get() before use.
  Statement(sqlite3* db, const char* sql) {
    if (db && sqlite3_prepare_v2(db, sql, -1, &m_s, nullptr) != SQLITE_OK) m_s = nullptr;
  }
  ~Statement() { sqlite3_finalize(m_s); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return m_s; }

 private:
  sqlite3_stmt* m_s = nullptr;
};

// The view points into SQLite's memory and is valid only until the next step or finalize. Its
// length comes from the byte count, so zeros inside the text stay visible to the check that
// refuses them.
std::string_view ColumnText(sqlite3_stmt* s, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  if (!text) return {};
  return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(s, column)));
}

// Folder + "\" + name, both checked; nullopt when either is bad.
std::optional<std::u16string> JoinedText(std::string_view folder, std::string_view name) {
  auto f = CheckedCatalogText(folder);
  auto n = CheckedCatalogText(name);
  if (!f || !n || n->empty()) return std::nullopt;
  std::u16string out = *f + u'\\' + *n;
  // Each half may be within the limit while the joined path is not, hence the second test.
  if (out.size() > kMaxPathUnits) return std::nullopt;
  return out;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    unsigned cp = 0;
    // The lead byte gives the number of continuation bytes: 0xC3 announces one, 0xE2 two, 0xF0
    // three. A stray continuation byte matches none of these and is refused.
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
    else return false;
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    const unsigned min = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    // Refuses overlong forms, surrogates and values past the Unicode range. The bytes C0 AF decode
    // to 0x2F, a slash, but two bytes must give at least 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

// The bytes are checked before the conversion, so malformed text is rejected rather than turned
// into some other path. An empty text passes; JoinedText refuses it for a name.
std::optional<std::u16string> CheckedCatalogText(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos || !ValidUtf8(utf8)) return std::nullopt;
  std::u16string text = platform::FromUtf8(utf8);
  if (text.size() > kMaxPathUnits) return std::nullopt;
  return text;
}

ShadowCatalog::~ShadowCatalog() { Close(); }

void ShadowCatalog::Close() {
  // The database goes first: POSIX locks belong to the process, and closing any descriptor of a
  // file drops the locks SQLite holds on it.
  if (m_db) sqlite3_close_v2(m_db);
  m_db = nullptr;
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void ShadowCatalog::SetBusyTimeout(int ms) {
  // The timeout can only be shortened from the default. It belongs to the connection, so it has to
  // be set again after each open.
  if (m_db) sqlite3_busy_timeout(m_db, std::min(ms, kBusyTimeoutMs));
}

bool ShadowCatalog::OpenUri(const std::string& uri) {
  const char* vfs = FdVfs();
  if (!vfs) return false;
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking, so one connection must not be used by two threads at
  // once.
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, vfs) !=
      SQLITE_OK) {
    // A failed open can still hand back a handle, which has to be closed; for null the call does
    // nothing.
    sqlite3_close_v2(db);
    return false;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // A file that is no catalog (or a damaged one) fails here, not later.
  Statement probe(db, "SELECT 1 FROM directory, backup_restore_file LIMIT 0");
  // LIMIT 0 yields no row, so a good catalog answers DONE at once. On failure the probe is still
  // alive at the close; sqlite3_close_v2 allows that and frees the connection when the probe is
  // finalized.
  if (!probe.get() || sqlite3_step(probe.get()) != SQLITE_DONE) {
    sqlite3_close_v2(db);
    return false;
  }
  m_db = db;
  return true;
}

bool ShadowCatalog::OpenDescriptor(int fd) {
  Close();
  if (fd < 0) return false;
  // From here the descriptor belongs to this object, which closes it on failure too; the caller
  // must not.
  m_fd = fd;
  if (!OpenUri("file:/proc/self/fd/" + std::to_string(fd) + "?mode=ro")) {
    Close();
    return false;
  }
  return true;
}

bool ShadowCatalog::OpenFile(const std::string& linuxPath) {
  const int fd = ::open(linuxPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A failed open passes -1 on, which still closes the catalog that was open before.
  return OpenDescriptor(fd);
}

std::optional<bool> ShadowCatalog::FolderHasFiles(std::u16string_view folder) {
  Statement s(m_db,
              "SELECT 1 FROM backup_restore_file WHERE dst_prefix_id IN "
              "(SELECT id FROM directory WHERE path LIKE ?1 ESCAPE '\\' OR path LIKE ?2 ESCAPE '\\') LIMIT 1");
  if (!s.get()) return std::nullopt;
  BindFolder(s.get(), 1, folder);
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // A busy or damaged catalog is kept apart from a folder without files.
  return std::nullopt;
}

std::optional<std::u16string> ShadowCatalog::OriginalPath(std::u16string_view file) {
  std::u16string folder, name;
  twinsvc::SplitCatalogPath(file, folder, name);
  if (folder.empty() || name.empty()) return std::nullopt;
  Statement s(m_db,
              "SELECT s.path, f.src_base FROM backup_restore_file f JOIN directory d ON d.id = f.dst_prefix_id "
              "JOIN directory s ON s.id = f.src_prefix_id "
              "WHERE f.dst_base LIKE ?1 ESCAPE '\\' AND d.path LIKE ?2 ESCAPE '\\' ORDER BY f.rowid LIMIT 1");
  if (!s.get()) return std::nullopt;
  // Escaped and without a wildcard, the patterns match the whole text, though LIKE ignores the
  // case of ASCII letters. If several rows match, the one with the lowest rowid is taken.
  const std::string n = twinsvc::EscapeLike(platform::ToUtf8(name));
  const std::string f = twinsvc::EscapeLike(platform::ToUtf8(folder));
  sqlite3_bind_text(s.get(), 1, n.c_str(), static_cast<int>(n.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s.get(), 2, f.c_str(), static_cast<int>(f.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
  return JoinedText(ColumnText(s.get(), 0), ColumnText(s.get(), 1));
}

bool ShadowCatalog::PairsUnder(std::u16string_view folder, const std::function<bool(const CatalogPair&)>& each,
                               const std::function<void(const std::u16string&)>& refused) {
  Statement s(m_db,
              "SELECT s.path, f.src_base, d.path, f.dst_base FROM backup_restore_file f "
              "JOIN directory d ON d.id = f.dst_prefix_id JOIN directory s ON s.id = f.src_prefix_id "
              "WHERE d.path LIKE ?1 ESCAPE '\\' OR d.path LIKE ?2 ESCAPE '\\' ORDER BY f.rowid");
  if (!s.get()) return false;
  BindFolder(s.get(), 1, folder);
  for (;;) {
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return true;
    // Rows may already have gone to `each` by now, so on false the caller has to decide what to do
    // with them.
    if (rc != SQLITE_ROW) return false;
    auto source = JoinedText(ColumnText(s.get(), 0), ColumnText(s.get(), 1));
    auto destination = JoinedText(ColumnText(s.get(), 2), ColumnText(s.get(), 3));
    if (!source || !destination) {
      if (refused) {
        std::u16string shown = platform::FromUtf8(ColumnText(s.get(), 2)) + u'\\' +
                               platform::FromUtf8(ColumnText(s.get(), 3));
        // The text is only for display: zeros would cut it short, and its length is held to 260
        // units.
        for (char16_t& c : shown)
          if (c == 0) c = u'?';
        if (shown.size() > 260) shown.resize(260);
        refused(shown);
      }
      continue;
    }
    // Ending early at the callback's wish also answers true, so true means that no error occurred,
    // not that all rows were seen.
    if (!each(CatalogPair{std::move(*source), std::move(*destination)})) return true;
  }
}

}  // namespace twinext
