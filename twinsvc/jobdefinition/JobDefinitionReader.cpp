/*
 * Turns a job file in XML into a JobDefinition. Read opens the file, checks its owner, mode and
 * size, loads the bytes and hands them to Parse, which can also be called directly on a buffer.
 * Parse lets pugixml build the tree, then visits the elements in document order; Walker decides
 * from the parent's state what an element means and copies its attributes into the definition.
 * Failures return false, and unknown elements are passed over with all they contain. The
 * definition is not cleared first, and it may be partly filled when Parse fails.
 */
#include "twinsvc/jobdefinition/JobDefinitionReader.h"

#include "platform/core/Errors.h"
#include "platform/files/Env.h"
#include "platform/paths/PathMap.h"
#include "twinsvc/Logger.h"

#include <pugixml.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace twinsvc {

namespace {

// Names the element whose children are being read, so the same tag counts only in its proper
// place: a "file" directly under "job" is skipped.
enum class State { Document, Shadow, Job, Filter, Directory, Destination, Schedule, File, Skipped };

// pugixml hands out UTF-8 whatever the encoding of the file, so attribute text passes through here
// before it is stored.
CString Text(const char* utf8) { return CString(platform::FromUtf8(utf8)); }

// Leading blanks, an optional sign, decimal digits up to the first other
// character; the value wraps modulo 2^64 and the caller keeps its width.
std::uint64_t Number(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::uint64_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
  // Negation wraps in unsigned arithmetic: "-1" gives 2^64 - 1, which a cast to 32 bits and then
  // INT turns back into -1. Text without digits gives 0.
  return negative ? 0 - value : value;
}

// Any other text is false, including "yes" and "true" with a blank before it.
bool Flag(const char* text) {
  return strcasecmp(text, "true") == 0 || std::strcmp(text, "1") == 0;
}

class Walker {
 public:
  explicit Walker(JobDefinition& d) : m_d(d) {}
  // Set when a limit is reached. Parse looks at it after each Enter and gives up, so the surplus
  // entry is never stored.
  bool overflow = false;

  // Reads one element's attributes in the state it enters.
  State Enter(State top, pugi::xml_node node) {
    const char* name = node.name();
    switch (top) {
      case State::Document:
        if (std::strcmp(name, "shadow") == 0) return State::Shadow;  // any version reads alike
        break;
      case State::Shadow:
        if (std::strcmp(name, "job") == 0) {
          ReadJob(node);
          return State::Job;
        }
        break;
      case State::Job:
        if (std::strcmp(name, "filter") == 0) {
          ReadFilter(node);
          return State::Filter;
        }
        if (std::strcmp(name, "directory") == 0) {
          ReadDirectory(node);
          return State::Directory;
        }
        if (std::strcmp(name, "destination") == 0) {
          ReadDestination(node);
          return State::Destination;
        }
        if (std::strcmp(name, "schedule") == 0) {
          ReadSchedule(node);
          return State::Schedule;
        }
        break;
      case State::Directory:
        if (std::strcmp(name, "file") == 0) {
          ReadFile(node);
          return State::File;
        }
        break;
      // Filter, destination, schedule and file elements have no children of interest, so whatever
      // they hold is skipped.
      default:
        break;
    }
    return State::Skipped;
  }

 private:
  // The order of the reads matters, because a missing id, name, description or pre_job_script ends
  // the method and leaves the later fields as they were. The attributes between name and
  // description have defaults instead. The element still counts as a job, so its children are read
  // in any case.
  void ReadJob(pugi::xml_node n) {
    pugi::xml_attribute a;
    if (!(a = n.attribute("id"))) return;
    m_d.id = static_cast<INT>(static_cast<std::uint32_t>(Number(a.value())));
    if (!(a = n.attribute("name"))) return;
    m_d.name = Text(a.value());
    a = n.attribute("active");
    m_d.active = a ? Flag(a.value()) : false;
    a = n.attribute("revision");
    m_d.revision = a ? static_cast<DWORD>(Number(a.value())) : 0;
    a = n.attribute("compression");
    m_d.compression = a ? Flag(a.value()) : false;
    a = n.attribute("retain_full_path");
    // A missing retain_full_path or synch_deletion means true, unlike active and compression,
    // which default to false.
    m_d.retain_full_path = a ? Flag(a.value()) : true;
    a = n.attribute("synch_deletion");
    m_d.synch_deletion = a ? Flag(a.value()) : true;
    if (!(a = n.attribute("description"))) return;
    m_d.description = Text(a.value());
    if (!(a = n.attribute("pre_job_script"))) return;
    m_d.pre_job_script = Text(a.value());
    if (!(a = n.attribute("post_job_script"))) return;
    m_d.post_job_script = Text(a.value());
  }

