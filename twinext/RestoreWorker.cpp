/*
 * Copies files back from the jobs' destinations and keeps the totals. RunRestore gives the work to
 * a Worker, which sorts the items by job, pauses the job, opens its catalog, restores single files
 * and then folders, and resumes the job before turning to the next. Each file goes through
 * CopyBack, which fills a new file in the target's folder and gives it the target's name only when
 * its bytes, mode and times are complete. The context's stop flag is polled throughout, and a
 * stopped run still resumes the job it paused.
 */
#include "twinext/RestoreWorker.h"

#include "platform/core/String.h"
#include "platform/files/Env.h"
#include "platform/paths/PathMap.h"
#include "platform/resources/StringResources.h"
#include "resources/twinext/TwinextStrings.h"
#include "twinext/ShadowCatalog.h"
#include "twinext/ShadowPaths.h"
#include "twinsvc/implementation/EngineUtilities.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <vector>

namespace twinext {

namespace {

std::u16string Formatted(unsigned id, const std::u16string& arg) {
  RegisterTwinextStrings();
  CString format = platform::LoadResourceString("Twinext", id);
  CString out;
  out.Format(format.GetString(), arg.c_str());
  return out.str();
}

// The descriptors and the temporary name of one copy; what is left is
// undone when it goes out of scope. The folder is the caller's when it
// keeps it (CopyFolder).
struct CopyFiles {
  // Taken once, so that each descriptor is closed through the same environment that opened it.
  platform::Env& env = platform::CurrentEnv();
  int in = -1;
  int folder = -1;
  bool ownFolder = true;
  int out = -1;
  std::string folderPath;
  std::string temp;
  bool renamed = false;
  // The temporary name is removed relative to the folder's descriptor, so this must happen before
  // that descriptor is closed.
  ~CopyFiles() {
    if (out >= 0) env.Close(out);
    if (!renamed && !temp.empty()) env.UnlinkAt(folder, folderPath, temp, false);
    if (folder >= 0 && ownFolder) ::close(folder);
    if (in >= 0) env.Close(in);
  }
};

// One buffer per thread for the chunks, never cleared: a copy of many
// small files must not pay for a megabyte each.
unsigned char* ChunkBuffer(int which) {
  // There are two buffers because a compressed copy needs its packed input and its unpacked output
  // at the same time.
  thread_local std::unique_ptr<unsigned char[]> buffers[2];
  if (!buffers[which]) buffers[which].reset(new unsigned char[kCopyChunk]);
  return buffers[which].get();
}

bool WriteAll(platform::Env& env, int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    size_t done = 0;
    // A write may take only part of the data, and the loop goes on with the rest. One that reports
    // success but zero bytes counts as a failure, or the loop would never end.
    if (env.Write(fd, data, size, &done) != 0 || done == 0) return false;
    data += done;
    size -= done;
  }
  return true;
}

CopyResult CopyBytes(CopyFiles& f, bool compressed, const std::atomic<int>& stop) {
  unsigned char* buffer = ChunkBuffer(0);
  unsigned char* unpacked = compressed ? ChunkBuffer(1) : nullptr;
  z_stream z{};
  bool zOpen = false;
  if (compressed) {
    // Adding 16 to the window bits makes zlib accept only the gzip wrapper, not a bare zlib
    // stream.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return CopyResult::kFailed;
    zOpen = true;
  }
  // Frees the inflate state on each return below, including a stop or a failed write.
  struct ZEnd {
    z_stream* z;
    bool* open;
    ~ZEnd() {
      if (*open) inflateEnd(z);
    }
  } zEnd{&z, &zOpen};
  bool ended = false;
  for (;;) {
    if (stop.load() != 0) return CopyResult::kCancelled;
    size_t got = 0;
    if (f.env.Read(f.in, buffer, kCopyChunk, &got) != 0) return CopyResult::kFailed;
    if (got == 0) break;
    if (!compressed) {
      if (!WriteAll(f.env, f.out, buffer, got)) return CopyResult::kFailed;
      continue;
    }
    // The gzip trailer's CRC and length are checked by inflate; bytes
    // after the stream's end are a damaged copy.
    if (ended) return CopyResult::kFailed;
    z.next_in = buffer;
    z.avail_in = static_cast<uInt>(got);
    // One chunk of input can unpack to far more than one buffer, so the output is written and the
    // buffer reused until the input is used up. If inflate leaves 48576 of the 1048576 bytes free,
    // 1000000 are written.
    while (z.avail_in > 0 && !ended) {
      z.next_out = unpacked;
      z.avail_out = static_cast<uInt>(kCopyChunk);
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return CopyResult::kFailed;
      if (!WriteAll(f.env, f.out, unpacked, kCopyChunk - z.avail_out)) return CopyResult::kFailed;
      if (rc == Z_STREAM_END) ended = true;
    }
    // Bytes left in the same chunk behind the stream's end fail here, those in a later chunk at
    // the check above. A second gzip member appended to the first is refused in the same way.
    if (ended && z.avail_in > 0) return CopyResult::kFailed;
  }
  // The file ran out before the stream did: a cut-off copy, or a ".gz" of zero bytes.
  if (compressed && !ended) return CopyResult::kFailed;
  return CopyResult::kCopied;
}

// Together with the process id this gives each copy its own temporary name, also when several
// threads or processes restore into one folder.
std::atomic<unsigned> g_tempCounter{0};

}  // namespace

