// The compare page's password dialog of a backup set: the set password
// dialog taking one typed password. A mismatch closes it; the page shows
// its own wrong-password message then.
#pragma once

#include "platform/core/String.h"

#include <string>

class wxWindow;

namespace vaultdesk::compare {

// kIdOk when the typed password matches the stored form (version 5 and
// above by the job files' form, older sets through the engine of
// `programFolder`), kIdCancel when cancelled, kIdNo for a mismatch.
int RunComparePasswordDialogWx(wxWindow* parent, int version, const CString& storedPassword,
                               const std::string& programFolder);

}  // namespace vaultdesk::compare
