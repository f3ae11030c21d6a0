// Names of the files of a backup set: data volumes, the names volumes take
// when spanning closes them, descriptors, map files and the numbered volume
// list. Pure functions on Windows-form paths.
#pragma once

#include "platform/core/String.h"

#include <initializer_list>

// The base of a job's volume names: the destination value without its
// extension ("c:\\bk" when the value is empty).
CString MakeVolumeBase(const CString& destinationValue);

// "<base>[.<N>]_<part>[_<part>...].QBF": the jobs' volume patterns
// ("%s_%s_%s.QBF", "%s.%d_%s_%s.QBF", "%s_%s.QBF", "%s.%d_%s.QBF",
// "%s_%s_%c.QBF", "%s.%d_%s_%c.QBF"); the number appears for N above 0.
CString MakeVolumeName(const CString& base, int reportNumber, std::initializer_list<CString> parts);

// The name a volume takes when a switch closes it: the name up to its last
// dot, "_%03d" of its number and ".QBF".
CString MakeClosedVolumeName(const CString& volumeName, int volumeNumber);

// The set's last volume for a name of a volume-name list: the part before
// its last "_" and ".QBF"; empty when the name has no "_".
CString LastVolumeFromListName(const CString& listName);

// "<path>.QBS" for report number 0, "<path>.<N>.QBS" above; a path that
// already ends in ".QBS" loses that extension first.
CString MakeDescriptorName(const CString& path, int reportNumber);

// The map descriptor and map catalog of an optical set, in `folder`, after
// the last data volume's file title.
CString MakeMapDescriptorName(const CString& folder, const CString& volumeTitle);
CString MakeMapCatalogName(const CString& folder, const CString& volumeTitle);

// For a map catalog file: the data volume it stands for, as a bare file name
// (its name between the last backslash and the last "_", and ".QBF").
CString DataVolumeForMapCatalog(const CString& mapCatalogPath);

// "<base>.QBF" for 0, "<base>.<n>.QBF" for n above 0.
CString MakeNumberedVolumeName(const CString& base, int number);

// The part of a path after its last backslash (the whole path without one).
CString FileNamePart(const CString& path);
// The path up to and including its last backslash (empty without one).
CString FolderPart(const CString& path);
