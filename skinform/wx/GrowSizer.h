// A sizer for a window laid out at fixed places (a dialog layout, a page's
// template): each added control keeps the place it has when it is added and
// grows or moves by GrownRect as the window gets larger than the layout.
// Main thread only.
#pragma once

#include "skinform/core/GrowRules.h"

#include <wx/sizer.h>
#include <wx/window.h>

#include <utility>
#include <vector>

namespace skinform {

class CGrowSizer : public wxSizer {
 public:
  // Takes `window`'s present rectangle as its layout place.
  void AddGrowing(wxWindow* window, unsigned edges) {
    const wxRect r = window->GetRect();
    m_places.push_back({window, {r.x, r.y, r.GetRight() + 1, r.GetBottom() + 1}, edges});
    Add(window);
  }
  // The layout's size: by default the added controls' extent with their
  // margins (LayoutExtent).
  void SetLayoutSize(const wxSize& size) { m_layout = {size.x, size.y}; }
  CSize LayoutSize() const {
    if (m_layout.cx > 0) return m_layout;
    std::vector<CRect> rects;
    for (const Place& p : m_places) rects.push_back(p.design);
    return LayoutExtent(rects);
  }

  wxSize CalcMin() override {
    const CSize s = LayoutSize();
    return wxSize(s.cx, s.cy);
  }
  void RepositionChildren(const wxSize&) override {
    const wxSize now = GetSize();
    for (const Place& p : m_places) {
      if (!p.window->IsShown()) continue;
      const CRect r = GrownRect(p.design, LayoutSize(), {now.x, now.y}, p.edges);
      p.window->SetSize(r.left, r.top, r.Width(), r.Height());
    }
  }

 private:
  struct Place {
    wxWindow* window;
    CRect design;
    unsigned edges;
  };
  std::vector<Place> m_places;
  CSize m_layout;
};

// Lays out `window`'s children, at their present places, by `rules` (by
// their names) for a window of `layout` client pixels; a skinned frame's
// caption buttons are left to the frame. The window owns the sizer.
inline CGrowSizer* GrowChildren(wxWindow& window, const GrowRules& rules, const wxSize& layout) {
  auto* sizer = new CGrowSizer;
  for (wxWindow* child : window.GetChildren())
    if (!child->IsTopLevel() && !child->GetName().StartsWith("caption-"))
      sizer->AddGrowing(child, EdgesOf(rules, child->GetName().utf8_string()));
  sizer->SetLayoutSize(layout);
  window.SetSizer(sizer, true);
  return sizer;
}

}  // namespace skinform
