// The image engine library libImgcore.so as the desktop application asks
// it about image files: loaded by absolute path from the program's folder
// (never through the search path), its exports looked up by name, and
// never unloaded. Any thread.
#pragma once

#include "jobdef/jobfiles/JobFileEnvironment.h"

#include "platform/core/String.h"

#include <string>

// The facts an image restore checks, from the image's own tail: for a
// whole-disk set (".QPS") the size of the disk it came from (GetQpsInfo),
// for a partition image its file-system code and used bytes (GetInfo).
// `programFolder` is the Linux folder of libImgcore.so, empty for the
// running program's. False when the library or the image cannot be read.
bool ReadImageFactsThroughImgcore(const std::string& programFolder, const CString& imagePath, ImageFileFacts& facts);
