/*
 * Holds a job definition as an XML tree, fills it from a file and writes it back. The constructor
 * starts a tree with only a declaration, Load swaps in a new document, and GetRoot adds the root
 * element when there is none. The section getters and attribute calls all go through that root.
 * Outcomes are left in m_hr, and a null m_document after a failed construction makes Load and Save
 * return false. Save builds the whole text first, then writes it to a temporary file that is
 * renamed over the target.
 */
#include "jobdef/JobDefXml.h"

#include "jobdef/JobXmlDocument.h"
#include "jobdef/RegularFileRead.h"

#include "platform/paths/PathMap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fragment mode keeps text and extra elements at the top level, where
// IsWellFormedTree can refuse them; the document mode drops them silently.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_declaration | pugi::parse_pi |
                                   pugi::parse_comments | pugi::parse_fragment;

HRESULT HResultFromErrno(int err) { return HRESULT_FROM_WIN32(platform::Win32FromErrno(err)); }

// The one place where a job file's name becomes a file-system path.
std::optional<std::string> FileSystemPath(const CString& path, HRESULT& hr) {
  if (path.IsEmpty()) {
    hr = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  // A leading slash marks a path that is already a Linux one; anything else goes through the path
  // mapping. hr is written only on failure.
  if (path[0] == u'/') return platform::ToUtf8(path.str());
  std::optional<std::string> linuxPath = platform::ToLinuxPath(path.str());
  if (!linuxPath) {
    const DWORD error = platform::GetLastError();
    // An error of 0 would become S_OK and hide the failure, hence the fallback code.
    hr = HRESULT_FROM_WIN32(error ? error : ERROR_PATH_NOT_FOUND);
  }
  return linuxPath;
}

// Sole owner of a descriptor. Copying is disabled because two owners would close the same number
// twice; release() hands the number over and leaves the destructor nothing to do.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// Removes the temporary file on every path that does not rename it into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : m_path(std::move(path)) {}
  ~TemporaryFile() {
    if (!m_path.empty()) ::unlink(m_path.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // An empty path tells the destructor that there is nothing to remove.
  void Keep() { m_path.clear(); }

 private:
  std::string m_path;
};

HRESULT WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next call starts at
    // offset 4 with 6 left. An interrupted call is repeated from the same place.
    const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return HResultFromErrno(errno);
    }
    done += static_cast<size_t>(wrote);
  }
  return S_OK;
}

// New job files are private to their writer (they carry scripts and stored
// passwords); a file being replaced keeps its mode.
HRESULT ReplaceFile(const std::string& path, const std::string& data) {
  std::string pattern = path + ".XXXXXX";
  // The temporary file sits beside the target because rename works only within one file system.
  // mkostemp fills in the X characters in place, so pattern holds the real name afterwards.
  FileDescriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (file.get() < 0) return HResultFromErrno(errno);
  TemporaryFile temporary(pattern);
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    // The mask drops the file type bits, so 0100644 becomes 0644. The mode is set before any
    // content is written.
    if (::fchmod(file.get(), existing.st_mode & 07777) != 0) return HResultFromErrno(errno);
  }
  HRESULT hr = WriteAll(file.get(), data);
  if (FAILED(hr)) return hr;
  // The data must reach the disk before the rename; otherwise a crash could leave the job's name
  // on an incomplete file.
  if (::fsync(file.get()) != 0) return HResultFromErrno(errno);
  // release() comes first so that the destructor does not close the descriptor again. The result
  // is checked because some file systems report write errors only at close.
  if (::close(file.release()) != 0) return HResultFromErrno(errno);
  // rename swaps the file in one step, so a reader opening the path gets either the old job or the
  // new one.
  if (::rename(pattern.c_str(), path.c_str()) != 0) return HResultFromErrno(errno);
  temporary.Keep();
  return S_OK;
}

