/*
 * Gives a fixed-size random-access store through one file-like interface, whichever of two kinds
 * of memory lies beneath it. Creation tries a memory section mapped whole and, if any step of that
 * fails, turns to a disk file seen through a window. Seek and the copying calls share one
 * position, and in the windowed form both move the window to it when it lies outside. Closing
 * resets everything except the failure flag and the chosen folder, so a store can be created
 * again.
 */
#include "imgcore/container/MappedFile.h"

#include "platform/files/FileSystem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Both switches are shared by every store in the process, not kept per object.
std::atomic<bool> g_refuseSection{false};
std::atomic<int> g_failWindowAfter{-1};

// With g_failWindowAfter at 2, two maps pass while the count drops to 0, and from then on each one
// is refused, because 0 is not lowered further. A negative value turns the counting off.
bool WindowMapRefused() {
  int left = g_failWindowAfter.load();
  if (left < 0) return false;
  if (left == 0) return true;
  g_failWindowAfter.store(left - 1);
  return false;
}

// For a unit of 4096, 4097 gives (4097 + 4095) / 4096 = 2 units, so 8192, while 4096 stays 4096.
ULONGLONG RoundUp(ULONGLONG value, ULONGLONG unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

void CMappedFile::InjectFaults(bool refuseSection, int failWindowAfter) {
  g_refuseSection.store(refuseSection);
  g_failWindowAfter.store(failWindowAfter);
}

CMappedFile::CMappedFile() {
  long page = sysconf(_SC_PAGESIZE);
  m_pageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
}

CMappedFile::~CMappedFile() { Close(); }

int CMappedFile::Create(ULONGLONG size) { return CreateForm(size, false); }
int CMappedFile::CreateCommitted(ULONGLONG size) { return CreateForm(size, true); }

int CMappedFile::CreateForm(ULONGLONG size, bool committed) {
  Close();
  // The upper bound keeps RoundUp from overflowing and the capacity positive once it is cast to
  // off_t.
  if (size == 0 || size > (ULONGLONG{1} << 62)) return 0;
  const ULONGLONG capacity = RoundUp(size, m_pageSize);
  // Close leaves this flag alone, so a lost window can still be asked about after closing; only a
  // new creation clears it.
  m_failed = false;

  // The section: an anonymous memory file is sparse, so a reserved table
  // costs memory only where it is written.
  if (!g_refuseSection.load()) {
    int fd = memfd_create("KPL", MFD_CLOEXEC);
    // posix_fallocate answers an error number rather than setting errno, so 0 means success here.
    // Reserving up front makes a shortage show now, not as a fault on a later write through the
    // mapping.
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(capacity)) == 0 &&
        (!committed || posix_fallocate(fd, 0, static_cast<off_t>(capacity)) == 0)) {
      void* view = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
      if (view != MAP_FAILED) {
        m_mapping = fd;
        m_view = static_cast<BYTE*>(view);
        m_viewLength = capacity;
        m_capacity = capacity;
        m_size = size;
        m_position = 0;
        m_windowLength = 0;
        m_windowBase = 0;
        m_wholeView = 1;
        return 1;
      }
    }
    if (fd >= 0) close(fd);
  }
  if (!CreateFileBacked(size)) {
    // CreateFileBacked may already have stored its descriptor when its first window fails to map,
    // and this releases it.
    Close();
    return 0;
  }
  return 1;
}

bool CMappedFile::CreateFileBacked(ULONGLONG size) {
  std::string folder = m_temporaryFolder.empty() ? platform::TempFolderLinux() : m_temporaryFolder;
  if (folder.empty()) return false;
  // No name to leave behind: the file is unlinked from the moment it exists,
  // so neither a crash nor a killed job leaves a table of gigabytes in temp.
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Not every file system supports O_TMPFILE, so a named file is made and unlinked at once
  // instead.
  if (fd < 0) {
    std::string name = folder + "/KPLXXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    unlink(name.c_str());
  }
  const ULONGLONG capacity = RoundUp(size, m_pageSize);
  if (ftruncate(fd, static_cast<off_t>(capacity)) != 0) {
    close(fd);
    return false;
  }
  m_file = fd;
  m_capacity = capacity;
  m_size = size;
  m_position = 0;
  m_windowLength = 1024 * m_pageSize;
  m_wholeView = 0;
  return MapWindow(0);
}

