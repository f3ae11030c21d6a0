/*
 * Builds the file names of a set from a destination value, a run number and name parts, and takes
 * such names apart again. The run number goes in before the parts or the extension, and only when
 * it is above 0. SetLookup.cpp matches folder listings against these forms, so a change of pattern
 * here has to be made there too.
 */
#include "auxcore/backup/SetNaming.h"

namespace {

bool EndsWithNoCase(const CString& text, const char16_t* suffix) {
  const CString s(suffix);
  return text.GetLength() >= s.GetLength() && text.Right(s.GetLength()).CompareNoCase(s) == 0;
}

}  // namespace

CString MakeVolumeBase(const CString& destinationValue) {
  CString base = destinationValue.IsEmpty() ? CString(u"c:\\bk") : destinationValue;
  const int dot = base.ReverseFind(u'.');
  // A dot counts as the start of an extension only after the last backslash: "c:\job.old" gives
  // "c:\job", while "c:\my.dir\job" stays whole.
  if (dot >= 0 && dot > base.ReverseFind(u'\\')) base = base.Left(dot);
  return base;
}

CString MakeVolumeName(const CString& base, int reportNumber, std::initializer_list<CString> parts) {
  CString name = base;
  if (reportNumber > 0) name.AppendFormat(u".%d", reportNumber);
  for (const CString& part : parts) {
    name += u'_';
    name += part;
  }
  name += u".QBF";
  return name;
}

CString MakeClosedVolumeName(const CString& volumeName, int volumeNumber) {
  const int dot = volumeName.ReverseFind(u'.');
  CString name = dot >= 0 ? volumeName.Left(dot) : volumeName;
  // Number 2 turns "x_C.QBF" into "x_C_002.QBF"; three digits are the least, so 1000 takes four.
  name.AppendFormat(u"_%03d", volumeNumber);
  name += u".QBF";
  return name;
}

CString LastVolumeFromListName(const CString& listName) {
  // Undoes the closing number: "x_C_002.QBF" is cut at its last "_" and becomes "x_C.QBF".
  const int underscore = listName.ReverseFind(u'_');
  if (underscore < 0) return CString();
  return listName.Left(underscore) + u".QBF";
}

CString MakeDescriptorName(const CString& path, int reportNumber) {
  // Only ".QBS" is removed; another extension stays part of the name, so "job.dat" with number 2
  // gives "job.dat.2.QBS".
  CString base = EndsWithNoCase(path, u".QBS") ? path.Left(path.GetLength() - 4) : path;
  CString name;
  if (reportNumber > 0) {
    name.Format(u"%s.%d%s", base.GetString(), reportNumber, u".QBS");
  } else {
    name.Format(u"%s%s", base.GetString(), u".QBS");
  }
  return name;
}

CString MakeMapDescriptorName(const CString& folder, const CString& volumeTitle) {
  CString name = folder;
  // The backslash is added only where it is missing; an empty folder gives a bare file name, not
  // one at the root.
  if (!name.IsEmpty() && name[name.GetLength() - 1] != u'\\') name += u'\\';
  return name + volumeTitle + u"_map.QBS";
}

CString MakeMapCatalogName(const CString& folder, const CString& volumeTitle) {
  CString name = folder;
  if (!name.IsEmpty() && name[name.GetLength() - 1] != u'\\') name += u'\\';
  return name + volumeTitle + u"_map.QBF";
}

CString DataVolumeForMapCatalog(const CString& mapCatalogPath) {
  CString name = FileNamePart(mapCatalogPath);
  // The last "_" is the one before "map", so "D:\x_C_map.QBF" gives "x_C.QBF" even though the
  // title holds an underscore itself.
  const int underscore = name.ReverseFind(u'_');
  if (underscore >= 0) name = name.Left(underscore);
  CString result;
  result.Format(u"%s.QBF", name.GetString());
  return result;
}

CString MakeNumberedVolumeName(const CString& base, int number) {
  CString name;
  if (number > 0) {
    name.Format(u"%s.%d.QBF", base.GetString(), number);
  } else {
    name.Format(u"%s.QBF", base.GetString());
  }
  return name;
}

CString FileNamePart(const CString& path) {
  const int slash = path.ReverseFind(u'\\');
  return slash >= 0 ? path.Mid(slash + 1) : path;
}

// Keeps the backslash, so that callers can append a file name directly; together with FileNamePart
// it gives back the whole path.
CString FolderPart(const CString& path) {
  const int slash = path.ReverseFind(u'\\');
  return slash >= 0 ? path.Left(slash + 1) : CString();
}