  void ReadFilter(pugi::xml_node n) {
    pugi::xml_attribute include = n.attribute("include");
    pugi::xml_attribute pattern = n.attribute("pattern");
    // An empty pattern leaves the definition's filter alone, and a missing include counts as
    // false.
    if (pattern && *pattern.value()) m_d.set_filter(include ? Flag(include.value()) : false, Text(pattern.value()));
  }

  void ReadDirectory(pugi::xml_node n) {
    pugi::xml_attribute path = n.attribute("path");
    if (!path) return;
    // Tested before the push, so exactly kMaxDirectories entries fit; entries the definition
    // already held count too.
    if (m_d.directories.size() >= Job_Definition_Reader::kMaxDirectories) {
      overflow = true;
      return;
    }
    DirectoryEntry entry;
    entry.path = Text(path.value());
    if (pugi::xml_attribute uuid = n.attribute("uuid")) entry.volume_id = GuidFromString(Text(uuid.value()).str());
    m_d.directories.push_back(std::move(entry));
  }

  void ReadFile(pugi::xml_node n) {
    pugi::xml_attribute path = n.attribute("path");
    // A directory without a path adds no entry, so the list can be empty here, and back() needs at
    // least one element.
    if (!path || m_d.directories.empty()) return;
    // The count runs over all directories of the document, not per directory.
    if (++m_files > Job_Definition_Reader::kMaxFileNames) {
      overflow = true;
      return;
    }
    m_d.directories.back().files.push_back(Text(path.value()));
  }

  void ReadDestination(pugi::xml_node n) {
    pugi::xml_attribute path = n.attribute("path");
    if (!path) return;
    m_d.destination = Text(path.value());
    if (pugi::xml_attribute uuid = n.attribute("uuid")) m_d.destination_volume_id = GuidFromString(Text(uuid.value()).str());
  }

  void ReadSchedule(pugi::xml_node n) {
    pugi::xml_attribute category = n.attribute("category");
    if (!category) return;
    static const struct {
      const char* word;
      ScheduleCategory value;
    } kWords[] = {{"now", SC_CONTINUOUS}, {"once", SC_ONCE},       {"hourly", SC_HOURLY},        {"daily", SC_DAILY},
                  {"weekly", SC_WEEKLY},  {"monthly", SC_MONTHLY}, {"continuous", SC_CONTINUOUS}};
    // A word not in the table leaves SC_UNDEFINED, and the other attributes are still read. "now"
    // and "continuous" mean the same, and case is ignored.
    ScheduleCategory value = SC_UNDEFINED;
    for (const auto& w : kWords)
      if (strcasecmp(category.value(), w.word) == 0) value = w.value;
    JobSchedule& s = m_d.schedule;
    s.category = value;
    // pugixml gives an empty string for a missing attribute, so it reads as 0. Values are cut to
    // 16 bits: 70000 becomes 4464.
    auto word = [&](const char* name) { return static_cast<WORD>(Number(n.attribute(name).value())); };
    s.start_time.wYear = word("at_year");
    s.start_time.wMonth = word("at_month");
    s.start_time.wDay = word("at_day");
    s.start_time.wHour = word("at_hour");
    s.start_time.wMinute = word("at_minute");
    s.start_time.wSecond = word("at_second");
    s.every_hours = word("every_hour");
    s.every_minutes = word("every_minute");
    s.weekday = static_cast<BYTE>(Number(n.attribute("weekday").value()));
  }

  JobDefinition& m_d;
  std::size_t m_files = 0;
};

// Returns false so that callers can return its result directly. The last error is set after the
// log call, so logging cannot overwrite it.
bool ParseFailed(HRESULT hr, const char* text) {
  TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to parse job. hr=%u, %hs\n", static_cast<unsigned>(hr), text);
  platform::SetLastError(static_cast<DWORD>(hr));
  return false;
}

}  // namespace

