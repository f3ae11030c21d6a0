// The common frame of the engine library's exports: the satellite texts
// that framed calls select, the start-up check before a local job runs, and
// the forwarding of the two job-state exports to the channel client. This
// platform has no per-module state to switch, so the frame's first step has
// nothing to do. Stateless apart from the resource layer's; any thread.
#pragma once

#include "platform/core/Win32Types.h"

// Makes the engine's texts available for the call: the built-in English
// table, overridden by the language files the resource layer selects
// ("Auxcore<LANG>.strings", then "AuxcoreLOC.strings"). Without any file
// the built-in texts serve.
void LoadSatelliteResources();

// Always true: this system behaves as the NT family.
bool IsSupportedWindows();

// Enables the restore and then the backup right for the calling thread;
// passes when the backup right is in force afterwards.
bool CheckStartupConditions();

// SendMessageDLL and GetJobState of the job-state channel client, reached
// under other names so that the library's C exports can carry theirs.
int ForwardJobCommand(UINT jobId, UINT code);
int ForwardJobQuery(UINT jobId);
