/*
 * Takes a received job file from the spool to a finished process. The file is checked and parsed
 * for its job id, then handed to the manager, which starts the program or queues the file behind a
 * running job of the same id. A watch on each process reports its exit, and the manager then
 * deletes the file and starts the next queued one. The table is changed under the manager's lock,
 * while watches are registered outside it. A file has one owner at a time, and whoever ends its
 * use unlinks it.
 */
#include "peerlist/JobManager.h"

#include "peerlist/Catalog.h"

#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ace/Event_Handler.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ACEXML/common/DefaultHandler.h>
#include <ACEXML/common/FileCharStream.h>
#include <ACEXML/common/InputSource.h>
#include <ACEXML/common/SAXExceptions.h>
#include <ACEXML/parser/parser/Parser.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <thread>

using peerlist::LogText;

extern char** environ;

namespace peerlist {

namespace {

// A mark that is compared but never dereferenced; it keeps a failed start apart from null, which
// means the file was queued.
void* const kFailed = reinterpret_cast<void*>(1);

// Empty until PrepareSpool has succeeded; the upload code takes an empty folder as having no
// spool.
std::string& SpoolHolder() {
  static std::string folder;
  return folder;
}

// An existing folder is accepted, but only after the checks below. lstat does not follow a
// symbolic link, so a link in the folder's place is refused, as is a folder of another user. Loose
// permissions are tightened: 0755 has bits in 0077 and is changed to 0700.
bool MakeOwnFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 0077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

// Reads the job_def element's id and kind; refuses every external entity.
class JobFileHandler : public ACEXML_DefaultHandler {
 public:
  JobFileFacts facts;

