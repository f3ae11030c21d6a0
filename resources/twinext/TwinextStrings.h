// Text ids of module "Twinext": the shadow restore menu and window.
#pragma once

inline constexpr unsigned kIdsOriginalLocation = 103;
inline constexpr unsigned kIdsOtherLocation = 104;
inline constexpr unsigned kIdsSelectDestination = 105;
inline constexpr unsigned kIdsUtilityTitle = 106;
inline constexpr unsigned kIdsShadowRestore = 107;
inline constexpr unsigned kIdsRestoreCompleted = 108;
inline constexpr unsigned kIdsRestoringJob = 109;
// Ours: what the list says beyond the restored files.
inline constexpr unsigned kIdsRestoreFailures = 110;   // closing text when copies failed (%d failed, %d in all)
inline constexpr unsigned kIdsJobNotPaused = 111;      // %s: the job's name
inline constexpr unsigned kIdsFileFailed = 112;        // %s: the copy in the destination
inline constexpr unsigned kIdsRowSkipped = 113;        // %s: the catalog's path
inline constexpr unsigned kIdsFolderRefused = 114;     // %s: the chosen folder
inline constexpr unsigned kIdsRestoring = 115;

// Registers the table (also done at start-up of any program linking it).
void RegisterTwinextStrings();
