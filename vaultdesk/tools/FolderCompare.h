// The folder compare tool without its dialog: the check of the two folders,
// the result file "~CmpDir.txt" in the user's profile folder (UTF-16LE with
// its byte order mark, created 0600, a link at its name never followed),
// the call of the Dirdiff library loaded by its absolute path, and the
// viewer started on the result.
#pragma once

#include "platform/core/String.h"

#include <string>

namespace vaultdesk::tools {

inline constexpr char kCompareResultName[] = "~CmpDir.txt";
inline constexpr char kDirdiffLibrary[] = "libDirdiff.so";
inline constexpr unsigned kFirstFolderEdit = 1028, kSecondFolderEdit = 1029;
inline constexpr unsigned kBrowseFirst = 1031, kBrowseSecond = 1032;

// 0 when both are existing folders, else the message to show: 323 (one is
// empty) or 324 (that folder, in *badFolder, is not an existing folder).
UINT CheckCompareFolders(const std::string& first, const std::string& second, std::string* badFolder);

struct FolderCompareResult {
  bool written = false;    // false: message 325 is shown
  int compareResult = 0;   // CompareFunc's answer; 0 when the library is missing
  std::string resultFile;
};

// Writes the result file in `profileFolder` and fills it through the
// library at `libraryPath` (an absolute path; anything else is not loaded).
FolderCompareResult RunFolderCompare(const std::string& first, const std::string& second,
                                     const std::string& profileFolder, const std::string& libraryPath);

}  // namespace vaultdesk::tools
