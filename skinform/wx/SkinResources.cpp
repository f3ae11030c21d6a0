/*
 * Loads the dialog's skin images from disk and reports to the user what fails. An image is
 * searched for by name in the skin folders, decoded by wx and copied into an RgbImage. A failure
 * is written to stderr and passed to ShowSkinMessage, which uses the installed sink or else a
 * message box. The dialog's images are loaded together on first use and then shared.
 */
#include "skinform/wx/SkinResources.h"

#include "skinform/core/SkinFiles.h"
#include "skinform/wx/LayoutDialog.h"

#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <cstdio>
#include <memory>

#ifndef KEEPLINE_INSTALL_PREFIX
#define KEEPLINE_INSTALL_PREFIX "/usr"
#endif

namespace skinform {

namespace {

SkinMessageSink& Sink() {
  static SkinMessageSink sink;
  return sink;
}

}  // namespace

void SetSkinMessageSink(SkinMessageSink sink) { Sink() = std::move(sink); }

void ShowSkinMessage(const CString& text, const CString& title) {
  if (Sink()) {
    Sink()(text, title);
    return;
  }
  wxMessageBox(WxText(text), WxText(title), wxOK);
}

// On failure `image` is left as it was. The folders are worked out at the first call and kept.
bool LoadSkinImage(const std::string& name, RgbImage& image) {
  static const std::vector<std::string> folders = SkinFolders(ExecutablePath(), KEEPLINE_INSTALL_PREFIX);
  const auto file = FindSkinFile(name, folders);
  std::string reason = "not found";
  if (file) {
    static bool handlers = [] {
      wxInitAllImageHandlers();
      return true;
    }();
    (void)handlers;
    wxLogNull quiet;  // the failure is ours to report, once
    wxImage decoded;
    if (decoded.LoadFile(wxString::FromUTF8(file->c_str())) && decoded.IsOk()) {
      if (SkinSizeAcceptable(decoded.GetWidth(), decoded.GetHeight())) {
        RgbImage out(decoded.GetWidth(), decoded.GetHeight());
        const unsigned char* data = decoded.GetData();
        // Both sides hold three bytes a pixel, row after row, so the output's size is also the
        // length to read.
        std::copy(data, data + out.rgb.size(), out.rgb.begin());
        image = std::move(out);
        return true;
      }
      reason = "larger than 4096 pixels a side";
    } else {
      reason = "cannot be decoded";
    }
  }
  std::fprintf(stderr, "SkinForm: skin image %s %s (looked in %s)\n", name.c_str(), reason.c_str(),
               folders.empty() ? "no folder" : folders.front().c_str());
  ShowSkinMessage(CString(u"Load Skin Resource Failed"), CString(u"Error"));
  return false;
}

// A failed image keeps its default value and is not tried again in this process, so its message
// appears once.
const DialogSkinImages& SharedDialogImages() {
  static const std::unique_ptr<DialogSkinImages> images = [] {
    auto loaded = std::make_unique<DialogSkinImages>();
    LoadSkinImage("DLG_BASEFRAME", loaded->frame);
    LoadSkinImage("DLG_BUTTON", loaded->buttons);
    LoadSkinImage("DLEFTTOP", loaded->leftTop);
    LoadSkinImage("DLEFTBOTTOM", loaded->leftBottom);
    LoadSkinImage("DRIGHTTOP", loaded->rightTop);
    LoadSkinImage("DRIGHTBOTTOM", loaded->rightBottom);
    return loaded;
  }();
  return *images;
}

}  // namespace skinform