// True means the XML was well formed and within the limits, not that a job was found: a document
// with another root element leaves the definition untouched.
bool Job_Definition_Reader::Parse(std::string_view bytes, JobDefinition* definition) {
  if (!definition) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (bytes.size() > kMaxFileBytes) return ParseFailed(kJobFileParseError, "The job file is larger than 1 MiB.");
  pugi::xml_document doc;
  // load_buffer works on its own copy, so the caller's bytes stay unchanged; encoding_auto detects
  // the encoding from the first bytes.
  pugi::xml_parse_result result = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
  if (!result) {
    std::string text = std::string(result.description()) + " at offset " + std::to_string(result.offset) + ".";
    return ParseFailed(kJobFileParseError, text.c_str());
  }

  // Depth-first over the elements, without recursion: a deeply nested
  // document costs a stack entry per level, not a call frame.
  Walker walker(*definition);
  struct Frame {
    pugi::xml_node node;
    State state;
  };
  std::vector<Frame> stack;
  stack.push_back({doc, State::Document});
  std::vector<pugi::xml_node> pending;  // children still to visit, per frame
  // One mark per frame: the size of pending before that frame's children were added. Stack and
  // marks must grow and shrink together.
  std::vector<size_t> marks;
  // Children go in from last to first, so that taking from the back yields document order.
  for (pugi::xml_node child = doc.last_child(); child; child = child.previous_sibling())
    if (child.type() == pugi::node_element) pending.push_back(child);
  marks.push_back(0);
  while (!stack.empty()) {
    // Pending is back at the frame's mark, so its children are done. With two directories under a
    // job and mark 0, pending goes 2, 1, 0, rising in between by each directory's files, and then
    // the job's frame is dropped.
    if (pending.size() == marks.back()) {
      stack.pop_back();
      marks.pop_back();
      continue;
    }
    pugi::xml_node node = pending.back();
    pending.pop_back();
    State top = stack.back().state;
    State state = top == State::Skipped ? State::Skipped : walker.Enter(top, node);
    if (walker.overflow) return ParseFailed(kJobFileParseError, "The job file lists too many directories or files.");
    if (state == State::Skipped) continue;  // nothing inside is read
    stack.push_back({node, state});
    marks.push_back(pending.size());
    for (pugi::xml_node child = node.last_child(); child; child = child.previous_sibling())
      if (child.type() == pugi::node_element) pending.push_back(child);
  }
  return true;
}

bool Job_Definition_Reader::Read(const char16_t* path, JobDefinition* definition) {
  if (!path || !*path || !definition) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto linux = platform::ToLinuxPath(path);
  if (!linux) return false;
  platform::Env& env = platform::CurrentEnv();
  int fd = -1;
  if (int e = env.Open(*linux, O_RDONLY | O_CLOEXEC, 0, &fd)) {
    platform::SetLastError(e == ENOTDIR ? ERROR_PATH_NOT_FOUND : platform::Win32FromErrno(e));
    return false;
  }
  // Closes the descriptor on every return below, early or not.
  struct Closer {
    platform::Env& env;
    int fd;
    ~Closer() { env.Close(fd); }
  } closer{env, fd};
  platform::FileStat st;
  // Owner, mode and size come from the open descriptor, so they describe the very file that is
  // read, even if the path is replaced meanwhile.
  if (int e = env.StatFd(fd, &st)) {
    platform::SetLastError(platform::Win32FromErrno(e));
    return false;
  }
  // The file names commands the service runs: when the service is root,
  // only a file that root alone may change is taken.
  if (::geteuid() == 0 && (st.uid != 0 || (st.mode & 022) != 0)) {
    // The mask 022 covers write permission for group and others: mode 0644 passes, 0664 is
    // refused.
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Refusing job file %s: it may be changed by others than root.\n", path);
    platform::SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (st.size > kMaxFileBytes) return ParseFailed(kJobFileParseError, "The job file is larger than 1 MiB.");
  std::string bytes(static_cast<size_t>(st.size), '\0');
  size_t total = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the size found by StatFd
  // is reached.
  while (total < bytes.size()) {
    size_t got = 0;
    if (int e = env.Read(fd, bytes.data() + total, bytes.size() - total, &got)) {
      platform::SetLastError(platform::Win32FromErrno(e));
      return false;
    }
    if (got == 0) break;
    total += got;
  }
  // If the file shrank after StatFd, this drops the zero bytes left at the end of the buffer,
  // which are not part of the document.
  bytes.resize(total);
  return Parse(bytes, definition);
}

}  // namespace twinsvc
