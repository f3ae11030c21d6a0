// What the location tests share: UTF-8 of a text and a recording stand-in
// for the message box.
#pragma once

#include "vaultdesk/locations/AgentAccess.h"

#include <string>
#include <vector>

namespace locations_test {

inline std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }

struct RecordingMessages : ILocationMessages {
  std::vector<std::string> shown;
  void ShowMessage(const CString& text) override { shown.push_back(U8(text)); }
};

}  // namespace locations_test