// Replaces the window with one that covers `position`. The old view goes first, so after a failure
// no view is left, and a later Seek or Copy inside the capacity tries to map again.
bool CMappedFile::MapWindow(ULONGLONG position) {
  Unmap();
  if (m_file < 0) return false;
  // mmap needs a page-aligned offset: with pages of 4096, position 10000 gives base 8192.
  const ULONGLONG base = position / m_pageSize * m_pageSize;
  if (base >= m_capacity) return false;
  ULONGLONG length = m_windowLength;
  // The last window is cut at the capacity, since touching mapped pages beyond the end of a file
  // raises SIGBUS.
  if (base + length > m_capacity) length = m_capacity - base;
  if (WindowMapRefused()) {
    m_failed = true;
    return false;
  }
  void* view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, m_file, static_cast<off_t>(base));
  if (view == MAP_FAILED) {
    m_failed = true;
    return false;
  }
  m_view = static_cast<BYTE*>(view);
  m_windowBase = base;
  m_viewLength = length;
  return true;
}

void CMappedFile::Unmap() {
  if (m_view != nullptr) munmap(m_view, m_viewLength);
  m_view = nullptr;
  m_viewLength = 0;
}

ULONGLONG CMappedFile::Seek(ULONGLONG offset, DWORD origin) {
  ULONGLONG target = offset;
  if (origin == 1) target = m_position + offset;
  // An offset larger than the size lands on 0 instead of wrapping below it.
  if (origin == 2) target = offset > m_size ? 0 : m_size - offset;
  m_position = target;
  m_pageIndex = static_cast<DWORD>(m_position / m_pageSize);
  m_pageOffset = static_cast<DWORD>(m_position % m_pageSize);
  if (m_wholeView == 0 && m_file >= 0 && m_position < m_capacity &&
      (m_view == nullptr || m_position < m_windowBase || m_position >= m_windowBase + m_viewLength)) {
    MapWindow(m_position);
  }
  return m_position;
}

// One body serves both directions. In the windowed form each pass copies up to the window's end:
// with a window of 4194304 bytes at base 0, 10 bytes from position 4194300 go as 4, then a remap
// at 4194304, then 6. If a remap fails, the position has advanced by exactly the count returned.
template <bool kWrite>
DWORD CMappedFile::Copy(BYTE* buffer, DWORD count) {
  if (m_position >= m_size) return 0;
  ULONGLONG want = m_size - m_position;
  if (want > count) want = count;
  DWORD done = 0;
  while (done < want) {
    if (m_wholeView != 0) {
      if (m_view == nullptr) break;
      BYTE* at = m_view + m_position;
      const ULONGLONG n = want - done;
      if (kWrite) std::memcpy(at, buffer + done, n); else std::memcpy(buffer + done, at, n);
      done += static_cast<DWORD>(n);
      m_position += n;
      break;
    }
    if (m_view == nullptr || m_position < m_windowBase || m_position >= m_windowBase + m_viewLength) {
      if (!MapWindow(m_position)) break;
    }
    ULONGLONG n = m_windowBase + m_viewLength - m_position;
    if (n > want - done) n = want - done;
    BYTE* at = m_view + (m_position - m_windowBase);
    if (kWrite) std::memcpy(at, buffer + done, n); else std::memcpy(buffer + done, at, n);
    done += static_cast<DWORD>(n);
    m_position += n;
  }
  m_pageIndex = static_cast<DWORD>(m_position / m_pageSize);
  m_pageOffset = static_cast<DWORD>(m_position % m_pageSize);
  return done;
}

DWORD CMappedFile::Write(const void* buffer, DWORD count) {
  // The const_cast only fits the shared signature; the writing form never stores into `buffer`.
  return Copy<true>(static_cast<BYTE*>(const_cast<void*>(buffer)), count);
}

DWORD CMappedFile::Read(void* buffer, DWORD count) { return Copy<false>(static_cast<BYTE*>(buffer), count); }

void CMappedFile::Close() {
  Unmap();
  if (m_mapping >= 0) close(m_mapping);
  if (m_file >= 0) close(m_file);
  m_mapping = -1;
  m_file = -1;
  m_size = 0;
  m_capacity = 0;
  m_position = 0;
  m_pageIndex = 0;
  m_pageOffset = 0;
  m_windowBase = 0;
  m_windowLength = 0;
  m_wholeView = 1;
}
