// The interfaces of libAgentshim.so, the agent client library: callers load
// it by absolute path, call its one export `make_Object_Factory` and reach
// everything else through these abstract classes, operations in the order
// of their table slots. Every object is used by one thread at a time.
//
// Operations answer 0 or -1; on -1 the thread's last error tells why (Win32
// codes, Winsock codes 10000 and up for socket failures). The library keeps
// its own copy of the platform layer, so it leaves the code in errno as well:
// a caller in another module reads it there (KPL::LastError below).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

// The interfaces are seen by the library and by its callers: one type each.
#define KPL_INTERFACE __attribute__((visibility("default")))

namespace KPL {

struct Host_Reply {
  const unsigned char* bytes;
  std::size_t length;
  std::uint32_t address;  // IPv4, host byte order
};

struct Drive_Entry {
  char letter;
  std::uint32_t type;   // 0..6: unknown, no_root_dir, removable, fixed, remote, cdrom, ramdisk
  std::uint32_t serial;
  std::uint32_t flags;
  char16_t fileSystem[64];
  std::uint64_t totalBytes;
  std::uint64_t freeBytes;
  char16_t label[36];
};

struct File_Entry {
  char16_t name[260];
  std::uint32_t attributes;
  std::uint16_t year, month, day, hour, minute, second;  // last write, UTC
  std::uint64_t size;
};

// Both records keep the agent's byte layout: the desktop copies them whole.
static_assert(sizeof(Drive_Entry) == 232);
static_assert(offsetof(Drive_Entry, type) == 4 && offsetof(Drive_Entry, serial) == 8 &&
              offsetof(Drive_Entry, flags) == 12 && offsetof(Drive_Entry, fileSystem) == 16 &&
              offsetof(Drive_Entry, totalBytes) == 144 && offsetof(Drive_Entry, freeBytes) == 152 &&
              offsetof(Drive_Entry, label) == 160);
static_assert(sizeof(File_Entry) == 544);
static_assert(offsetof(File_Entry, attributes) == 520 && offsetof(File_Entry, year) == 524 &&
              offsetof(File_Entry, month) == 526 && offsetof(File_Entry, day) == 528 &&
              offsetof(File_Entry, hour) == 530 && offsetof(File_Entry, minute) == 532 &&
              offsetof(File_Entry, second) == 534 && offsetof(File_Entry, size) == 536);

struct Network_Entry {
  char16_t remoteName[260];
};

struct Job_Entry {
  std::uint32_t id;
  std::uint32_t pid;
};

// Receives one record at a time, on the caller's thread, during the call.
template <typename Record>
class KPL_INTERFACE Sink {
 public:
  virtual void put(const Record* record) = 0;

 protected:
  ~Sink() = default;
};

class KPL_INTERFACE Object {
 public:
  virtual void release() = 0;

 protected:
  ~Object() = default;
};

class KPL_INTERFACE Object_Factory : public Object {
 public:
  // 1 a Host_Locator, 2 an unconnected Connection, 3 a local Win32_Files.
  virtual Object* create(int kind) = 0;
};

class KPL_INTERFACE Host_Locator : public Object {
 public:
  // Broadcasts the probe and hands each reply to the sink until the time-out
  // (milliseconds) ends the search: 0; -1 on failure.
  virtual int locate(unsigned short port, unsigned timeoutMs, Sink<Host_Reply>* sink) = 0;
};

class KPL_INTERFACE Connection : public Object {
 public:
  virtual int connect(std::uint32_t address, unsigned short port) = 0;
  virtual int connect(const char* host, unsigned short port) = 0;
  virtual int close() = 0;
  // 1 its Win32_Files, 2 its Job_Controller (owned by the connection).
  virtual Object* query(int kind) = 0;
  virtual ~Connection() = default;
};

class KPL_INTERFACE Win32_Files : public Object {
 public:
  virtual int logon(const char16_t* user, const char16_t* password) = 0;
  virtual int close() = 0;
  // kind 6 the whole network, 1 a domain, 2 a server.
  virtual int list_network(const char16_t* name, int kind, Sink<Network_Entry>* sink) = 0;
  virtual int list_folder(const char16_t* path, Sink<File_Entry>* sink) = 0;
  virtual int list_drives(Sink<Drive_Entry>* sink) = 0;
};

class KPL_INTERFACE Job_Controller : public Object {
 public:
  virtual int list_jobs(Sink<Job_Entry>* sink) = 0;
  virtual int start_job(const char16_t* jobFile) = 0;
  virtual int kill_job(std::uint32_t id) = 0;
};

// The error code of the library's last failed operation on this thread.
inline int LastError() { return errno; }

}  // namespace KPL

using MakeObjectFactoryFn = KPL::Object_Factory* (*)();
