// Editing a migration job opened from the jobs page, without a GUI
// toolkit: what the job stored (its folder, the kind and paths of its
// destinations, its id), and putting that back into freshly built source
// and destination pages, as the user's own clicks would. A stored folder
// or destination that is no longer there is told once (message 493 with
// the paths) and left unchosen, so the user chooses again before saving.
#pragma once

#include "jobdef/document/UiServices.h"
#include "platform/core/String.h"
#include "vaultdesk/tools/migrate/MigrateDestPage.h"
#include "vaultdesk/tools/migrate/MigrateSourcePage.h"

#include <string>
#include <vector>

class CLoadedJobItems;

namespace vaultdesk::migrate {

struct StoredMigration {
  bool loaded = false;  // a job read from a file is shown
  int jobId = 0;        // the scheduler's job it replaces; 0 when none
  CString source;
  int destinationKind = 0;  // 0 network folders, 1 optical drives
  std::vector<CString> destinations;
};

// The job's id from its file's name ("…\Jobs\12.bjf" or "/…/12.bjf"); 0
// when the name holds none. The scheduler deletes a job by this id.
int JobIdOfFile(const std::string& file);

// The id of the scheduler's job whose file `file` is: its name's id when
// the jobs folder's file of that id is this very file, else 0. A job file
// opened from anywhere else replaces no job when saved (it is saved as a
// new one), whatever its name.
int ScheduledJobIdOf(const std::string& file, const CString& dataFolder = {});

// 1 when the job file's destination names an optical medium (only optical
// destinations are stored with one), else 0.
int StoredDestinationKind(const CString& jobFile);

// What the reader left of a migration job: its first source folder and
// every destination path of its first destination computer.
StoredMigration StoredMigrationOf(const CLoadedJobItems& items, int jobId, int destinationKind);

// The page built anew, the stored folder checked and selected (its set
// files listed). False after message 493 when the folder is gone (nothing
// checked then); an empty path checks nothing and tells nothing.
bool ReselectSource(CMigrateSourcePage& page, IUiServices& ui, const CString& folder);

// The tree of `kind` built anew and every stored destination chosen in
// the stored order; the ones not found are answered (and told once).
std::vector<CString> ReselectDestinations(CMigrateDestPage& page, IUiServices& ui, int kind,
                                          const std::vector<CString>& paths);

}  // namespace vaultdesk::migrate
