/*
 * Chooses pictures, cell rectangles and screen reader texts for job rows and tree items. The
 * functions keep no state and work from their arguments alone, so they can be called in any order.
 */
#include "vaultdesk/jobs/JobIcons.h"

#include "vaultdesk/jobs/JobTree.h"

#include <algorithm>

KindIcon KindIconFor(const JobRecordFields& record) {
  const char* bitmap = "JOBKIND949";
  switch (record.majorType) {
    case kRecordContinuous:
      bitmap = "JOBKIND927";
      break;
    case kRecordImage:
      bitmap = "JOBKIND950";
      break;
    case kRecordMigration:
      bitmap = "JOBKIND951";
      break;
    default:
      break;
  }
  return {bitmap, record.disabled ? 1 : 0};
}

bool RowShowsBanner(int listMode, size_t row) { return listMode == 1 || row == 0; }

CString BannerCellReading(int listMode, size_t row, const CString& banner) {
  return RowShowsBanner(listMode, row) ? banner : CString();
}

// Appends figures only while the status equals `running`: percent 40 with a.txt at 75 adds ", 40%,
// a.txt 75%". The clamping affects the text, not the record.
CString StatusCellReading(const JobRecordFields& record, const CString& running) {
  if (record.statusText != running) return record.statusText;
  CString text = record.statusText;
  text.AppendFormat(u", %d%%", std::clamp(record.percent, 0, 100));
  if (!record.currentFile.IsEmpty()) {
    text += u", ";
    text += record.currentFile;
    text.AppendFormat(u" %d%%", std::clamp(record.filePercent, 0, 100));
  }
  return text;
}

IconBox KindIconBox(int left, int top, int width) {
  // A cell 30 wide leaves 20 for the picture, one 100 wide the full 36, and one 5 wide gives 0
  // rather than a negative width.
  return {left + 10, top + 20, std::clamp(width - 10, 0, kKindIconSide), kKindIconSide};
}

IconBox BannerBox(int left, int top, int width, int bannerWidth, int bannerHeight) {
  // The inner max keeps the upper bound from falling below 0, which std::clamp does not allow.
  return {left + 5, top + 10, std::clamp(width - 5, 0, std::max(0, bannerWidth)), std::max(0, bannerHeight)};
}

int CategoryTreeImage(JobTreeCategory category) {
  switch (category) {
    case JobTreeCategory::kContinuous:
      return 1;
    case JobTreeCategory::kImage:
      return 2;
    case JobTreeCategory::kMigration:
      return 3;
    default:
      return 0;
  }
}

int JobTreeImage(const JobRecordFields& record) { return record.disabled ? kImageJobDisabled : kImageJobEnabled; }
