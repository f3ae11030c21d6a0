/*
 * Prepares an image job and finishes its reports. InitImageJob checks its input, resets the
 * totals, opens a progress and a summary report, has SetVolumeGeometry work out the volume's
 * layout from its boot parameters, and writes the same header to both reports. CloseReport later
 * writes the result to both and closes them, so it belongs after a successful InitImageJob. The
 * document's members carry the state between these calls.
 */
#include "imgcore/disk/ImageJobSetup.h"

#include "imgcore/EngineSupport.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageReport.h"
#include "imgcore/disk/DiskDevice.h"
#include "imgcore/disk/VolumeAccess.h"
#include "imgcore/disk/VolumeProbe.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"

#include <cstring>
#include <ctime>

namespace imgcore {

// An empty text becomes a single backslash; one that already ends in a backslash is returned as it
// is.
CString AppendBackslash(CString text) {
  if (text.IsEmpty() || text[text.GetLength() - 1] != u'\\') text += u"\\";
  return text;
}

// The limits are exclusive: 1572864 gives "1.50 Mb", but exactly 1048576 gives "1024.00 Kb" and
// exactly 1024 gives "1024 Bytes".
CString SizeText(ULONGLONG bytes) {
  CString text;
  if (bytes > 1048576) text.Format(u"%.2f Mb", static_cast<double>(bytes) / 1048576.0);
  else if (bytes > 1024) text.Format(u"%.2f Kb", static_cast<double>(bytes) / 1024.0);
  else text.Format(u"%I64d Bytes", static_cast<LONGLONG>(bytes));
  return text;
}

}  // namespace imgcore

using imgcore::Le16;
using imgcore::Le32;
using imgcore::Le64;

// Fills m_geometry from the volume, with offsets in bytes. Returns 0, or 1107 for a null volume,
// an unknown file system or boot parameters that fail the check; m_geometry is then unchanged.
int CFerrow32Doc::SetVolumeGeometry(imgcore::CVolumeAccess* volume) {
  if (volume == nullptr) return 1107;
  volume->Initial(262144);
  const BYTE code = volume->m_fileSystem;
  // Codes from 4 up have no layout to work out here. They count as success and leave m_geometry as
  // it was.
  if (code >= 4) return 0;
  // The parameter block as the volume's first sector holds it.
  BYTE boot[512] = {};
  // The saved parameters start at byte 11 of the sector, so the offsets used below are those of a
  // real boot sector. The NTFS name and the end signature are filled in by hand to complete it for
  // the check.
  std::memcpy(boot + 11, volume->m_bootParameters, sizeof volume->m_bootParameters);
  if (code == 3) std::memcpy(boot + 3, "NTFS    ", 8);
  boot[510] = 0x55, boot[511] = 0xAA;
  if (code == 0 || !imgcore::CheckBootParameters(boot, code)) {
    m_jobLog.WriteLine(u"Initailize job failed!", ERROR_INVALID_DATA);
    return 1107;
  }
  // Works on a copy, so fields that this file system does not set keep their earlier values.
  imgcore::PartitionGeometry g = m_geometry;
  const ULONGLONG spc = boot[13];
  g.fileSystemCode = code;
  g.clusterBytes = static_cast<DWORD>(spc * 512);
  const ULONGLONG total = volume->m_totalSectors;
  if (code == 1 || code == 2) {
    g.serial = Le32(boot + (code == 1 ? 39 : 67));
    g.fatStart = static_cast<ULONGLONG>(Le16(boot + 14)) * 512;
    const ULONGLONG fatBytes = static_cast<ULONGLONG>(code == 1 ? Le16(boot + 22) : Le32(boot + 36)) * 512;
    g.fatBytes = static_cast<DWORD>(fatBytes);
    // The area after all copies of the table. With 1 reserved sector and 2 tables of 200 sectors
    // this is 401 * 512 = 205312; a 16384-byte root area then puts dataStart at 221696, which is
    // sector 433.
    const ULONGLONG tables = g.fatStart + boot[16] * fatBytes;
    if (code == 1) {
      g.rootOffset = tables;
      // Rounded up to whole sectors: 500 entries take 16000 bytes and become 16384.
      g.rootBytes = static_cast<WORD>((Le16(boot + 17) * 32u + 511) / 512 * 512);
      g.dataStart = g.rootOffset + g.rootBytes;
    } else {
      g.dataStart = tables;
      g.rootCluster = Le32(boot + 44);
      // Cluster 2 is the first of the data area, so a root cluster of 2 lies at dataStart itself.
      g.rootOffset = g.dataStart + (static_cast<ULONGLONG>(g.rootCluster) - 2) * g.clusterBytes;
      g.rootBytes = 0;
    }
    g.newClusterCounter = 1;
    // The guard keeps the unsigned subtraction from wrapping when the data area would start beyond
    // the volume. A partial cluster at the end is not counted.
    g.clusterCount = total + 1 > g.dataStart / 512 ? (total - g.dataStart / 512 + 1) / spc : 0;
  } else {
    g.serial = Le32(boot + 72);
    // NTFS numbers its clusters from the start of the volume, so there is no offset to add.
    g.dataStart = 0;
    g.rootBytes = 0;
    g.newClusterCounter = 0;
    g.clusterCount = (total + 1) / spc;
    g.mftCluster = Le64(boot + 48);
    g.mftMirrorCluster = Le64(boot + 56);
    g.clustersPerRecord = Le32(boot + 64);
    g.clustersPerIndex = Le32(boot + 68);
  }
  g.usedBytes = volume->m_usedBytes;
  g.freeBytes = volume->m_freeBytes;
  g.usedClusters = g.usedBytes / g.clusterBytes;
  m_geometry = g;
  return 0;
}