CopyFolder::~CopyFolder() {
  if (fd >= 0) ::close(fd);
}

// The source is opened and checked before anything is created for the target, so a missing copy
// leaves no new folders behind. Failures on the way simply return, and the destructor of CopyFiles
// closes and removes what was made so far. With `kept`, the target's folder stays open for the
// next call.
CopyResult CopyBack(const std::u16string& copy, const std::u16string& target, const std::atomic<int>& stop,
                    CopyFolder* kept) {
  CopyFiles f;
  // The copy as the catalog spells it, or the one compressed form of it;
  // opened without waiting, so that a pipe put there cannot hold the
  // restore (only a regular file is copied).
  bool compressed = false;
  std::optional<std::string> source = platform::ToLinuxPathExact(copy);
  if (!source) return CopyResult::kFailed;
  int e = f.env.Open(*source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0, &f.in);
  // Only a missing plain file leads to the packed form. Another error, such as a denied open or a
  // link refused by O_NOFOLLOW, fails below instead of falling back to a different file.
  if (e == ENOENT) {
    const CString packed = twinsvc::real_copy_path(true, CString(copy.c_str()));
    source = platform::ToLinuxPathExact(packed.str());
    if (!source) return CopyResult::kFailed;
    e = f.env.Open(*source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0, &f.in);
    compressed = true;
  }
  if (e != 0) return CopyResult::kFailed;
  platform::FileStat st;
  // Asked of the open descriptor, not the path, so the file checked is the one that is read. Its
  // mode and times are applied to the target later.
  if (f.env.StatFd(f.in, &st) != 0 || !S_ISREG(st.mode)) return CopyResult::kFailed;

  const std::u16string parent = PathParent(target);
  if (parent.empty()) return CopyResult::kFailed;
  const std::u16string leaf = PathLastComponent(target);
  std::string name;
  // The parent is compared as text. Another spelling of the same folder only costs opening it
  // again.
  if (kept && kept->fd >= 0 && kept->windows == parent) {
    // The folder of the previous file: its own name, as the disk has it.
    f.folder = kept->fd;
    f.ownFolder = false;
    f.folderPath = kept->linux;
    std::optional<std::string> existing = platform::FindNameNoCase(f.folderPath, leaf);
    name = existing ? *existing : platform::FileNameToBytes(leaf);
  } else {
    if (PathCreateTree(parent) != 0) return CopyResult::kFailed;
    const std::optional<std::string> linuxTarget = platform::ToLinuxPath(target);
    if (!linuxTarget) return CopyResult::kFailed;
    const size_t slash = linuxTarget->rfind('/');
    if (slash == std::string::npos || slash + 1 >= linuxTarget->size()) return CopyResult::kFailed;
    // For "/a.txt" the slash is at 0 and the folder is "/"; for "/data/a.txt" it is "/data".
    f.folderPath = slash == 0 ? std::string("/") : linuxTarget->substr(0, slash);
    name = linuxTarget->substr(slash + 1);
    f.folder = ::open(f.folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f.folder < 0) return CopyResult::kFailed;
    if (kept) {
      // The previous folder is closed before its descriptor is overwritten. The new one then
      // belongs to `kept`, and clearing ownFolder stops CopyFiles from closing it as well.
      if (kept->fd >= 0) ::close(kept->fd);
      kept->fd = f.folder;
      kept->windows = parent;
      kept->linux = f.folderPath;
      f.ownFolder = false;
    }
  }
  // The name is used relative to the folder's descriptor, so it must be a single component, or the
  // file would land in another folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return CopyResult::kFailed;

  // File names are commonly limited to 255 bytes. The dot, 200 bytes of the name and the 11 of
  // ".klrestore-" make 212, which leaves 43 for the process id, the dash and the counter.
  const std::string temp = "." + name.substr(0, 200) + ".klrestore-" + std::to_string(::getpid()) + "-" +
                           std::to_string(g_tempCounter.fetch_add(1));
  // The bytes go to a file without a name where the file system makes one
  // (nothing is left behind whatever happens), else to a temporary name.
  bool unnamed = f.env.OpenAt(f.folder, f.folderPath, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600, &f.out) == 0;
  if (!unnamed) {
    // O_EXCL insists on a new file, so an existing file or link of that name is never opened. Mode
    // 0600 keeps the contents to the owner until the final mode is set.
    if (f.env.OpenAt(f.folder, f.folderPath, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600,
                     &f.out) != 0)
      return CopyResult::kFailed;
    // Recorded only once the file was created here; otherwise the destructor could remove a file
    // that belongs to somebody else.
    f.temp = temp;
  }
  const CopyResult bytes = CopyBytes(f, compressed, stop);
  if (bytes != CopyResult::kCopied) return bytes;
  // Mode and times come after the bytes, because writing would move the write time again, and
  // before the file gets its final name.
  if (::fchmod(f.out, st.mode & 07777) != 0) return CopyResult::kFailed;
  if (f.env.FSetTimes(f.out, &st.accessTime, &st.writeTime) != 0) return CopyResult::kFailed;
  if (unnamed) {
    // A target that does not exist gets the file's first name at once; an
    // existing one (a file, a link) is replaced by a rename, never written.
    const std::string self = "/proc/self/fd/" + std::to_string(f.out);
    // Linking through /proc with AT_SYMLINK_FOLLOW gives an unnamed file its name without special
    // privileges. linkat never replaces an existing name, so EEXIST tells that the target is
    // there.
    if (::linkat(AT_FDCWD, self.c_str(), f.folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      // Here it means that the file already has its final name: the rename below is left out and
      // the destructor removes nothing.
      f.renamed = true;
    } else if (errno != EEXIST || ::linkat(AT_FDCWD, self.c_str(), f.folder, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return CopyResult::kFailed;
    } else {
      f.temp = temp;
    }
  }
  // Some file systems report a failed write only at close, so the result is looked at while an
  // existing target is still untouched. The descriptor is forgotten either way, as it must not be
  // closed twice.
  const int closed = f.env.Close(f.out);
  f.out = -1;
  if (closed != 0) {
    // The link succeeded only because no such name existed, so removing it restores the earlier
    // state and destroys no older file.
    if (f.renamed) f.env.UnlinkAt(f.folder, f.folderPath, name, false);
    return CopyResult::kFailed;
  }
  if (!f.renamed) {
    if (f.env.RenameAt(f.folder, f.folderPath, temp, f.folder, f.folderPath, name, true) != 0)
      return CopyResult::kFailed;
    f.renamed = true;
  }
  platform::NoteNameAdded(f.folderPath, name, f.folder);
  return CopyResult::kCopied;
}

namespace {

class Worker {
 public:
  // The current job, its id, the pause flag and the catalog change together, in SwitchTo and
  // EndJob only. The kept target folder is independent of them and carries over from one job to
  // the next.
  explicit Worker(RestoreContext& context) : m_context(context), m_jobs(context.jobs()) {}

  RestoreTotals Run() {
    std::vector<RestoreItem> items = m_context.items();
    // Grouping by job means that each job found is paused and resumed once: items of jobs 2, 1, 2
    // run as 1, 2, 2. The sort works on a copy, so the context's list keeps its order.
    std::stable_sort(items.begin(), items.end(), [](const RestoreItem& a, const RestoreItem& b) {
      if (a.jobId != b.jobId) return a.jobId < b.jobId;
      if (a.folder != b.folder) return !a.folder;
      return a.selected < b.selected;
    });
    // Asked only to see whether the service answers, before the sink hears anything.
    if (!m_jobs.Count()) return m_totals;
    Sink([](IRestoreSink& s) { s.OnStart(); });
    for (const RestoreItem& item : items) {
      if (Stopped()) break;
      // A job that was not found leaves m_current null, so it is looked for again at its next
      // item.
      if (!m_current || item.jobId != m_currentId) SwitchTo(item.jobId);
      if (!m_current) continue;
      if (item.folder)
        RestoreFolder(item);
      else
        RestoreFile(item);
    }
    // Reached after a stop too, so the last job does not stay paused.
    EndJob();
    m_totals.cancelled = Stopped();
    const RestoreTotals totals = m_totals;
    Sink([&](IRestoreSink& s) { s.OnEnd(totals); });
    return m_totals;
  }

 private:
  template <typename F>
  void Sink(F&& call) {
    // Loaded once per call, so the pointer tested is the pointer used even if the window clears it
    // in between.
    if (IRestoreSink* sink = m_context.sink.load()) call(*sink);
  }
  bool Stopped() const { return m_context.stop.load() != 0; }

  void EndJob() {
    // Only a job paused by this worker is activated again; one that was already deactivated stays
    // so, and OnJobDone is not sent for it.
    if (m_current && m_paused) {
      Sink([](IRestoreSink& s) { s.OnJobDone(); });
      m_current->Activate(true);
    }
    m_paused = false;
    m_catalog.Close();
    m_current.reset();
  }

  void SwitchTo(int id) {
    EndJob();
    m_currentId = id;
    const int count = m_jobs.Count().value_or(0);
    for (int index = 1; index <= count; ++index) {
      std::unique_ptr<IShadowJob> job = m_jobs.Item(index);
      if (job && job->Id() == id) {
        m_current = std::move(job);
        break;
      }
    }
    if (!m_current) return;
    const std::u16string name = m_current->Name().value_or(std::u16string());
    Sink([&](IRestoreSink& s) { s.OnJob(name); });
    if (m_current->State().value_or(0) != kJobStateDeactivated) {
      // A job that cannot be paused is restored all the same, with a note for the window.
      if (m_current->Activate(false))
        m_paused = true;
      else
        Sink([&](IRestoreSink& s) { s.OnNote(Formatted(kIdsJobNotPaused, name)); });
    }
    // The result is not needed here: single files carry their original path in the item, and
    // RestoreFolder checks for an open catalog itself.
    m_catalog.OpenDescriptor(m_current->OpenCatalog());
  }

  void Copy(const std::u16string& copy, const std::u16string& target) {
    const CopyResult r = CopyBack(copy, target, m_context.stop, &m_folder);
    // The file during which the stop came counts neither as restored nor as failed.
    if (r == CopyResult::kCancelled) return;
    const bool ok = r == CopyResult::kCopied;
    (ok ? m_totals.restored : m_totals.failed)++;
    Sink([&](IRestoreSink& s) { s.OnFile(copy, ok); });
  }

  void Skip(const std::u16string& shown) {
    ++m_totals.skipped;
    Sink([&](IRestoreSink& s) { s.OnNote(Formatted(kIdsRowSkipped, shown)); });
  }

  // The target for a copy: in the other folder (kept under it), or where
  // the catalog says it came from (only a rooted path without "..").
  std::optional<std::u16string> Target(const std::u16string& relative, const std::u16string& source) {
    std::u16string normal;
    if (m_context.otherFolder.empty()) {
      if (!IsPlainRootedPath(source, &normal)) return std::nullopt;
      return normal;
    }
    std::u16string other;
    if (!IsPlainRootedPath(m_context.otherFolder, &other)) return std::nullopt;
    // The joined path is normalized first and then has to lie under the other folder, so ".."
    // parts cannot lead out of it. Equal sizes would mean the folder itself, which is no target
    // for a file.
    if (!IsPlainRootedPath(PathJoin(other, relative), &normal) || !PathIsUnder(normal, other) || normal.size() == other.size())
      return std::nullopt;
    return normal;
  }

  void RestoreFile(const RestoreItem& item) {
    // Only the last component is passed, so a single file lands directly in the other folder,
    // under its name without an added ".gz".
    const auto target = Target(PathLastComponent(item.copy), item.original);
    if (!target) return Skip(item.original);
    Copy(item.copy, *target);
  }

  void RestoreFolder(const RestoreItem& item) {
    if (!m_catalog.is_open()) return;
    const std::u16string base = PathParent(item.selected);
    std::vector<CatalogPair> pairs;
    // Read whole before copying: the reads keep no lock while files copy.
    const bool read = m_catalog.PairsUnder(
        item.selected,
        [&](const CatalogPair& p) {
          // Returning false on a stop ends the read early, and the copying loop then sees the same
          // stop.
          pairs.push_back(p);
          return !Stopped();
        },
        [&](const std::u16string& shown) { Skip(shown); });
    // When the read breaks off with an error, the rows gathered so far are not copied either.
    if (!read) return;
    for (const CatalogPair& pair : pairs) {
      if (Stopped()) return;
      std::u16string copy;
      // The row's path is catalog data, so it is checked again before it is opened. Lying under
      // `base` also guarantees that cutting off base.size() units below stays within the string.
      if (!IsPlainRootedPath(pair.destination, &copy) || !PathIsUnder(copy, item.selected) ||
          base.empty() || !PathIsUnder(copy, base)) {
        Skip(pair.destination);
        continue;
      }
      // With "D:\Copies\Photos" selected, "D:\Copies\Photos\a.jpg" passes on the part after
      // "D:\Copies", so the folder's own name is kept below the other folder.
      const auto target = Target(copy.substr(base.size()), pair.source);
      if (!target) {
        // The window is shown the path that could not be used: the original place, or the copy
        // when another folder was chosen.
        Skip(m_context.otherFolder.empty() ? pair.source : pair.destination);
        continue;
      }
      Copy(copy, *target);
    }
  }

  RestoreContext& m_context;
  IShadowJobs& m_jobs;
  RestoreTotals m_totals;
  std::unique_ptr<IShadowJob> m_current;
  int m_currentId = 0;
  // True only between a successful Activate(false) and the EndJob that undoes it.
  bool m_paused = false;
  ShadowCatalog m_catalog;
  CopyFolder m_folder;
};

}  // namespace

RestoreTotals RunRestore(RestoreContext& context) { return Worker(context).Run(); }

}  // namespace twinext
