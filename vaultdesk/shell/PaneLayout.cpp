#include "vaultdesk/shell/PaneLayout.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <stdexcept>

namespace vaultdesk {

PaneLayout::PaneLayout(int paneCount, int orientation, int minimumSize, int barWidth)
    : m_orientation(orientation), m_minimum(minimumSize), m_bar(barWidth) {
  if (paneCount < 2) throw std::invalid_argument("a splitter needs at least two panes");
  if (minimumSize < 0 || barWidth < 0) throw std::invalid_argument("a splitter's minimum pane size and bar width cannot be negative");
  const int n = paneCount;
  m_shares.assign(static_cast<size_t>(n), (n / 2 + kWhole) / n);
  m_shares.back() = kWhole - (n - 1) * m_shares.front();
  m_positions.assign(static_cast<size_t>(n) + 1, 0);
}

int PaneLayout::Size(int share) const {
  return static_cast<int>((static_cast<int64_t>(share) * m_available + kWhole / 2) / kWhole);
}

int PaneLayout::MinimumShare() const {
  if (m_available <= 0) return 0;
  return static_cast<int>((static_cast<int64_t>(m_minimum) * kWhole + m_available / 2) / m_available);
}

int PaneLayout::PaneLength(int i) const {
  const size_t at = static_cast<size_t>(i);
  return std::max(0, m_positions[at + 1] - m_bar - m_positions[at]);
}

void PaneLayout::Resize(int extent) {
  m_extent = std::max(0, extent);
  m_available = std::max(0, m_extent - (PaneCount() - 1) * m_bar);
  RecalcLayout();
}

void PaneLayout::SetProportions(const std::vector<int>& values) {
  const int n = PaneCount();
  std::vector<int64_t> v(static_cast<size_t>(n), 0);
  for (size_t i = 0; i < v.size() && i < values.size(); ++i) v[i] = std::max(0, values[i]);
  const int64_t sum = std::accumulate(v.begin(), v.end(), int64_t{0});
  if (sum > 0) {
    int used = 0;
    for (size_t i = 0; i + 1 < v.size(); ++i) {
      m_shares[i] = static_cast<int>((v[i] * kWhole + sum / 2) / sum);
      used += m_shares[i];
    }
    m_shares.back() = kWhole - used;
  }
  RecalcLayout();
}

void PaneLayout::RecalcLayout() {
  const int n = PaneCount();
  m_fallback = false;
  // With no free length every pane is 0 long whatever its share: the
  // shares are kept for the first real size instead of all falling to the
  // last pane.
  if (m_available == 0) {
    Positions2();
    return;
  }
  bool settled = false;
  // On a long free length the minimum share can round to a size below the
  // minimum, and raising that pane would repeat for ever; n passes let
  // every pane be fixed once, so a layout still moving after them takes the
  // fallback.
  for (int pass = 0; pass < n && !m_fallback && !settled; ++pass) {
    bool changed = false;
    int free = kWhole, rest = kWhole;
    for (int& share : m_shares) {
      const int size = Size(share);
      if (size > m_minimum) continue;
      rest -= share;
      if (size < m_minimum) {
        share = m_minimum > m_available ? kWhole : MinimumShare();
        changed = true;
      }
      free -= share;
    }
    if (free <= 0 || rest <= 0) {
      m_fallback = true;
      break;
    }
    if (free == kWhole) {
      settled = true;
      break;
    }
    int last = -1;
    for (int i = 0; i < n; ++i) {
      int& share = m_shares[static_cast<size_t>(i)];
      if (Size(share) == m_minimum) continue;
      share = static_cast<int>((static_cast<int64_t>(share) * free + rest / 2) / rest);
      last = i;
    }
    // Rounded scaling may miss the whole by a unit or two; the last scaled
    // pane takes the difference so the shares keep summing to the whole.
    if (last >= 0) {
      const int sum = std::accumulate(m_shares.begin(), m_shares.end(), 0);
      m_shares[static_cast<size_t>(last)] = std::max(0, m_shares[static_cast<size_t>(last)] + kWhole - sum);
    }
    if (!changed) settled = true;
  }
  if (!settled) {
    m_fallback = true;
    Fallback();
  }
  Positions2();
}

void PaneLayout::Fallback() {
  int remainder = kWhole;
  for (int& share : m_shares) {
    share = std::min(m_available == 0 ? 0 : MinimumShare(), remainder);
    remainder -= share;
  }
  // What the minimum shares leave belongs to the last pane.
  m_shares.back() += remainder;
}

void PaneLayout::Positions2() {
  const int n = PaneCount();
  m_positions[0] = 0;
  for (int i = 0; i + 1 < n; ++i)
    m_positions[static_cast<size_t>(i) + 1] = m_positions[static_cast<size_t>(i)] + Size(m_shares[static_cast<size_t>(i)]) + m_bar;
  m_positions[static_cast<size_t>(n)] = m_available + n * m_bar;
}

int PaneLayout::BarAt(int coordinate) const {
  const int n = PaneCount();
  int k = 1;
  while (k < n - 1 && m_positions[static_cast<size_t>(k)] < coordinate) ++k;
  return k;
}

int PaneLayout::BeginDrag(int coordinate) {
  m_dragBar = BarAt(coordinate);
  m_dragPosition = m_positions[static_cast<size_t>(m_dragBar)];
  m_grabOffset = coordinate - m_dragPosition;
  return m_dragBar;
}

int PaneLayout::DragTo(int coordinate) {
  if (!m_dragBar) return m_dragPosition;
  const size_t k = static_cast<size_t>(m_dragBar);
  const int upper = m_positions[k + 1] - m_minimum - m_bar;
  const int lower = m_positions[k - 1] + m_minimum + m_bar;
  int at = coordinate - m_grabOffset;
  if (at > upper) at = upper;
  else if (at < lower) at = lower;
  m_dragPosition = at;
  return at;
}

void PaneLayout::EndDrag() {
  if (!m_dragBar) return;
  const size_t k = static_cast<size_t>(m_dragBar);
  m_dragBar = 0;
  m_positions[k] = m_dragPosition;
  if (m_available <= 0) return;
  // The pair keeps its joint share, so the whole stays 32768 and the other
  // panes keep theirs.
  const int pair = m_shares[k - 1] + m_shares[k];
  const int64_t before = m_positions[k] - m_positions[k - 1] - m_bar;
  const int first = static_cast<int>((before * kWhole + m_available / 2) / m_available);
  m_shares[k - 1] = std::clamp(first, 0, pair);
  m_shares[k] = pair - m_shares[k - 1];
}

}  // namespace vaultdesk
