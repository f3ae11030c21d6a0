// The gallery's panes: each family of controls makes one page of the
// gallery's notebook from (parent, root), root being a folder the page may
// show. A page that the test hook should read implements IGalleryReport.
#pragma once

#include <string>

class wxWindow;

namespace vaultdesk {

class IGalleryReport {
 public:
  virtual ~IGalleryReport() = default;
  // "name value..." lines (screen coordinates for places to click).
  virtual std::string Report() = 0;
  // A request of the hook this page understands ("" when it does not).
  virtual std::string Request(const std::string& line) {
    (void)line;
    return "";
  }
};

// Splitter, tip, banner, title line, capacity chart and checked list.
wxWindow* CreateCommonControlsGalleryPane(wxWindow* parent, const std::string& root);

}  // namespace vaultdesk
