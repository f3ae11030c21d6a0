// A skin image decoded when it is first drawn, not with the window: a
// page's background that may never be shown costs no memory until it is.
// The loader runs once; a failed load leaves the image empty and is not
// tried again, so its message is shown once, not at every paint.
// Main thread only.
#pragma once

#include "skinform/core/SkinTypes.h"

#include <functional>
#include <utility>

namespace skinform {

class CLazySkinImage {
 public:
  using Loader = std::function<bool(RgbImage&)>;
  explicit CLazySkinImage(Loader loader) : m_loader(std::move(loader)) {}

  // The image, decoded at the first call (empty when it could not be).
  const RgbImage& Get() {
    if (!m_tried) {
      m_tried = true;
      if (m_loader && !m_loader(m_image)) m_image = RgbImage();
      m_loader = nullptr;
    }
    return m_image;
  }
  bool Tried() const { return m_tried; }

 private:
  Loader m_loader;
  RgbImage m_image;
  bool m_tried = false;
};

}  // namespace skinform
