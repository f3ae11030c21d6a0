// A continuous job's catalog: the SQLite database that maps every copy in
// the job's destination back to the source file it came from. The shell
// extension reads the same file, so the schema is a shared format:
//
//   directory (id INTEGER PRIMARY KEY AUTOINCREMENT, path VARCHAR(32768) UNIQUE)
//   backup_restore_file (src_prefix_id, src_base, dst_prefix_id, dst_base,
//                        UNIQUE over all four)
//   trigger before_delete_directory: deleting a folder deletes its pairs
//
// Paths are stored UTF-8 and split at their last backslash into the folder
// (a `directory` row) and the name. Names are compared with LIKE, which
// ignores ASCII case; '%', '_' and '\' in a name are escaped, so a name
// never acts as a pattern. Each operation runs in one transaction, so a
// process killed at any instant leaves it whole or absent. Pairs that a
// backup pass records may share one transaction (a batch, each pair still
// whole or absent by its own savepoint), committed after kBatchPairs pairs
// or once kBatchMs old, when the owner closes it, and before any other
// operation: a pair lost to a crash is made again by the next pass, and
// the write lock is held for moments only, so the shell extension (which
// reads the file in rollback-journal mode) waits no longer than a single
// commit. Used by one job's runtime on the dispatcher thread; another
// process may hold the file, and a locked database is waited for up to
// kBusyTimeoutMs.
#pragma once

#include "platform/core/Win32Types.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace twinsvc {

class JobCatalog {
 public:
  static constexpr int kBusyTimeoutMs = 5000;
  static constexpr int kBatchPairs = 512;
  static constexpr int kBatchMs = 100;

  JobCatalog() = default;
  ~JobCatalog();
  JobCatalog(const JobCatalog&) = delete;
  JobCatalog& operator=(const JobCatalog&) = delete;

  // Every operation answers 0 or -1 and leaves the SQLite result code in
  // result_code() (0 on success). On a closed catalog they answer -1 with
  // SQLITE_MISUSE; a path that has no UTF-8 form answers -1 with
  // SQLITE_MISMATCH and the last error 1113.
  int Open(const char16_t* catalogPath);
  int Close();
  int AddDirectoryPair(const char16_t* sourceFolder, const char16_t* destinationFolder);
  // -1 when the pair is there already (the row stays as it was).
  int AddFilePair(const char16_t* sourcePath, const char16_t* copyPath);
  // 0 without change when the copy's folder is not in the catalog.
  int RemoveFilePair(const char16_t* copyPath);
  // -1 when an old folder is not in the catalog; 0 also when no row matched.
  int RenameFilePair(const char16_t* oldSource, const char16_t* newSource, const char16_t* oldCopy,
                     const char16_t* newCopy);
  // The folder and every folder below it, with their pairs.
  int RemoveDirectoryTree(const char16_t* folder);

  // AddFilePair inside the open batch (one is opened when none is); the
  // batch is committed when this pair makes it full or it is old enough.
  int AddFilePairBatched(const char16_t* sourcePath, const char16_t* copyPath);
  // Commits the open batch, if any: 0, or -1 when the commit failed (its
  // pairs are then rolled back; the next pass makes them again).
  int CommitBatch();
  // Commits the open batch once it is kBatchMs old; 0 when nothing failed.
  int CommitBatchIfDue();
  bool batch_open() const { return m_batchPairs > 0; }

  int result_code() const { return m_result; }
  bool is_open() const { return m_db != nullptr; }

 private:
  int Fail(int code);
  bool Run(const char* sql);
  bool Begin();
  int Finish(bool ok);
  bool BatchDue() const;
  // A pair's paths split and in UTF-8; false when one has no UTF-8 form.
  static bool PairTexts(const char16_t* sourcePath, const char16_t* copyPath, std::string& srcFolder,
                        std::string& srcName, std::string& dstFolder, std::string& dstName);
  bool NotFound();
  std::optional<std::int64_t> FindFolder(const std::string& path);
  std::optional<std::int64_t> FindOrAddFolder(const std::string& path);
  // A new folder row; the caller has just found none of that path.
  std::optional<std::int64_t> AddFolder(const std::string& path);
  bool InsertPair(std::int64_t src, const std::string& srcBase, std::int64_t dst, const std::string& dstBase);
  bool DeletePair(std::int64_t dst, const std::string& dstBase);
  bool UpdatePair(std::int64_t oldSrc, const std::string& oldSrcBase, std::int64_t oldDst, const std::string& oldDstBase,
                  std::int64_t newSrc, const std::string& newSrcBase, std::int64_t newDst, const std::string& newDstBase);
  bool DeleteTree(const std::string& folder);

  sqlite3* m_db = nullptr;
  int m_result = 0;
  // Prepared statements by their text (always a literal), reused.
  std::unordered_map<const char*, sqlite3_stmt*> m_statements;
  int m_batchPairs = 0;             // operations in the open batch
  std::uint64_t m_batchSince = 0;   // steady ms when it was opened
  // The folder ids that batched pairs found or added (keyed as LIKE
  // compares: ASCII letters folded), so a folder of many files is looked
  // up once; forgotten at any other operation and when a batch fails. The
  // folders the current pair added, dropped if it rolls back.
  std::unordered_map<std::string, std::int64_t> m_batchFolders;
  std::vector<std::string> m_pairFolders;
};

// The path split at its last backslash: folder and name; a path without a
// backslash gives two empty texts.
void SplitCatalogPath(std::u16string_view path, std::u16string& folder, std::u16string& name);
// A text with '\', '%' and '_' escaped by '\', for LIKE ... ESCAPE '\'.
std::string EscapeLike(const std::string& text);

}  // namespace twinsvc
