// Where the reports page puts its parts: the caption at the top, the note
// under it and, from y = 75 (scaled to the screen) down, the report folder
// tree and the report lines side by side with the splitter bar between
// them. The splitter area reaches one pixel past the client area on every
// side, so no frame line shows. Stateless.
#pragma once

#include "vaultdesk/jobs/SplitterBar.h"

inline constexpr int kReportPageCaptionText = 888;
inline constexpr int kReportPageNoteText = 9005;
inline constexpr int kReportPageNoteId = 5811;
inline constexpr int kReportPageMinWidth = 120;
inline constexpr int kReportTreeInitialWidth = 300;

struct ReportPageRects {
  SplitRect caption;   // (15, 5) to (width, 30)
  SplitRect note;      // control 5811, between the caption and the panes
  SplitRect splitter;  // the whole area of the two panes
  SplitRect tree, bar, list;
};

// `dpiY` the screen's vertical resolution (96 unscaled); `treeWidth` the
// tree pane's width, kept at least 20 pixels and leaving the list 20.
// False (`out` untouched) for a width below 120: the panes stay where they
// were.
bool LayoutReportPage(int width, int height, int dpiY, int treeWidth, ReportPageRects& out);
