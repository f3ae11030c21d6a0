#include "twinsvc/JobCatalog.h"

#include "platform/core/Errors.h"
#include "platform/paths/PathMap.h"
#include "twinsvc/CatalogVfs.h"
#include "twinsvc/implementation/EngineUtilities.h"

#include <sqlite3.h>

#include <chrono>
#include <memory>

namespace twinsvc {

namespace {

// The UTF-8 form through the engine's converter, which refuses text that
// has none (an unpaired surrogate) rather than store a different name.
bool ToUtf8(std::u16string_view text, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  std::unique_ptr<char[]> bytes;
  int n = utf16_to_utf8(text.data(), static_cast<int>(text.size()), bytes);
  if (n <= 0) return false;
  out.assign(bytes.get(), static_cast<size_t>(n));
  return true;
}

// One prepared statement: bound, stepped once, then reset for its next
// use (a pass runs the same few statements for every file) or finalized
// when there is no cache.
class Statement {
 public:
  using Cache = std::unordered_map<const char*, sqlite3_stmt*>;
  Statement(sqlite3* db, const char* sql, Cache* cache = nullptr) : m_cache(cache) {
    if (cache) {
      if (auto it = cache->find(sql); it != cache->end()) {
        m_stmt = it->second;
        m_rc = SQLITE_OK;
        return;
      }
    }
    m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
    if (cache && m_rc == SQLITE_OK && m_stmt) cache->emplace(sql, m_stmt);
    else m_cache = nullptr;
  }
  ~Statement() {
    if (m_cache) {
      sqlite3_reset(m_stmt);
      sqlite3_clear_bindings(m_stmt);
    } else {
      sqlite3_finalize(m_stmt);
    }
  }
  bool Ok() const { return m_rc == SQLITE_OK; }
  int Code() const { return m_rc; }
  Statement& Text(int index, const std::string& value) {
    if (m_rc == SQLITE_OK) m_rc = sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Int64(int index, std::int64_t value) {
    if (m_rc == SQLITE_OK) m_rc = sqlite3_bind_int64(m_stmt, index, value);
    return *this;
  }
  // A statement that is not a query: done, with no row.
  bool Execute() {
    if (m_rc != SQLITE_OK) return false;
    int rc = sqlite3_step(m_stmt);
    m_rc = rc == SQLITE_DONE ? SQLITE_OK : (rc == SQLITE_ROW ? SQLITE_ERROR : rc);
    return m_rc == SQLITE_OK;
  }
  // A query: the first row's first column, or none (m_rc tells a failure).
  std::optional<std::int64_t> FirstInt64() {
    if (m_rc != SQLITE_OK) return std::nullopt;
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return sqlite3_column_int64(m_stmt, 0);
    m_rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    return std::nullopt;
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
  int m_rc;
  Cache* m_cache;
};

constexpr const char* kSchema[] = {
    "PRAGMA synchronous = OFF;",
    "CREATE TABLE IF NOT EXISTS directory (id INTEGER PRIMARY KEY AUTOINCREMENT,path VARCHAR(32768) UNIQUE);",
    "CREATE TABLE IF NOT EXISTS backup_restore_file (src_prefix_id INTEGER,src_base VARCHAR(256),dst_prefix_id "
    "INTEGER,dst_base VARCHAR(256),UNIQUE (src_prefix_id, src_base, dst_prefix_id, dst_base));",
    "CREATE TRIGGER IF NOT EXISTS before_delete_directory BEFORE DELETE ON directory BEGIN DELETE FROM "
    "backup_restore_file WHERE src_prefix_id=old.id OR dst_prefix_id=old.id; END",
    // Folders are found without regard to ASCII case, as LIKE finds them:
    // through this index a lookup does not read the whole table, which
    // made a first pass of many folders take time in the square of their
    // count. Readers of the shared tables see no difference.
    "CREATE INDEX IF NOT EXISTS directory_path_nocase ON directory (path COLLATE NOCASE);",
};

std::uint64_t SteadyMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The key under which LIKE (without wildcards) finds the same row: ASCII
// letters without regard to case, every other byte as it is.
std::string FoldedKey(const std::string& path) {
  std::string key = path;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

}  // namespace

void SplitCatalogPath(std::u16string_view path, std::u16string& folder, std::u16string& name) {
  size_t slash = path.rfind(u'\\');
  if (slash == std::u16string_view::npos) {
    folder.clear();
    name.clear();
    return;
  }
  folder.assign(path.substr(0, slash));
  name.assign(path.substr(slash + 1));
}

std::string EscapeLike(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

JobCatalog::~JobCatalog() { Close(); }

int JobCatalog::Fail(int code) {
  m_result = code;
  return -1;
}

bool JobCatalog::Run(const char* sql) {
  Statement s(m_db, sql, &m_statements);
  bool ok = s.Execute();
  m_result = s.Code();
  return ok;
}

// IMMEDIATE takes the write lock at once, so a reader holding the file is
// waited for through the busy time-out instead of failing half-way. An
// operation outside the batch commits the batch first, so it never waits
// behind pairs that are not yet written.
bool JobCatalog::Begin() {
  // Other operations may remove folders: the batch's folder ids go.
  m_batchFolders.clear();
  if (m_batchPairs > 0 && CommitBatch() != 0) return false;
  return Run("BEGIN IMMEDIATE");
}

bool JobCatalog::BatchDue() const {
  return m_batchPairs >= kBatchPairs || SteadyMs() - m_batchSince >= static_cast<std::uint64_t>(kBatchMs);
}

int JobCatalog::CommitBatch() {
  if (m_batchPairs == 0) return 0;
  m_batchPairs = 0;
  if (Finish(true) == 0) return 0;
  m_batchFolders.clear();  // folders added by the batch are gone with it
  return -1;
}

bool JobCatalog::PairTexts(const char16_t* sourcePath, const char16_t* copyPath, std::string& srcFolder,
                           std::string& srcName, std::string& dstFolder, std::string& dstName) {
  std::u16string parts[4];
  SplitCatalogPath(sourcePath ? sourcePath : u"", parts[0], parts[1]);
  SplitCatalogPath(copyPath ? copyPath : u"", parts[2], parts[3]);
  return ToUtf8(parts[0], srcFolder) && ToUtf8(parts[1], srcName) && ToUtf8(parts[2], dstFolder) &&
         ToUtf8(parts[3], dstName);
}

int JobCatalog::CommitBatchIfDue() {
  if (m_batchPairs == 0 || !BatchDue()) return 0;
  return CommitBatch();
}

int JobCatalog::AddFilePairBatched(const char16_t* sourcePath, const char16_t* copyPath) {
  if (!m_db) return Fail(SQLITE_MISUSE);
  std::string a, b, c, d;
  if (!PairTexts(sourcePath, copyPath, a, b, c, d)) return Fail(SQLITE_MISMATCH);
  if (m_batchPairs == 0) {
    if (!Run("BEGIN IMMEDIATE")) {
      m_batchFolders.clear();
      return -1;
    }
    m_batchSince = SteadyMs();
  }
  ++m_batchPairs;
  // With both folders known the pair is one statement, whole or absent by
  // itself (a pair that is there already leaves the batch as it was).
  if (auto src = m_batchFolders.find(FoldedKey(a)); src != m_batchFolders.end()) {
    if (auto dst = m_batchFolders.find(FoldedKey(c)); dst != m_batchFolders.end()) {
      const bool ok = InsertPair(src->second, b, dst->second, d);
      const int code = m_result != SQLITE_OK ? m_result : SQLITE_ERROR;
      if (!ok && sqlite3_get_autocommit(m_db)) {
        // The failure took the whole batch back, and the folders it added.
        m_batchPairs = 0;
        m_batchFolders.clear();
        return Fail(code);
      }
      if (BatchDue() && CommitBatch() != 0) return -1;
      if (!ok) return Fail(code);
      m_result = SQLITE_OK;
      return 0;
    }
  }
  // Otherwise the pair is whole or absent within the batch through its own
  // savepoint: a failed step (the pair is there already) takes back the
  // folders it added.
  if (!Run("SAVEPOINT pair")) {
    const int code = m_result;
    CommitBatch();
    return Fail(code);
  }
  m_pairFolders.clear();
  auto folder = [&](const std::string& path) -> std::optional<std::int64_t> {
    std::string key = FoldedKey(path);
    if (auto it = m_batchFolders.find(key); it != m_batchFolders.end()) return it->second;
    auto found = FindFolder(path);
    if (!found && m_result == SQLITE_OK) {
      found = AddFolder(path);  // looked for just now
      if (found) m_pairFolders.push_back(key);
    }
    if (found) m_batchFolders.emplace(std::move(key), *found);
    return found;
  };
  std::optional<std::int64_t> src, dst;
  bool ok = (src = folder(a)) && (dst = folder(c)) && InsertPair(*src, b, *dst, d);
  const int code = m_result != SQLITE_OK ? m_result : SQLITE_ERROR;
  if (!ok) {
    Run("ROLLBACK TO pair");
    for (const std::string& key : m_pairFolders) m_batchFolders.erase(key);
  }
  if (!Run("RELEASE pair")) {
    const int releaseCode = m_result;
    m_batchPairs = 0;
    m_batchFolders.clear();
    Finish(false);
    return Fail(releaseCode);
  }
  if (BatchDue() && CommitBatch() != 0) return -1;
  if (!ok) return Fail(code);
  m_result = SQLITE_OK;
  return 0;
}

int JobCatalog::Finish(bool ok) {
  if (ok && Run("COMMIT")) return 0;
  int code = m_result != SQLITE_OK ? m_result : SQLITE_ERROR;
  if (!sqlite3_get_autocommit(m_db)) {
    Statement rollback(m_db, "ROLLBACK", &m_statements);
    rollback.Execute();
  }
  m_result = code;
  return -1;
}

bool JobCatalog::NotFound() {
  if (m_result == SQLITE_OK) m_result = SQLITE_NOTFOUND;
  return false;
}

int JobCatalog::Open(const char16_t* catalogPath) {
  Close();
  if (!catalogPath || !*catalogPath) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return Fail(SQLITE_CANTOPEN);
  }
  auto linux = platform::ToLinuxPath(catalogPath);
  if (!linux) return Fail(SQLITE_CANTOPEN);
  int rc = sqlite3_open_v2(linux->c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           CatalogVfsName());
  m_result = rc;
  if (!m_db) return -1;
  // Another process (the shell extension) may hold the file for a moment.
  sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return -1;
  for (const char* sql : kSchema)
    if (!Run(sql)) return -1;
  platform::NotePathAdded(*linux);
  return 0;
}

int JobCatalog::Close() {
  if (!m_db) return 0;
  CommitBatch();
  m_batchFolders.clear();
  for (auto& [sql, stmt] : m_statements) sqlite3_finalize(stmt);
  m_statements.clear();
  m_result = sqlite3_close_v2(m_db);
  m_db = nullptr;
  return m_result == SQLITE_OK ? 0 : -1;
}

std::optional<std::int64_t> JobCatalog::FindFolder(const std::string& path) {
  // The row LIKE would find first (wildcards taken literally): NOCASE folds
  // ASCII letters only, as LIKE does, and equal keys come in id order.
  Statement s(m_db, "SELECT id FROM directory WHERE path = ?1 COLLATE NOCASE ORDER BY id LIMIT 1", &m_statements);
  auto id = s.Text(1, path).FirstInt64();
  m_result = s.Code();
  return id;
}

std::optional<std::int64_t> JobCatalog::FindOrAddFolder(const std::string& path) {
  if (auto id = FindFolder(path)) return id;
  if (m_result != SQLITE_OK) return std::nullopt;
  return AddFolder(path);
}

std::optional<std::int64_t> JobCatalog::AddFolder(const std::string& path) {
  Statement s(m_db, "INSERT INTO directory (path) VALUES (?1)", &m_statements);
  bool ok = s.Text(1, path).Execute();
  m_result = s.Code();
  if (!ok) return std::nullopt;
  return sqlite3_last_insert_rowid(m_db);
}

bool JobCatalog::InsertPair(std::int64_t src, const std::string& srcBase, std::int64_t dst, const std::string& dstBase) {
  Statement s(m_db,
              "INSERT INTO backup_restore_file (src_prefix_id, src_base, dst_prefix_id, dst_base) VALUES (?1, ?2, ?3, ?4)",
              &m_statements);
  bool ok = s.Int64(1, src).Text(2, srcBase).Int64(3, dst).Text(4, dstBase).Execute();
  m_result = s.Code();
  return ok;
}

bool JobCatalog::DeletePair(std::int64_t dst, const std::string& dstBase) {
  Statement s(m_db, "DELETE FROM backup_restore_file WHERE dst_prefix_id = ?1 AND dst_base LIKE ?2 ESCAPE '\\'",
              &m_statements);
  bool ok = s.Int64(1, dst).Text(2, EscapeLike(dstBase)).Execute();
  m_result = s.Code();
  return ok;
}

bool JobCatalog::UpdatePair(std::int64_t oldSrc, const std::string& oldSrcBase, std::int64_t oldDst,
                            const std::string& oldDstBase, std::int64_t newSrc, const std::string& newSrcBase,
                            std::int64_t newDst, const std::string& newDstBase) {
  Statement s(m_db,
              "UPDATE backup_restore_file SET src_prefix_id = ?1, src_base = ?2, dst_prefix_id = ?3, dst_base = ?4 "
              "WHERE src_prefix_id = ?5 AND src_base LIKE ?6 ESCAPE '\\' AND dst_prefix_id = ?7 AND dst_base LIKE ?8 ESCAPE '\\'",
              &m_statements);
  bool ok = s.Int64(1, newSrc).Text(2, newSrcBase).Int64(3, newDst).Text(4, newDstBase)
                .Int64(5, oldSrc).Text(6, EscapeLike(oldSrcBase)).Int64(7, oldDst).Text(8, EscapeLike(oldDstBase))
                .Execute();
  m_result = s.Code();
  return ok;
}

bool JobCatalog::DeleteTree(const std::string& folder) {
  Statement s(m_db, "DELETE FROM directory WHERE (path LIKE ?1 ESCAPE '\\') OR (path LIKE ?2 ESCAPE '\\')",
              &m_statements);
  std::string escaped = EscapeLike(folder);
  bool ok = s.Text(1, escaped).Text(2, escaped + "\\\\%").Execute();
  m_result = s.Code();
  return ok;
}

int JobCatalog::AddDirectoryPair(const char16_t* sourceFolder, const char16_t* destinationFolder) {
  if (!m_db) return Fail(SQLITE_MISUSE);
  std::string src, dst;
  if (!ToUtf8(sourceFolder ? sourceFolder : u"", src) || !ToUtf8(destinationFolder ? destinationFolder : u"", dst))
    return Fail(SQLITE_MISMATCH);
  if (!Begin()) return -1;
  return Finish(FindOrAddFolder(src) && FindOrAddFolder(dst));
}

int JobCatalog::AddFilePair(const char16_t* sourcePath, const char16_t* copyPath) {
  if (!m_db) return Fail(SQLITE_MISUSE);
  std::string a, b, c, d;
  if (!PairTexts(sourcePath, copyPath, a, b, c, d)) return Fail(SQLITE_MISMATCH);
  if (!Begin()) return -1;
  auto src = FindOrAddFolder(a);
  if (!src) return Finish(false);
  auto dst = FindOrAddFolder(c);
  if (!dst) return Finish(false);
  return Finish(InsertPair(*src, b, *dst, d));
}

int JobCatalog::RemoveFilePair(const char16_t* copyPath) {
  if (!m_db) return Fail(SQLITE_MISUSE);
  std::u16string folder, name;
  SplitCatalogPath(copyPath ? copyPath : u"", folder, name);
  std::string f, n;
  if (!ToUtf8(folder, f) || !ToUtf8(name, n)) return Fail(SQLITE_MISMATCH);
  if (!Begin()) return -1;
  auto dst = FindFolder(f);
  if (!dst) return Finish(m_result == SQLITE_OK);
  return Finish(DeletePair(*dst, n));
}

int JobCatalog::RenameFilePair(const char16_t* oldSource, const char16_t* newSource, const char16_t* oldCopy,
                               const char16_t* newCopy) {
  if (!m_db) return Fail(SQLITE_MISUSE);
  std::u16string parts[8];
  SplitCatalogPath(oldSource ? oldSource : u"", parts[0], parts[1]);
  SplitCatalogPath(newSource ? newSource : u"", parts[2], parts[3]);
  SplitCatalogPath(oldCopy ? oldCopy : u"", parts[4], parts[5]);
  SplitCatalogPath(newCopy ? newCopy : u"", parts[6], parts[7]);
  std::string u[8];
  for (int i = 0; i < 8; ++i)
    if (!ToUtf8(parts[i], u[i])) return Fail(SQLITE_MISMATCH);
  if (!Begin()) return -1;
  auto oldSrc = FindFolder(u[0]);
  if (!oldSrc) return Finish(NotFound());
  auto oldDst = FindFolder(u[4]);
  if (!oldDst) return Finish(NotFound());
  auto newSrc = FindOrAddFolder(u[2]);
  if (!newSrc) return Finish(false);
  auto newDst = FindOrAddFolder(u[6]);
  if (!newDst) return Finish(false);
  return Finish(UpdatePair(*oldSrc, u[1], *oldDst, u[5], *newSrc, u[3], *newDst, u[7]));
}

int JobCatalog::RemoveDirectoryTree(const char16_t* folder) {
  if (!m_db) return Fail(SQLITE_MISUSE);
  std::string f;
  if (!ToUtf8(folder ? folder : u"", f)) return Fail(SQLITE_MISMATCH);
  if (!Begin()) return -1;
  return Finish(DeleteTree(f));
}

}  // namespace twinsvc
