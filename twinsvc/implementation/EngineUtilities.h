// Small path, file, time and text routines of the continuous protection
// engine and its catalog. Plain functions without state, safe from any
// thread. Paths are Windows-form UTF-16 texts with backslashes; the file
// routines translate them through the path layer at the system call.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace twinsvc {

// Paths.
CString join_path(const char16_t* a, const char16_t* b);
void append_component(CString& text, const char16_t* b);
// Heap copies the caller owns.
std::unique_ptr<char16_t[]> heap_join(const char16_t* a, const char16_t* b);
std::unique_ptr<char16_t[]> heap_copy(const char16_t* text);
CString collapse_backslashes(std::u16string_view range);
CString parent_folder(const char16_t* path);
CString last_component(const char16_t* path);
// The file a copy is kept in: `copy`, with ".gz" when it is compressed.
CString real_copy_path(bool compressed, const CString& copy);
bool is_drive_root(const char16_t* path);
bool in_system_volume_information(const char16_t* path);
bool is_directory(const char16_t* path);

// Files and folders: 0 or a Win32 error code, also left as the last error.
// None of them follows a symbolic link: a link is removed itself, and
// delete_tree never descends through one, so a link inside a tree cannot
// lead a delete outside it.
DWORD remove_file(const char16_t* path, DWORD attributes = 0xFFFFFFFFu);
DWORD remove_directory(const char16_t* path);
DWORD delete_tree(const char16_t* path);
DWORD make_directory_chain(const char16_t* path);

// What same_file compares of a file.
struct FileAttributeData {
  DWORD attributes = 0;
  ULONGLONG size = 0;
  FILETIME lastWrite{};
};
// Reads a path's record as the console user; the runtime installs it.
// Answers false when the record cannot be read.
using ConsoleUserAttributeReader = std::function<bool(const char16_t* path, FileAttributeData& out)>;
void set_console_user_attribute_reader(ConsoleUserAttributeReader reader);
// The record as the service sees it; false (last error set) when unreadable.
bool read_attribute_data(const char16_t* path, FileAttributeData& out);
// The same for a path's Linux form.
bool read_attribute_data_linux(const std::string& linux, FileAttributeData& out);
// Last-write times at most 2 s apart.
bool times_match(const FILETIME& a, const FILETIME& b);

// Equal sizes and last-write times at most 2 s apart (a FAT copy keeps
// even seconds). A UNC path is read as the console user when the service
// runs as root and a reader is installed.
bool same_file(const char16_t* destination, const char16_t* source);

// Time: the local wall-clock time as a FILETIME value (not UTC).
FILETIME local_now_filetime();
ULONGLONG local_now_u64();
// The automation date of the calendar time, or 0 when it does not convert.
double filetime_to_variant_time(const FILETIME& time);

// UTF-8 of `length` units of `text` (a negative length: up to and with the
// terminator) into a new buffer; answers its byte count. An unpaired
// surrogate is refused: 0, out empty, last error 1113, so that a caller
// fails rather than store a different name.
int utf16_to_utf8(const char16_t* text, int length, std::unique_ptr<char[]>& out);

inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;

}  // namespace twinsvc
