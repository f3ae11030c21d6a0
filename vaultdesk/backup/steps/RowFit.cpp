#include "vaultdesk/backup/steps/RowFit.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vaultdesk::backup {

namespace {

bool Contains(const FitRect& outer, const FitRect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.Right() <= outer.Right() && inner.Bottom() <= outer.Bottom() &&
         !(inner == outer);
}

// The smallest box around a place (its top left corner inside the box).
int BoxAround(const std::vector<FitItem>& items, size_t self) {
  const FitRect& r = items[self].rect;
  int best = -1;
  long long bestArea = 0;
  for (size_t b = 0; b < items.size(); ++b) {
    if (b == self || items[b].kind != FitKind::kBox) continue;
    const FitRect& box = items[b].rect;
    const bool inside = items[self].kind == FitKind::kBox ? Contains(box, r)
                                                          : r.x >= box.x && r.x < box.Right() && r.y >= box.y && r.y < box.Bottom();
    const long long area = static_cast<long long>(box.w) * box.h;
    if (inside && (best < 0 || area < bestArea)) {
      best = static_cast<int>(b);
      bestArea = area;
    }
  }
  return best;
}

int Least(const FitItem& item) { return item.leastWidth > 0 ? item.leastWidth : item.rect.w; }

}  // namespace