  void startElement(const ACEXML_Char*, const ACEXML_Char* localName, const ACEXML_Char* qName,
                    ACEXML_Attributes* atts) override {
    const char* name = qName && *qName ? qName : localName;
    if (!name || std::strcmp(name, "job_def") != 0 || !atts) return;
    // A text that is no number gives 0, which RunJobFile refuses.
    if (const char* id = atts->getValue("id")) facts.id = static_cast<int>(std::strtol(id, nullptr, 10));
    // Compared without case; an unknown word leaves majorType at 0.
    if (const char* major = atts->getValue("major_type")) {
      if (::strcasecmp(major, "standard") == 0) facts.majorType = 1;
      else if (::strcasecmp(major, "continuous") == 0) facts.majorType = 2;
      else if (::strcasecmp(major, "image") == 0) facts.majorType = 3;
    }
  }
  // The exception leaves parse() and is caught in Backup_Restore_Model, which then returns facts
  // with parsed still false.
  ACEXML_InputSource* resolveEntity(const ACEXML_Char*, const ACEXML_Char*) override {
    throw ACEXML_SAXNotSupportedException("external entities are not read");
  }
  // Thrown on, so that parsing stops at the first error instead of going on with a damaged
  // document.
  void error(ACEXML_SAXParseException& exception) override { throw exception; }
  void fatalError(ACEXML_SAXParseException& exception) override { throw exception; }
};

// A document the parser may see: UTF-8 (no NUL, no UTF-16 mark) and no
// document type declaration, so that no entity of any kind is defined.
bool SafeToParse(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  if (text.find('\0') != std::string::npos) return false;
  if (text.size() >= 2 && ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF')))
    return false;
  // A plain search of the bytes, so a document that merely mentions one of these words in a
  // comment is refused as well.
  return text.find("<!DOCTYPE") == std::string::npos && text.find("<!ENTITY") == std::string::npos;
}

// Watches one process through its pidfd and reaps it.
class ProcessWatch : public ACE_Event_Handler {
 public:
  // The watch owns the pidfd, which becomes readable when the process ends, and it deletes itself
  // in handle_close. The manager's table holds just a pointer to it.
  ProcessWatch(int id, pid_t pid, int pidfd) : m_id(id), m_pid(pid), m_fd(pidfd) {}
  ~ProcessWatch() override {
    if (m_fd >= 0) ::close(m_fd);
  }
  ACE_HANDLE get_handle() const override { return m_fd; }
  int handle_input(ACE_HANDLE) override {
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    // 0 means that the process still runs, so the watch stays registered.
    if (r == 0) return 0;
    return -1;  // ended (or already reaped): handle_close reports it
  }
  int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override {
    // After a Detach the manager has given up its table, so the exit is not reported.
    if (m_detached) {
      delete this;
      return 0;
    }
    // Copied first, because the members are gone after the delete and the report still needs them.
    const int id = m_id;
    const pid_t pid = m_pid;
    delete this;
    Job_Manager::Instance().Exited(id, pid);
    return 0;
  }
  void Detach() { m_detached = true; }
  int Id() const { return m_id; }
  pid_t Pid() const { return m_pid; }

 private:
  int m_id;
  pid_t m_pid;
  int m_fd;
  bool m_detached = false;
};

}  // namespace

bool PrepareSpool(std::string& folder) {
  const std::string base = platform::StateFolder() + "/Peerlist";
  folder = base + "/spool";
  // The base folder has to come first, since the spool lies inside it. The folder is published
  // through SpoolHolder only when both passed.
  if (!MakeOwnFolder(base) || !MakeOwnFolder(folder)) return false;
  SpoolHolder() = folder;
  return true;
}

const std::string& SpoolFolder() { return SpoolHolder(); }

JobFileFacts Backup_Restore_Model(const std::string& path) {
  JobFileFacts facts;
  if (!SafeToParse(path)) {
    ACE_ERROR((LM_ERROR, LogText("Failed to Parse job configure '%s'\n"), path.c_str()));
    return facts;
  }
  auto* stream = new ACEXML_FileCharStream;
  if (stream->open(path.c_str()) != 0) {
    ACE_ERROR((LM_ERROR, LogText("Unable to open file '%s': %m\n"), path.c_str()));
    // Until the input source below takes the stream over, it has to be deleted by hand.
    delete stream;
    return facts;
  }
  ACEXML_InputSource input(stream);
  JobFileHandler handler;
  ACEXML_Parser parser;
  parser.setContentHandler(&handler);
  parser.setDTDHandler(&handler);
  parser.setErrorHandler(&handler);
  parser.setEntityResolver(&handler);
  try {
    parser.parse(&input);
  } catch (const ACEXML_Exception&) {
    ACE_ERROR((LM_ERROR, LogText("Failed to Parse job configure '%s'\n"), path.c_str()));
    return facts;
  } catch (...) {
    ACE_ERROR((LM_ERROR, LogText("Failed to Parse job configure '%s'\n"), path.c_str()));
    return facts;
  }
  // Taken over only after a complete parse, so a document that breaks off halfway yields no id,
  // even if its job_def was already read.
  facts = handler.facts;
  facts.parsed = true;
  return facts;
}

void RunJobFile(const std::string& program, const std::string& path) {
  if (program.empty()) {
    errno = EINVAL;
    ACE_ERROR((LM_ERROR, LogText("Require backup and restore program path configuration.\n")));
    ::unlink(path.c_str());
    return;
  }
  const JobFileFacts facts = Backup_Restore_Model(path);
  if (!facts.parsed) {
    ::unlink(path.c_str());
    return;
  }
  // Id 0 marks a detached watch and no job has an id below 1: never run.
  if (facts.id <= 0) {
    ACE_ERROR((LM_ERROR, LogText("Refuse job config '%s': job id %d\n"), path.c_str(), facts.id));
    ::unlink(path.c_str());
    return;
  }
  // From here on the manager owns the file and also deletes it when the start fails, so there is
  // no unlink on this path.
  if (Job_Manager::Instance().Spawn(program, path, facts.id) != 0)
    ACE_ERROR((LM_ERROR, LogText("Unable to spawn backup program\n")));
}

Job_Manager& Job_Manager::Instance() {
  // Never deleted, so a detached thread that waits for a process can still report to it while the
  // program exits.
  static Job_Manager* manager = new Job_Manager;  // lives as long as the process
  return *manager;
}

void Job_Manager::SetReactor(ACE_Reactor* reactor) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_reactor = reactor;
}

// Expects the manager's lock to be held, as Enter and Advance do. On success it sets pid, file and
// watch; on failure it leaves the entry as it was, and the caller unlinks the file.
bool Job_Manager::Start(Entry& entry, const std::string& file) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_init(&actions);
  // A signal mask and ignored signals pass on to a new program, so the child is given an empty
  // mask and default handling for its signals.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The agent's sockets and files stay with the agent.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The file name is passed as an argument of its own with no shell between, so blanks or special
  // characters in it have no effect.
  char* argv[] = {const_cast<char*>(entry.program.c_str()), const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, entry.program.c_str(), &actions, &attributes, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    // posix_spawn returns its error instead of setting errno, and the "%m" below reads errno.
    errno = rc;
    ACE_ERROR((LM_ERROR, LogText("Unable to spawn job (id=%d, cmd='%s' '%s'): %m.\n"), entry.id,
               entry.program.c_str(), file.c_str()));
    return false;
  }
  // On failure this is -1, and Watch then uses a waiting thread instead of the reactor.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  entry.pid = pid;
  entry.file = file;
  entry.watch = new ProcessWatch(entry.id, pid, fd);
  return true;
}

