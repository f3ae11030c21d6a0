#include "vaultdesk/backup/options/OptionPage.h"

// The page base is header-only; this file gives the pages' library its
// first source. Pages add theirs with target_sources.
