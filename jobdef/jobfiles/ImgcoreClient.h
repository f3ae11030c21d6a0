// The image engine library libImgcore.so as the desktop application asks
// it about image files: loaded by absolute path from the program's folder
// (never through the search path), its exports looked up by name, and
// never unloaded. Any thread.
#pragma once

#include "jobdef/jobfiles/JobFileEnvironment.h"

#include "platform/core/String.h"

#include <initializer_list>
#include <string>
#include <vector>

// The facts an image restore checks, from the image's own tail: for a
// whole-disk set (".QPS") the size of the disk it came from (GetQpsInfo),
// for a partition image its file-system code and used bytes (GetInfo).
// `programFolder` is the Linux folder of libImgcore.so, empty for the
// running program's. False when the library or the image cannot be read.
bool ReadImageFactsThroughImgcore(const std::string& programFolder, const CString& imagePath, ImageFileFacts& facts);

// The image set panel's questions to the same library.
struct PartitionImageInfo;

enum class ImgcoreAnswer {
  kOk,
  kNotLoaded,      // the library does not load (message 57714)
  kMissingExport,  // an export the question needs is missing (message 57715)
  kFailed,         // the library answered with a failure
};

// Why the library did not load: the error number and the loader's text.
struct ImgcoreLoadError {
  int number = 0;
  CString text;
};

// Whether libImgcore.so of the folder loads and has every named export.
ImgcoreAnswer CheckImgcoreExports(const std::string& programFolder, std::initializer_list<const char*> names,
                                  ImgcoreLoadError* error = nullptr);

// GetInfo: the 107-byte information record of an image, read only within
// those bytes. kFailed when the engine could not read the image.
ImgcoreAnswer ReadImageInfoThroughImgcore(const std::string& programFolder, const CString& imagePath,
                                          BYTE (&record)[107]);

// GetFilePassword with a buffer of 100 characters (and room for a
// terminator the engine may leave out): the stored password, empty for an
// image without one.
ImgcoreAnswer ReadFilePasswordThroughImgcore(const std::string& programFolder, const CString& imagePath,
                                             CString& password);

// GetQpsInfo: the partitions of a whole-disk set, each copied with its
// path cut at 260 characters; the engine's records are freed on every path.
struct DiskSetPartition {
  bool present = false;
  char16_t driveLetter = 0;
  ULONGLONG totalBytes = 0;
  ULONGLONG usedBytes = 0;
  CString imagePath;
  DWORD fileSystem = 0;
};
ImgcoreAnswer ReadDiskSetThroughImgcore(const std::string& programFolder, const CString& setPath,
                                        std::vector<DiskSetPartition>& partitions, ULONGLONG* diskBytes = nullptr);
