/*
 * Computes the reports page's rectangles in a local copy, from the top down and then from left to
 * right.
 */
#include "vaultdesk/jobs/ReportPageLayout.h"

#include <algorithm>

bool LayoutReportPage(int width, int height, int dpiY, int treeWidth, ReportPageRects& out) {
  if (width < kReportPageMinWidth) return false;
  // Adding 48 rounds to the nearest pixel: 144 dpi gives 10,848 / 96 = 113.
  const int top = (75 * (dpiY > 0 ? dpiY : 96) + 48) / 96;
  ReportPageRects r;
  r.caption = {15, 5, width, 30};
  r.note = {15, 35, width, std::max(35, top - 5)};
  r.splitter = {-1, top - 1, width + 1, height + 1};
  const int inner = r.splitter.Width();
  // The inner maximum keeps the upper bound from falling below 20, which std::clamp requires.
  const int tree = std::clamp(treeWidth, 20, std::max(20, inner - CSplitterBarModel::kThickness - 20));
  r.tree = {r.splitter.left, r.splitter.top, r.splitter.left + tree, r.splitter.bottom};
  r.bar = {r.tree.right, r.splitter.top, r.tree.right + CSplitterBarModel::kThickness, r.splitter.bottom};
  r.list = {r.bar.right, r.splitter.top, std::max(r.bar.right, r.splitter.right), r.splitter.bottom};
  out = r;
  return true;
}
