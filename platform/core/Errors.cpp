/*
 * Holds two values per thread, the last Win32 code and the errno last converted, and turns them
 * into text. A failing call's errno goes through CodeOfErrno to a Win32 code;
 * SetLastErrorFromErrno stores both values, while SetLastError changes only the code.
 * LastErrorReason therefore compares the two before it uses the errno, and otherwise falls back to
 * the message table. Win32ErrorText searches that table, and HResultText uses it for failures that
 * wrap a Win32 code and keeps fixed texts for other COM results.
 */
#include "platform/core/Errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

namespace {
// Starts at 0 in each thread. Nothing here clears it on success, so it means something only right
// after a call that reported failure.
thread_local DWORD t_lastError = 0;
// The errno that the last Win32 code was made from, so that a report can
// give the system's own reason for it.
thread_local int t_lastErrno = 0;

// One row of kTexts. The text has no line ending, because Win32ErrorText appends it; a code
// without a row gets an empty text.
struct ErrorText {
  DWORD code;
  const char16_t* text;
};

// The system's own message texts for the codes this system produces.
constexpr ErrorText kTexts[] = {
    {ERROR_SUCCESS, u"The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, u"Incorrect function."},
    {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, u"The system cannot open the file."},
    {ERROR_ACCESS_DENIED, u"Access is denied."},
    {ERROR_INVALID_HANDLE, u"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, u"Not enough storage is available to process this command."},
    {ERROR_BAD_FORMAT, u"An attempt was made to load a program with an incorrect format."},
    {ERROR_INVALID_ACCESS, u"The access code is invalid."},
    {ERROR_INVALID_DATA, u"The data is invalid."},
    {ERROR_OUTOFMEMORY, u"Not enough storage is available to complete this operation."},
    {ERROR_INVALID_DRIVE, u"The system cannot find the drive specified."},
    {ERROR_CURRENT_DIRECTORY, u"The directory cannot be removed."},
    {ERROR_NOT_SAME_DEVICE, u"The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, u"There are no more files."},
    {ERROR_WRITE_PROTECT, u"The media is write protected."},
    {ERROR_NOT_READY, u"The device is not ready."},
    {ERROR_CRC, u"Data error (cyclic redundancy check)."},
    {ERROR_SEEK, u"The drive cannot locate a specific area or track on the disk."},
    {ERROR_WRITE_FAULT, u"The system cannot write to the specified device."},
    {ERROR_READ_FAULT, u"The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, u"A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, u"The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION, u"The process cannot access the file because another process has locked a portion of the file."},
    {ERROR_HANDLE_EOF, u"Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, u"The disk is full."},
    {ERROR_NOT_SUPPORTED, u"The request is not supported."},
    {ERROR_BAD_NETPATH, u"The network path was not found."},
    {ERROR_NETNAME_DELETED, u"The specified network name is no longer available."},
    {ERROR_BAD_NET_NAME, u"The network name cannot be found."},
    {ERROR_FILE_EXISTS, u"The file exists."},
    {ERROR_INVALID_PARAMETER, u"The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, u"The pipe has been ended."},
    {ERROR_CALL_NOT_IMPLEMENTED, u"This function is not supported on this system."},
    {ERROR_OPEN_FAILED, u"The system cannot open the device or file specified."},
    {ERROR_BUFFER_OVERFLOW, u"The file name is too long."},
    {ERROR_DISK_FULL, u"There is not enough space on the disk."},
    {ERROR_SEM_TIMEOUT, u"The semaphore timeout period has expired."},
    {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, u"The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, u"The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, u"The specified procedure could not be found."},
    {ERROR_NEGATIVE_SEEK, u"An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, u"The directory is not empty."},
    {ERROR_BAD_PATHNAME, u"The specified path is invalid."},
    {ERROR_BUSY, u"The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, u"The filename or extension is too long."},
    {ERROR_MORE_DATA, u"More data is available."},
    {ERROR_NO_MORE_ITEMS, u"No more data is available."},
    {ERROR_DIRECTORY, u"The directory name is invalid."},
    {ERROR_NOT_OWNER, u"Attempt to release mutex not owned by caller."},
    {ERROR_PARTIAL_COPY, u"Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {ERROR_INVALID_ADDRESS, u"Attempt to access invalid address."},
    {ERROR_OPERATION_ABORTED, u"The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_INCOMPLETE, u"Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, u"Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, u"Invalid access to memory location."},
    {ERROR_CANTOPEN, u"The configuration registry key could not be opened."},
    {ERROR_CANTREAD, u"The configuration registry key could not be read."},
    {ERROR_CANTWRITE, u"The configuration registry key could not be written."},
    {ERROR_UNRECOGNIZED_VOLUME, u"The volume does not contain a recognized file system."},
    {ERROR_INVALID_SERVICE_CONTROL, u"The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT, u"The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_NO_THREAD, u"A thread could not be created for the service."},
    {ERROR_SERVICE_ALREADY_RUNNING, u"An instance of the service is already running."},
    {ERROR_SERVICE_DISABLED, u"The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
    {ERROR_SERVICE_DOES_NOT_EXIST, u"The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, u"The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, u"The service has not been started."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, u"The service process could not connect to the service controller."},
    {ERROR_SERVICE_SPECIFIC_ERROR, u"The service has returned a service-specific error code."},
    {ERROR_PROCESS_ABORTED, u"The process terminated unexpectedly."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, u"The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, u"The specified service already exists."},
    {ERROR_DEVICE_NOT_CONNECTED, u"The device is not connected."},
    {ERROR_NOT_FOUND, u"Element not found."},
    {ERROR_CONNECTION_UNAVAIL, u"The device is not currently connected but it is a remembered connection."},
    {ERROR_CANCELLED, u"The operation was canceled by the user."},
    {ERROR_CONNECTION_REFUSED, u"The remote computer refused the network connection."},
    {ERROR_CONNECTION_ABORTED, u"The network connection was aborted by the local system."},
    {ERROR_INVALID_OWNER, u"This security ID may not be assigned as the owner of this object."},
    {ERROR_NO_SUCH_LOGON_SESSION, u"A specified logon session does not exist. It may already have been terminated."},
    {ERROR_PRIVILEGE_NOT_HELD, u"A required privilege is not held by the client."},
    {ERROR_LOGON_FAILURE, u"The user name or password is incorrect."},
    {ERROR_TIMEOUT, u"This operation returned because the timeout period expired."},
    {ERROR_CANT_RESOLVE_FILENAME, u"The name of the file cannot be resolved by the system."},
};

}  // namespace

DWORD GetLastError() { return t_lastError; }
// Leaves t_lastErrno alone, so the two values can stop matching; LastErrorReason allows for that.
void SetLastError(DWORD error) { t_lastError = error; }

namespace {

// Many errno values share one code, so the mapping can't be reversed; that is why the errno itself
// is kept for the report. On Linux EWOULDBLOCK and EOPNOTSUPP have the same values as EAGAIN and
// ENOTSUP, so giving them cases of their own would not compile.
DWORD CodeOfErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    // ENOENT does not tell a missing file from a missing folder, so it becomes 2 for both. A
    // caller that knows the folder is missing has to choose ERROR_PATH_NOT_FOUND (3) itself.
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: return ERROR_ACCESS_DENIED;
    // Gives 183 and not ERROR_FILE_EXISTS (80), so a caller that tests for 80 will not match an
    // errno-based failure.
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC: case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_DISK_FULL;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    // Windows likewise answers access denied when a directory is opened as if it were a plain
    // file.
    case EISDIR: return ERROR_ACCESS_DENIED;
    // ETXTBSY means the file is a program being executed, which is closest to a file held open by
    // another process.
    case EBUSY: case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EIO: return ERROR_GEN_FAILURE;
    case ENXIO: case ENODEV: return ERROR_NOT_READY;
    case ESPIPE: return ERROR_SEEK;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case ECONNABORTED: case ECONNRESET: return ERROR_NETNAME_DELETED;
    case EAGAIN: return ERROR_BUSY;
    case EINTR: return ERROR_OPERATION_ABORTED;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENODATA: return ERROR_NOT_FOUND;
    // An errno without a case still gives a failure code (31); only errno 0 maps to ERROR_SUCCESS.
    default: return ERROR_GEN_FAILURE;
  }
}

// strerror_r answers an int or the text, as the C library declares it.
[[maybe_unused]] const char* ErrnoText(int rc, const char* buffer) { return rc == 0 ? buffer : nullptr; }
// Overload resolution picks the function that fits the return type of strerror_r, and the other
// stays unused. In this form the returned text may be a constant string outside the buffer, so the
// pointer must be used and the buffer ignored; in the int form a nonzero result means there is no
// text.
[[maybe_unused]] const char* ErrnoText(const char* text, const char*) { return text; }

}  // namespace

// Remembers the errno but does not touch the thread's last error: the caller must pass the result
// to SetLastError if it is to become that.
DWORD Win32FromErrno(int err) {
  t_lastErrno = err;
  return CodeOfErrno(err);
}

std::u16string LastErrorReason() {
  const DWORD code = t_lastError;
  const int err = t_lastErrno;
  // The errno counts only while it still explains the current code. After ENOENT the code is 2 and
  // they match; if SetLastError(13) follows, ENOENT still maps to 2, so the errno is ignored and
  // the table text for 13 is used. The second test accepts a code of 3 set by a caller that read
  // ENOENT as a missing folder.
  const bool fromErrno = err != 0 && (CodeOfErrno(err) == code ||
                                      (code == ERROR_PATH_NOT_FOUND && (err == ENOENT || err == ENOTDIR)));
  if (fromErrno) {
    char buffer[256] = {};
    const char* text = ErrnoText(strerror_r(err, buffer, sizeof buffer), buffer);
    // A failed or empty answer falls through to the table, and from there to the number, so the
    // result is not empty.
    if (text != nullptr && *text != 0) {
      std::u16string reason;
      // The step through unsigned char stops sign extension: where char is signed, the byte 0xE9
      // would otherwise become 0xFFE9 instead of 0x00E9.
      for (const char* c = text; *c != 0; ++c) reason += static_cast<char16_t>(static_cast<unsigned char>(*c));
      return reason;
    }
  }
  std::u16string reason = Win32ErrorText(code);
  // Strips from the end until another character is met: "Access is denied.\r\n" loses the line
  // feed, the carriage return and the full stop, so the reason can stand inside a longer message.
  while (!reason.empty() && (reason.back() == u'\n' || reason.back() == u'\r' || reason.back() == u'.'))
    reason.pop_back();
  // Reached when the code has no row in the table; code 1234, for example, gives "error 1234". The
  // characters are plain ASCII, so widening them one by one is enough.
  if (reason.empty()) {
    const std::string number = "error " + std::to_string(code);
    reason.assign(number.begin(), number.end());
  }
  return reason;
}

// Must run before any other call that can change errno, such as a close during cleanup.
DWORD SetLastErrorFromErrno() {
  DWORD e = Win32FromErrno(errno);
  SetLastError(e);
  return e;
}

std::u16string Win32ErrorText(DWORD error) {
  // A linear search, which is enough for a short table that is read only when an error is
  // reported.
  for (const auto& t : kTexts)
    if (t.code == error) return std::u16string(t.text) + u"\r\n";
  return std::u16string();
}

std::u16string HResultText(HRESULT hr) {
  // 0x80070005 has facility 7 and code 5, so it gives the text of ERROR_ACCESS_DENIED.
  // E_ACCESSDENIED, E_HANDLE, E_OUTOFMEMORY and E_INVALIDARG all take this way and need no case
  // below. The FAILED test keeps out success values that carry the same facility bits.
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32 && FAILED(hr)) return Win32ErrorText(HRESULT_CODE(hr));
  switch (hr) {
    case S_OK: return u"The operation completed successfully.\r\n";
    case E_NOTIMPL: return u"Not implemented\r\n";
    case E_NOINTERFACE: return u"No such interface supported\r\n";
    case E_POINTER: return u"Invalid pointer\r\n";
    case E_ABORT: return u"Operation aborted\r\n";
    case E_FAIL: return u"Unspecified error\r\n";
    case E_UNEXPECTED: return u"Catastrophic failure\r\n";
    case REGDB_E_CLASSNOTREG: return u"Class not registered\r\n";
    case CLASS_E_NOAGGREGATION: return u"Class does not support aggregation (or class object is remote)\r\n";
    case CO_E_NOTINITIALIZED: return u"CoInitialize has not been called.\r\n";
    default: return std::u16string();
  }
}

}  // namespace platform
