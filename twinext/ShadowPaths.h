// The path functions of the shadow restore, on Windows-form paths (as jobs
// and catalogs keep them): join, parent, last component, containment, and
// the creation of a folder's missing parents with the caller's own rights.
#pragma once

#include <string>
#include <string_view>

namespace twinext {

// Folder, exactly one backslash, and `part` without its leading backslashes.
std::u16string PathJoin(std::u16string_view folder, std::u16string_view part);
// The parent folder: trailing and repeated backslashes folded, a leading
// "\\" of a network path kept; empty when there is none.
std::u16string PathParent(std::u16string_view path);
// The last component (after trailing backslashes are dropped).
std::u16string PathLastComponent(std::u16string_view path);
// `path` is `folder` itself or lies below it (ASCII case ignored, as the
// catalog compares), both given normalised.
bool PathIsUnder(std::u16string_view path, std::u16string_view folder);
// A path a restore may write to: it has a drive or network root and,
// normalised, is the same path (no ".", "..", empty or doubled segments).
// `normalised` receives the normal form.
bool IsPlainRootedPath(std::u16string_view path, std::u16string* normalised = nullptr);
// The Linux folder of `windowsFolder` and every missing parent, made with
// the process's rights (an existing folder is no error); 0 or an errno.
int PathCreateTree(std::u16string_view windowsFolder);

}  // namespace twinext
