// Whether the open-file snapshot component is installed and answers: the
// option pages offer open-file handling (check box 110) only then.
#pragma once

namespace vaultdesk {

// 0 when the component can be made and its driver call succeeds, -1
// otherwise. The object made is released at once.
int IsOpenFileComponentAvailable();

}  // namespace vaultdesk