// Outside the manager's lock: the reactor's thread may wait for that lock
// while a connection's thread waits here for the reactor.
void Job_Manager::Watch(void* handle) {
  auto* watch = static_cast<ProcessWatch*>(handle);
  ACE_Reactor* reactor = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    reactor = m_reactor;
  }
  // Once registered, the watch may end and delete itself on the reactor's thread at any moment, so
  // it is not touched after a success.
  if (watch->get_handle() >= 0 && reactor && reactor->register_handler(watch, ACE_Event_Handler::READ_MASK) == 0)
    return;
  // Not watchable through the reactor: a thread of its own waits for it.
  ACE_ERROR((LM_ERROR, LogText("Unable to watch job (id=%d) process %d: %m\n"), watch->Id(), watch->Pid()));
  // Here the blocking wait takes the reactor's place, and the call of handle_close runs the same
  // path to Exited, this time on this thread.
  std::thread([watch] {
    ::waitpid(watch->Pid(), nullptr, 0);
    watch->handle_close(ACE_INVALID_HANDLE, 0);
  }).detach();
}

// Answers 0 for a queued file as well as for a started one; -1 means that the start failed and the
// file is gone.
int Job_Manager::Spawn(const std::string& program, const std::string& file, int id) {
  void* watch = Enter(program, file, id);
  if (watch == kFailed) return -1;
  if (watch) Watch(watch);
  return 0;
}

void* Job_Manager::Enter(const std::string& program, const std::string& file, int id) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // The table holds at most one entry per id. A queued run later uses the program stored in that
  // entry.
  for (Entry& entry : m_table) {
    if (entry.id != id) continue;
    ACE_DEBUG((LM_INFO, LogText("Queue job (id=%d, path='%s', config='%s')\n"), id, program.c_str(), file.c_str()));
    entry.queued.push_back(file);
    return nullptr;
  }
  Entry entry;
  entry.id = id;
  entry.program = program;
  if (!Start(entry, file)) {
    ::unlink(file.c_str());
    return kFailed;
  }
  void* watch = entry.watch;
  // The entry is in the table before Spawn registers the watch, so that even an immediate exit
  // finds it.
  m_table.push_back(std::move(entry));
  ACE_DEBUG((LM_INFO, LogText("Job (id=%d, path='%s', config='%s') is running.\n"), id, program.c_str(),
             file.c_str()));
  return watch;
}

void Job_Manager::Exited(int id, pid_t pid) {
  void* next = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    next = Advance(id, pid);
  }
  // Registered after the lock is released, for the reason given at Watch.
  if (next) Watch(next);
}

void* Job_Manager::Advance(int id, pid_t pid) {
  ACE_DEBUG((LM_INFO, LogText("Job (id=%d) exited.\n"), id));
  for (auto it = m_table.begin(); it != m_table.end(); ++it) {
    // The process id must match too, so that a late report cannot close a newer run of the same
    // job.
    if (it->id != id || it->pid != pid) continue;
    ::unlink(it->file.c_str());
    it->file.clear();
    // The watch that reported has already deleted itself.
    it->watch = nullptr;
    ACE_DEBUG((LM_INFO, LogText("Job (id=%d) closed.\n"), id));
    // Works through the queue until a file starts. With A and B queued and A failing, A is
    // unlinked and B runs in the same entry, which keeps its place in the table. When nothing is
    // left the entry goes, and the next Spawn of this id starts afresh.
    while (!it->queued.empty()) {
      const std::string next = it->queued.front();
      it->queued.pop_front();
      if (Start(*it, next)) {
        ACE_DEBUG((LM_INFO, LogText("Job (id=%d) is running.\n"), id));
        return it->watch;
      }
      ::unlink(next.c_str());
    }
    m_table.erase(it);
    return nullptr;
  }
  ACE_ERROR((LM_ERROR, LogText("Unable to close job (id=%d) exit handler.\n"), id));
  return nullptr;
}

// Sends just the signal; the entry stays until the watch reports the exit. Advance then starts the
// next queued file, so a kill ends the current run and not the queue.
int Job_Manager::Terminate(int id) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  for (Entry& entry : m_table) {
    if (entry.id != id) continue;
    if (::kill(entry.pid, SIGKILL) == 0) {
      ACE_DEBUG((LM_INFO, LogText("Terminate job (id=%d) successfully.\n"), id));
      return 0;
    }
    ACE_ERROR((LM_ERROR, LogText("Unable to terminate job (id=%d): %m\n"), id));
    return -1;
  }
  errno = EINVAL;
  return -1;
}

// Returns a copy, so that the caller can send the list to a slow peer without holding the lock.
std::vector<std::pair<std::uint32_t, std::uint32_t>> Job_Manager::Jobs() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> jobs;
  for (const Entry& entry : m_table)
    jobs.emplace_back(static_cast<std::uint32_t>(entry.id), static_cast<std::uint32_t>(entry.pid));
  return jobs;
}

void Job_Manager::Shutdown() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  for (Entry& entry : m_table) {
    if (auto* watch = static_cast<ProcessWatch*>(entry.watch)) {
      // Detach must come before remove_handler, which calls handle_close at once on this thread.
      // Without it the watch would call Exited, the recursive lock would let it in, and Advance
      // would change the table during this loop.
      watch->Detach();
      if (m_reactor) m_reactor->remove_handler(watch, ACE_Event_Handler::READ_MASK);
    }
  }
  m_table.clear();
}

}  // namespace peerlist
