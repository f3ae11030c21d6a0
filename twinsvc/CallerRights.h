// Who may do what with the service's jobs. Root and the members of the
// administrators' group (setting "admin_group" of [security] in
// "<config>/twinsvc.ini", default "sudo") see and control every job; any
// other user only the jobs they added, whose owner is kept in a root-owned
// record "<id>.owner" beside the job file (so the job file keeps its
// format; a job without a record is the administrators'). Such a user may
// use only sources they can read and destinations they can write, which
// is checked as that user (per-thread impersonation). Stateless apart
// from the settings read once; any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/identity/UserAccount.h"

#include <sys/types.h>

#include <optional>
#include <string>

namespace twinsvc {

std::string TwinsvcSettingsPath();
// The group's name; the default when the file is missing, unreadable, or
// may be changed by anyone but root.
std::string AdministratorsGroup();
bool IsJobAdministrator(uid_t uid);
// That group's id; 0 (root's) when it does not exist.
gid_t AdministratorsGroupId();

// "<job folder>/<id>.owner": the owner's uid in decimal. Read answers
// nullopt for no record, and for one that is not root's or that others may
// write (when the service is root).
std::string OwnerRecordPath(INT id);
std::optional<uid_t> ReadJobOwner(INT id);
// 0600, replaced whole; false with the last error.
bool WriteJobOwner(INT id, uid_t owner);
void RemoveJobOwner(INT id);

// Checked as `user`: a folder (or file) they may read and, for a folder,
// enter; a destination they may write into (or, while it does not exist,
// whose nearest existing parent they may write into).
bool UserMayRead(const platform::UserAccount& user, const CString& windowsPath);
bool UserMayWrite(const platform::UserAccount& user, const CString& windowsPath);

}  // namespace twinsvc