// Returns 0, 1107 for unusable input or geometry, or 1131 when the reports cannot be created. A
// job to optical media may come without a volume and an image name, but the report title is needed
// in each case.
int CFerrow32Doc::InitImageJob(const CString& /*jobName*/, const CString& reportTitle, const CString& imageName,
                               imgcore::CVolumeAccess* volume) {
  const bool optical = m_opticalDestination != 0 || m_imageJob.toOptical;
  if ((!optical && (volume == nullptr || imageName.IsEmpty())) || reportTitle.IsEmpty()) {
    m_jobLog.WriteLine(u"Initailize job failed!", platform::GetLastError());
    return 1107;
  }
  m_imageJob.startTime = static_cast<LONGLONG>(std::time(nullptr));
  m_imageJob.splitFlag = 0;
  m_spanSizeMiB = 0;
  // Cleared before SetVolumeGeometry, which may be skipped below, so no values of an earlier job
  // remain in these fields.
  m_geometry.clusterBytes = 0;
  m_geometry.usedClusters = 0;
  m_imageJob.dataTotal = 0;
  m_imageJob.fileCount = 0;
  m_imageJob.runningTotal = 0;
  m_geometry.newClusterCounter = 1;

  if (!imgcore::CreateReportFiles(m_reportPath, m_sourceLetter, m_progressReport, m_summaryReport)) {
    m_jobLog.WriteLine(u"Create file error!", platform::GetLastError());
    return 1131;
  }
  if (volume != nullptr && m_sourceLetter != 0 && SetVolumeGeometry(volume) != 0) {
    // The reports are already open at this point, so this failure has to close them itself.
    m_progressReport.Close();
    m_summaryReport.Close();
    return 1107;
  }
  platform::GetSystemTime(&m_imageJob.time);
  platform::SystemTimeToFileTime(&m_imageJob.time, &m_imageJob.fileTime);
  CString date, time;
  imgcore::FormatDateText(date, m_imageJob.fileTime);
  imgcore::FormatTimeText(time, m_imageJob.fileTime);
  m_imageJob.description = imageName + u" on " + date + u" at " + time;
  const CString size = m_sourceLetter != 0 && volume != nullptr ? imgcore::SizeText(volume->m_usedBytes) : CString();
  const int options = m_sourceLetter != 0 ? 1 : 0;
  imgcore::WriteReportHeader(&m_progressReport, reportTitle, date, time, m_compression, m_passwordPresent, size,
                             options);
  imgcore::WriteReportHeader(&m_summaryReport, reportTitle, date, time, m_compression, m_passwordPresent, size,
                             options);
  return 0;
}

// Takes the time anew, so the report shows when the job ended. The byte count is writtenBytes for
// a single image and processedBytes for a whole job, which also drops the segment list.
void CFerrow32Doc::CloseReport(int result, BOOL wholeJob) {
  platform::GetSystemTime(&m_imageJob.time);
  platform::SystemTimeToFileTime(&m_imageJob.time, &m_imageJob.fileTime);
  imgcore::PackSystemTime(m_imageJob.time, m_imageJob.packedTime);
  CString date, time;
  imgcore::FormatDateText(date, m_imageJob.fileTime);
  imgcore::FormatTimeText(time, m_imageJob.fileTime);
  const CString end = date + u" " + time;
  ULONGLONG bytes = m_imageJob.writtenBytes;
  BOOL multiple = m_segmentList;
  if (wholeJob) {
    multiple = 0;
    bytes = m_imageJob.processedBytes;
  }
  // Without a source letter there is no size or segment list to report; this overrides both
  // choices above.
  if (m_sourceLetter == 0) {
    bytes = 0;
    multiple = 0;
    m_segmentNames.clear();
  }
  // A segment or set that a system call failed on is named with the
  // system's reason (1125 no set found, 1130 cannot open, 1131 cannot
  // create, 1133 cannot write); a full disk says so in its own words.
  const bool system = result == 1125 || result == 1130 || result == 1131 || result == 1133;
  // Starts with a blank so that it can follow other text; for other results it stays empty.
  const CString detail = system && !m_failureText.IsEmpty() ? u" " + m_failureText : CString();
  // Emptied even when unused, so that a later report cannot show an old reason.
  m_failureText.Empty();
  imgcore::WriteReportResult(&m_progressReport, result, bytes, end, multiple, m_segmentNames, detail);
  imgcore::WriteReportResult(&m_summaryReport, result, bytes, end, multiple, m_segmentNames, detail);
  m_progressReport.Close();
  m_summaryReport.Close();
}