// A parse that pugixml accepts but XML does not: more than one top-level
// element or text outside it, or an attribute given twice.
bool IsWellFormedTree(const pugi::xml_document& dom) {
  int elements = 0;
  for (pugi::xml_node child : dom.children()) {
    if (child.type() == pugi::node_element) ++elements;
    else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return false;
  }
  // Zero elements are refused as well, so an empty file does not pass. Comments and processing
  // instructions beside the root are not counted.
  if (elements != 1) return false;
  bool wellFormed = true;
  ForEachDescendant(dom, [&](pugi::xml_node node) {
    // Compares each attribute with those after it. The comparison is case-sensitive, so "name" and
    // "Name" may stand together.
    for (pugi::xml_attribute a = node.first_attribute(); a && wellFormed; a = a.next_attribute()) {
      for (pugi::xml_attribute b = a.next_attribute(); b; b = b.next_attribute()) {
        if (std::strcmp(a.name(), b.name()) == 0) {
          wellFormed = false;
          break;
        }
      }
    }
    return wellFormed;
  });
  return wellFormed;
}

struct StringWriter : pugi::xml_writer {
  std::string text;
  // pugixml may deliver the output in several pieces, so each one is appended.
  void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

}  // namespace

CJobDefXml::CJobDefXml() {
  try {
    m_document = std::make_shared<CJobXmlDocument>();
  } catch (const std::bad_alloc&) {
    m_hr = E_OUTOFMEMORY;
    return;
  }
  pugi::xml_node declaration = m_document->dom.append_child(pugi::node_declaration);
  if (!declaration || !declaration.append_attribute("version").set_value("1.0") ||
      !declaration.append_attribute("encoding").set_value("utf-8")) {
    m_hr = E_OUTOFMEMORY;
    // Dropping the document keeps a half-built declaration from being used; m_hr retains the
    // reason.
    m_document.reset();
  }
}

CJobXmlElement CJobDefXml::GetRoot() {
  if (m_root) return m_root;
  if (!m_document) return CJobXmlElement(m_hr);
  pugi::xml_node root = m_document->dom.document_element();
  // No element exists after construction or a failed Load. Creating one sets m_hr to S_OK, so
  // check the result of Load before calling any getter.
  if (!root) {
    root = m_document->dom.append_child("job_def");
    if (!root) {
      m_hr = E_OUTOFMEMORY;
      return CJobXmlElement(m_hr);
    }
    ++m_document->generation;
  }
  m_root = CJobXmlElement(m_document, root.internal_object());
  m_hr = S_OK;
  return m_root;
}

CJobXmlElement CJobDefXml::GetRootChild(const char16_t* tag) {
  CJobXmlElement root = GetRoot();
  CJobXmlElement child;
  // Each getter overwrites m_hr, so read it before asking for the next section.
  m_hr = GetOrCreateChildElement(root, tag, child);
  return child;
}

CJobXmlElement CJobDefXml::GetSchedule() { return GetRootChild(u"schedule"); }
CJobXmlElement CJobDefXml::GetSource() { return GetRootChild(u"source"); }
CJobXmlElement CJobDefXml::GetDestination() { return GetRootChild(u"destination"); }
CJobXmlElement CJobDefXml::GetOpticalDisk() { return GetRootChild(u"optical_disk"); }
CJobXmlElement CJobDefXml::GetMigration() { return GetRootChild(u"migration"); }
CJobXmlElement CJobDefXml::GetFilter() { return GetRootChild(u"filter"); }
CJobXmlElement CJobDefXml::GetFtp() { return GetRootChild(u"ftp"); }
CJobXmlElement CJobDefXml::GetBackupFile() { return GetRootChild(u"backup_file"); }
CJobXmlElement CJobDefXml::GetNotification() { return GetRootChild(u"notification"); }
CJobXmlElement CJobDefXml::GetSnapshotGroup() { return GetRootChild(u"snapshot_group"); }

HRESULT CJobDefXml::SetName(const CString& name) {
  m_hr = SetAttributeString(GetRoot(), u"name", name);
  return m_hr;
}

