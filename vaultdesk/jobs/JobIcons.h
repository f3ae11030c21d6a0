// The job manager's pictures: which skin bitmap and which image of it a
// row of the job list or an item of the job tree shows, and where.
#pragma once

#include "vaultdesk/jobs/JobMonitor.h"
#include "vaultdesk/jobs/JobStatusRecord.h"

#include <cstddef>

// The kind pictures are 36 pixels square, two to a strip: image 0 for an
// enabled job, 1 for a disabled one. Magenta is the mask colour of every
// picture here.
inline constexpr int kKindIconSide = 36;
inline constexpr int kTreeIconSide = 16;
inline constexpr unsigned kIconMaskRgb = 0xFF00FF;
inline constexpr const char* kBannerBitmap = "BANNER1485";
inline constexpr const char* kJobTreeBitmap = "JOBTREE";

struct KindIcon {
  const char* bitmap;  // the skin file's name without its extension
  int image;           // 0 enabled, 1 disabled
};

// The kind picture of a row: by the record's major type (any other kind
// shows the file jobs' picture), image 1 when the job is disabled.
KindIcon KindIconFor(const JobRecordFields& record);

// Whether a row's first column shows the banner and its text: every row
// in the category view (list mode 1), only row 0 in the one-job view.
bool RowShowsBanner(int listMode, size_t row);

// What a screen reader reads of a row's drawn cells. The banner cell: the
// banner's text where the row shows it (`banner`), nothing elsewhere. The
// status cell: the status text, and while the job runs (its status is
// `running`) the job's and the current file's percentages and the file.
CString BannerCellReading(int listMode, size_t row, const CString& banner);
CString StatusCellReading(const JobRecordFields& record, const CString& running);

struct IconBox {
  int x, y, width, height;
};
// Where a picture goes in a cell at (left, top) `width` wide: the kind
// picture at (left + 10, top + 20), the banner at (left + 5, top + 10);
// neither wider than the cell leaves.
IconBox KindIconBox(int left, int top, int width);
IconBox BannerBox(int left, int top, int width, int bannerWidth, int bannerHeight);

// The tree's images: the categories 0 to 3 in tree order, a job 4 when
// enabled, 5 when disabled.
int CategoryTreeImage(JobTreeCategory category);
int JobTreeImage(const JobRecordFields& record);