std::vector<FitRect> FitRowsInside(const std::vector<FitItem>& items, const FitRules& rules) {
  std::vector<FitRect> out;
  for (const FitItem& item : items) out.push_back(item.rect);
  if (rules.edge <= 0) return out;
  std::vector<int> around(items.size());
  for (size_t i = 0; i < items.size(); ++i) around[i] = BoxAround(items, i);

  // 1. Boxes, outer ones first: each ends at the edge, or as far inside the
  // box around it as it was.
  std::vector<size_t> boxes;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].kind == FitKind::kBox) boxes.push_back(i);
  std::sort(boxes.begin(), boxes.end(), [&](size_t a, size_t b) {
    return static_cast<long long>(items[a].rect.w) * items[a].rect.h >
           static_cast<long long>(items[b].rect.w) * items[b].rect.h;
  });
  for (size_t b : boxes) {
    int limit = rules.edge;
    if (around[b] >= 0) {
      const auto o = static_cast<size_t>(around[b]);
      limit = out[o].Right() - std::max(0, items[o].rect.Right() - items[b].rect.Right());
    }
    if (out[b].Right() > limit) out[b].w = std::max(0, limit - out[b].x);
  }

  // 2. The rows of each box (and of the page outside any box): controls
  // whose heights overlap, one after another.
  std::vector<size_t> controls;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].kind != FitKind::kBox) controls.push_back(i);
  std::sort(controls.begin(), controls.end(), [&](size_t a, size_t b) {
    return items[a].rect.y != items[b].rect.y ? items[a].rect.y < items[b].rect.y : items[a].rect.x < items[b].rect.x;
  });
  std::vector<bool> done(items.size(), false);
  for (size_t start : controls) {
    if (done[start]) continue;
    std::vector<size_t> row{start};
    int top = items[start].rect.y, bottom = items[start].rect.Bottom();
    for (bool grew = true; grew;) {
      grew = false;
      for (size_t c : controls)
        if (!done[c] && std::find(row.begin(), row.end(), c) == row.end() && around[c] == around[start] &&
            items[c].rect.y < bottom && items[c].rect.Bottom() > top) {
          row.push_back(c);
          top = std::min(top, items[c].rect.y);
          bottom = std::max(bottom, items[c].rect.Bottom());
          grew = true;
        }
    }
    for (size_t c : row) done[c] = true;
    std::sort(row.begin(), row.end(), [&](size_t a, size_t b) { return items[a].rect.x < items[b].rect.x; });
    const int box = around[start];
    const int limit = box >= 0 ? out[static_cast<size_t>(box)].Right() - 2 * rules.gap : rules.edge;

    // Shifted down with whatever earlier rows of the box added.
    const int shift = out[start].y - items[start].rect.y;
    int added = 0;
    std::vector<size_t> rest = row;
    int rowTop = top + shift;
    while (!rest.empty()) {
      const int x0 = out[rest.front()].x;
      int lastRight = x0;
      for (size_t k = 0; k < rest.size(); ++k) lastRight = std::max(lastRight, out[rest[k]].Right());
      if (lastRight <= limit) break;
      // First narrowed and drawn together in proportion, which keeps the
      // row's look; where that leaves a control short of its width, packed
      // as tight as the controls' least widths go, the room left spread over
      // the gaps.
      const double f = lastRight > x0 ? static_cast<double>(limit - x0) / (lastRight - x0) : 1.0;
      std::vector<FitRect> tried;
      for (size_t c : rest) tried.push_back(out[c]);
      const auto width = [&](size_t k, double scale) {
        const size_t c = rest[k];
        if (items[c].kind == FitKind::kStretch) return out[c].w;
        return std::max(std::min(Least(items[c]), out[c].w), static_cast<int>(std::lround(out[c].w * scale)));
      };
      int prevRight = x0 - rules.gap;
      for (size_t k = 0; k < rest.size(); ++k) {
        FitRect& r = tried[k];
        const int scaledX = x0 + static_cast<int>(std::lround((out[rest[k]].x - x0) * f));
        r.x = k == 0 ? x0 : std::max(scaledX, prevRight + rules.gap);
        r.w = width(k, f);
        prevRight = r.Right();
      }
      if (prevRight > limit && items[rest.back()].kind != FitKind::kStretch) {
        prevRight = x0 - rules.gap;
        for (size_t k = 0; k < rest.size(); ++k) {
          tried[k].x = k == 0 ? x0 : prevRight + rules.gap;
          tried[k].w = width(k, 0.0);
          prevRight = tried[k].Right();
        }
        if (prevRight <= limit && rest.size() > 1) {
          const int spare = (limit - prevRight) / static_cast<int>(rest.size() - 1);
          for (size_t k = 1; k < rest.size(); ++k) {
            const int had = out[rest[k]].x - out[rest[k - 1]].Right() - rules.gap;
            tried[k].x = tried[k - 1].Right() + rules.gap + std::clamp(had, 0, spare);
          }
        }
      }
      // A text at the row's end takes what is left, nothing when nothing is.
      if (items[rest.back()].kind == FitKind::kStretch)
        tried.back().w = std::max(0, std::min(tried.back().w, limit - tried.back().x));
      size_t carried = rest.size();
      for (size_t k = 1; k < rest.size(); ++k)
        if (tried[k].Right() > limit || tried[k].w <= 0) {
          carried = k;
          break;
        }
      // A unit goes below with its field.
      while (carried < rest.size() && carried > 1 && items[rest[carried]].withPrevious) --carried;
      for (size_t k = 0; k < carried; ++k) out[rest[k]] = tried[k];
      if (carried == rest.size()) break;
      // The rest goes on in a row below, under the row's second control (a
      // row's first is its label).
      int rowBottom = rowTop;
      for (size_t k = 0; k < carried; ++k) rowBottom = std::max(rowBottom, out[rest[k]].Bottom());
      const int under = carried > 1 ? out[rest[1]].x : x0;
      int carriedTop = out[rest[carried]].y, carriedBottom = out[rest[carried]].Bottom();
      for (size_t k = carried; k < rest.size(); ++k) {
        carriedTop = std::min(carriedTop, out[rest[k]].y);
        carriedBottom = std::max(carriedBottom, out[rest[k]].Bottom());
      }
      const int dy = rowBottom + rules.rowGap - carriedTop;
      const int dx = under - out[rest[carried]].x;
      for (size_t k = carried; k < rest.size(); ++k) {
        out[rest[k]].x += dx;
        out[rest[k]].y += dy;
      }
      added += std::max(0, carriedBottom + dy - std::max(rowBottom, carriedBottom));
      rowTop = carriedTop + dy;
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(carried));
    }
    if (added <= 0) continue;
    // What lies below the row in its box moves down, and the boxes grow,
    // moving what lies below them.
    for (size_t c : controls)
      if (!done[c] && around[c] == box && items[c].rect.y >= bottom) out[c].y += added;
    const auto within = [&](size_t item, int outer) {
      if (outer < 0) return true;
      for (int b = around[item]; b >= 0; b = around[static_cast<size_t>(b)])
        if (b == outer) return true;
      return false;
    };
    for (int b = box; b >= 0; b = around[static_cast<size_t>(b)]) {
      const auto ub = static_cast<size_t>(b);
      out[ub].h += added;
      for (size_t i = 0; i < items.size(); ++i)
        if (i != ub && within(i, around[ub]) && !within(i, b) && items[i].rect.y >= items[ub].rect.Bottom() &&
            items[i].rect.x < items[ub].rect.Right() && items[i].rect.Right() > items[ub].rect.x)
          out[i].y += added;
    }
  }
  // A page narrower than a row's first control leaves texts no room: never
  // less than none.
  for (FitRect& r : out) r.w = std::max(r.w, 0);
  return out;
}

}  // namespace vaultdesk::backup
