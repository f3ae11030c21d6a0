/*
 * Loads an ISO image through libisofs and copies its tree into the Linux folder that a drive
 * letter maps to. An image must be open before either copy, which otherwise answers
 * kOptInvalidParameter. Both copies go through Walk, which checks each node's name before the
 * visitor builds a path from it. Copying files takes two walks, one to add up the sizes and one to
 * write.
 */
#include "platform/optical/IsoImageFile.h"

#include "platform/core/String.h"
#include "platform/optical/OpticalTypes.h"
#include "platform/paths/PathMap.h"

extern "C" {
#include <libisofs.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

namespace {

namespace fs = std::filesystem;

// Bounds the recursion of Walk; a tree nested deeper ends the copy with an error.
constexpr int kMaxDepth = 64;

// The library is set up once per process, whichever thread comes first. With both thresholds at
// NEVER it neither queues nor prints messages, so errors show only in return codes.
void InitLibisofs() {
  static std::once_flag once;
  std::call_once(once, [] {
    iso_init();
    char never[] = "NEVER";
    iso_set_msgs_severities(never, never, const_cast<char*>(""));
  });
}

// Names come from the image. One that is ".." or holds a separator would carry the joined path out
// of the drive's root.
bool SafeComponent(const char* name) {
  if (!name || !*name) return false;
  std::string_view n(name);
  return n != "." && n != ".." && n.find('/') == std::string_view::npos && n.find('\\') == std::string_view::npos;
}

// Only the letter and the colon are looked at, so "D:" and "D:\" give the same root. An empty
// answer means no usable mapping.
std::string DriveRoot(const char16_t* drive) {
  if (!drive || !drive[0] || drive[1] != u':') return {};
  std::u16string root{drive[0], u':', u'\\'};
  auto linux = ToLinuxPath(root);
  return linux ? *linux : std::string();
}

}  // namespace

// Holds one libisofs reference and releases it on every way out, including an import that fails
// halfway.
struct CISOImageFile::Image {
  IsoImage* image = nullptr;
  ~Image() {
    if (image) iso_image_unref(image);
  }
};

// Defined here because unique_ptr needs the complete Image type to destroy it.
CISOImageFile::CISOImageFile() = default;
CISOImageFile::~CISOImageFile() = default;

DWORD CISOImageFile::OpenIsoImageFile(const char16_t* path) {
  // The previous image goes first, so a failed open leaves nothing loaded.
  m_image.reset();
  if (!path || !*path) return kOptInvalidParameter;
  std::string file;
  if (path[0] == u'/') file = ToUtf8(path);
  else if (auto p = ToLinuxPath(path)) file = *p;
  else return kOptFileNotFound;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kOptFileNotFound;

  InitLibisofs();
  IsoDataSource* src = nullptr;
  if (iso_data_source_new_from_file(file.c_str(), &src) < 0) return kOptFileNotFound;
  auto image = std::make_unique<Image>();
  IsoReadOpts* opts = nullptr;
  int rc = iso_image_new("image", &image->image);
  // Each step runs only if the one before succeeded, which lets success and failure share the
  // clean-up below.
  if (rc >= 0) rc = iso_read_opts_new(&opts, 0);
  if (rc >= 0) rc = iso_image_import(image->image, src, opts, nullptr);
  if (opts) iso_read_opts_free(opts);
  // The import takes its own reference to the source, so this one is released in either case.
  iso_data_source_unref(src);
  if (rc < 0) return kOptFormatNotSupported;
  m_image = std::move(image);
  return kOptOk;
}

namespace {

// Walks the tree depth-first; the visitor gets each node with its path
// relative to the root. Answers the first non-zero code of the visitor.
DWORD Walk(IsoDir* dir, const std::string& prefix, int depth,
           const std::function<DWORD(IsoNode*, const std::string&)>& visit) {
  if (depth > kMaxDepth) return kOptInvalidParameter;
  IsoDirIter* it = nullptr;
  if (iso_dir_get_children(dir, &it) != 1) return kOptDeviceIoError;
  DWORD rc = kOptOk;
  IsoNode* node = nullptr;
  while (rc == kOptOk && iso_dir_iter_next(it, &node) == 1) {
    const char* name = iso_node_get_name(node);
    if (!SafeComponent(name)) {
      rc = kOptInvalidParameter;
      break;
    }
    std::string path = prefix.empty() ? name : prefix + "/" + name;
    rc = visit(node, path);
    // A folder is visited before its contents. Only real directories are entered, not symbolic
    // links.
    if (rc == kOptOk && iso_node_get_type(node) == LIBISO_DIR)
      rc = Walk(reinterpret_cast<IsoDir*>(node), path, depth + 1, visit);
  }
  iso_dir_iter_free(it);
  return rc;
}

}  // namespace

DWORD CISOImageFile::CopyIsoToDir(const char16_t* drive) {
  if (!m_image) return kOptInvalidParameter;
  std::string root = DriveRoot(drive);
  if (root.empty()) return kOptFileNotFound;
  return Walk(iso_image_get_root(m_image->image), "", 0, [&](IsoNode* node, const std::string& path) -> DWORD {
    if (iso_node_get_type(node) != LIBISO_DIR) return kOptOk;
    std::error_code ec;
    // A folder that already exists is not an error.
    fs::create_directories(root + "/" + path, ec);
    return ec ? kOptDeviceIoError : kOptOk;
  });
}

DWORD CISOImageFile::CopyIsoToFile(const char16_t* drive, IsoCopyProgress progress, void* data) {
  if (!m_image) return kOptInvalidParameter;
  std::string root = DriveRoot(drive);
  if (root.empty()) return kOptFileNotFound;
  IsoDir* top = iso_image_get_root(m_image->image);
  ULONGLONG total = 0, done = 0;
  // Besides the total, this pass checks every name, so an unsafe one anywhere in the tree stops
  // the copy before the first file is written.
  DWORD rc = Walk(top, "", 0, [&](IsoNode* node, const std::string&) -> DWORD {
    if (iso_node_get_type(node) == LIBISO_FILE)
      total += static_cast<ULONGLONG>(iso_stream_get_size(iso_file_get_stream(reinterpret_cast<::IsoFile*>(node))));
    return kOptOk;
  });
  if (rc != kOptOk) return rc;
  std::vector<char> buffer(1 << 16);
  return Walk(top, "", 0, [&](IsoNode* node, const std::string& path) -> DWORD {
    if (iso_node_get_type(node) != LIBISO_FILE) return kOptOk;
    std::string target = root + "/" + path;
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    if (ec) return kOptDeviceIoError;
    IsoStream* stream = iso_file_get_stream(reinterpret_cast<::IsoFile*>(node));
    if (iso_stream_open(stream) < 0) return kOptMediumError;
    // An existing file is overwritten, but a symbolic link at the target makes the open fail
    // instead of being followed.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    DWORD result = fd < 0 ? kOptDeviceIoError : kOptOk;
    // Skipped when the open failed, so the stream is still closed below.
    while (result == kOptOk) {
      int n = iso_stream_read(stream, buffer.data(), buffer.size());
      if (n < 0) result = kOptMediumError;
      if (n <= 0) break;
      // A short write, as on a full drive, counts as a failure.
      if (::write(fd, buffer.data(), static_cast<size_t>(n)) != n) result = kOptDeviceIoError;
      done += static_cast<ULONGLONG>(n);
    }
    iso_stream_close(stream);
    if (fd >= 0) ::close(fd);
    // Reported once per finished file: files of 100 and 50 bytes give 100 of 150, then 150 of 150.
    if (result == kOptOk && progress) progress(data, done, total);
    return result;
  });
}

DWORD CISOImageFile::CloseIsoImageFile(int) {
  m_image.reset();
  return kOptOk;
}

}  // namespace platform
