// The skin images of the skinned windows and the message seam they report
// through. Images are decoded once per process and kept for its lifetime.
// Main thread only.
#pragma once

#include "platform/core/String.h"
#include "skinform/core/SkinTypes.h"

#include <functional>
#include <string>

namespace skinform {

// Shows a message of the library ("Load Skin Resource Failed"); the host
// replaces it with its own skinned box. The default is the toolkit's
// message box; an empty sink restores it.
using SkinMessageSink = std::function<void(const CString& text, const CString& title)>;
void SetSkinMessageSink(SkinMessageSink sink);
void ShowSkinMessage(const CString& text, const CString& title);

// Decodes the "SKIN" resource `name` (N.bmp, N.jpg or N.png beside the
// program, else under the install prefix) into `image`. Missing,
// undecodable, over 16 MiB or over 4096 pixels a side: "Load Skin Resource
// Failed" through the seam, a log line, `image` left as it was, false.
bool LoadSkinImage(const std::string& name, RgbImage& image);

// The dialogs' and sheets' images, loaded with the first skinned window.
struct DialogSkinImages {
  RgbImage frame, buttons, leftTop, rightTop, leftBottom, rightBottom;
};
const DialogSkinImages& SharedDialogImages();

}  // namespace skinform
