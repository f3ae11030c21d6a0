// The two engine libraries of the backup service and the ten job entry
// points it calls: libAuxcore.so and libImgcore.so are loaded by absolute
// path from the program's own folder (never through the library search
// path) and stay loaded for the life of the process. Loading runs once, at
// service start, on the service main thread.
#pragma once

#include "common/JobContext.h"
#include "platform/core/Win32Types.h"

#include <functional>
#include <string>

// A connection as the engines receive it: the descriptor of a connected
// socket, -1 for none.
using ServiceSocket = int;

struct RemoteStartRecord;

// The file engine takes the job id first, the image engine the context first.
// Each type is the engine's own, parameter for parameter: a call through a
// pointer of another function type is undefined even where the calling
// convention agrees.
using AuxcoreJobEntry = int (*)(int jobId, JobRunControl* context);
using AuxcoreRemoteEntry = int (*)(void* connection, RemoteStartRecord* record, JobRunControl* context);
using ImgcoreJobEntry = int (*)(JobRunControl* context, DWORD jobId);

struct EngineEntryPoints {
  AuxcoreRemoteEntry startRemoteBackup = nullptr;
  AuxcoreRemoteEntry startRemoteRestore = nullptr;
  AuxcoreJobEntry startLocalBackup = nullptr;
  AuxcoreJobEntry startLocalRestore = nullptr;
  AuxcoreJobEntry startBackupToCD = nullptr;
  ImgcoreJobEntry startImageBackup = nullptr;
  ImgcoreJobEntry startImageRestore = nullptr;
  ImgcoreJobEntry startImageBackupToCD = nullptr;
  ImgcoreJobEntry startBackupHD = nullptr;
  ImgcoreJobEntry startRestoreHD = nullptr;
};

inline constexpr char kAuxcoreLibrary[] = "libAuxcore.so";
inline constexpr char kImgcoreLibrary[] = "libImgcore.so";

// Loads both libraries from `folder` (both loads are tried before either
// result counts) and resolves the ten entry points in their order; `log`
// receives the service's text for each library or entry point that is
// missing. True when all ten were found.
bool LoadEngineLibraries(const std::string& folder, EngineEntryPoints& entries,
                         const std::function<void(const char16_t*)>& log);
