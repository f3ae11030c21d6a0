// Test helpers of the job file library over the scripted window fake.
#pragma once

#include "jobdef/document/fakes/FakeUiServices.h"

#include <string>

namespace jobfiles_test {

// The text of message i as UTF-8 ("" when there is none).
inline std::string MessageText(const FakeUiServices& ui, size_t i) {
  return i < ui.messages.size() ? platform::ToUtf8(ui.messages[i].text.str()) : std::string();
}

}  // namespace jobfiles_test