bool CJobDefXml::GetCoverPrinting() {
  LONG value = 0;
  // Even this read goes through GetRoot and can add a root element to an empty document.
  m_hr = GetAttributeInt(GetRoot(), u"cover_forge", value);
  return value != 0;
}

namespace {

// "line L, column C" of a byte offset into the text, both counted from 1.
std::string PositionOf(const std::string& text, std::ptrdiff_t offset) {
  const size_t end = std::min(text.size(), static_cast<size_t>(std::max<std::ptrdiff_t>(offset, 0)));
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < end; ++i)
    if (text[i] == '\n') ++line, lineStart = i + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(end - lineStart + 1);
}

}  // namespace

bool CJobDefXml::Load(const CString& path) {
  // The cached root belongs to the previous document and would otherwise still be returned by
  // GetRoot after the swap.
  m_root = CJobXmlElement();
  m_parseError.clear();
  if (!m_document) return false;
  // A fresh document: elements handed out before keep the old one alive.
  std::shared_ptr<CJobXmlDocument> loaded;
  try {
    loaded = std::make_shared<CJobXmlDocument>();
  } catch (const std::bad_alloc&) {
    m_hr = E_OUTOFMEMORY;
    return false;
  }
  // The swap happens before the path and content are checked, so a failure from here on leaves an
  // empty document, not the previous job.
  m_document = loaded;
  HRESULT hr = S_OK;
  const std::optional<std::string> linuxPath = FileSystemPath(path, hr);
  if (!linuxPath) {
    m_hr = hr;
    return false;
  }
  std::string content;
  // Only a regular file, opened without waiting and read to the size limit.
  hr = jobdef::ReadRegularFile(*linuxPath, content);
  if (FAILED(hr)) {
    m_hr = hr;
    return false;
  }
  // load_buffer parses a copy, so content may go away when this function returns.
  const pugi::xml_parse_result parsed = loaded->dom.load_buffer(content.data(), content.size(), kParseOptions);
  if (parsed.status == pugi::status_out_of_memory) {
    hr = E_OUTOFMEMORY;
  } else if (!parsed) {
    hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    m_parseError = PositionOf(content, parsed.offset) + ": " + parsed.description();
  } else if (!IsWellFormedTree(loaded->dom)) {
    hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    m_parseError = "not exactly one element at the top, or an attribute given twice";
  }
  if (FAILED(hr)) {
    // pugixml keeps what it parsed before an error; without the reset, GetRoot could return part
    // of a refused job.
    loaded->dom.reset();
    m_hr = hr;
    return false;
  }
  ++loaded->generation;
  m_hr = S_OK;
  return true;
}

bool CJobDefXml::SaveToText(std::string& text) {
  if (!m_document) return false;
  // The file is written as UTF-8 whatever a loaded declaration said.
  pugi::xml_node first = m_document->dom.first_child();
  if (first.type() == pugi::node_declaration) {
    pugi::xml_attribute encoding = first.attribute("encoding");
    // A declaration without an encoding is left alone, since XML then defaults to UTF-8.
    if (encoding) encoding.set_value("utf-8");
  }
  StringWriter writer;
  try {
    // The flag only stops pugixml from adding a declaration of its own; one held in the tree is
    // still written.
    m_document->dom.save(writer, "\t", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  } catch (const std::bad_alloc&) {
    m_hr = E_OUTOFMEMORY;
    return false;
  }
  // The caller's text is replaced only once the whole tree has been written out.
  text = std::move(writer.text);
  m_hr = S_OK;
  return true;
}

bool CJobDefXml::Save(const CString& path) {
  if (!m_document) return false;
  HRESULT hr = S_OK;
  const std::optional<std::string> linuxPath = FileSystemPath(path, hr);
  if (!linuxPath) {
    m_hr = hr;
    return false;
  }
  std::string text;
  // SaveToText has already set m_hr on failure, and the target file has not been touched yet.
  if (!SaveToText(text)) return false;
  m_hr = ReplaceFile(*linuxPath, text);
  return m_hr == S_OK;
}
