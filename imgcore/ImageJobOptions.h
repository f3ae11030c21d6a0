// What the image engine reads of a job definition file's options: the
// volume image backup's whole set and the whole-disk job's disc options.
// Kept apart from the engine so that the job file's writers can check what
// the engine will make of a file, with the same code the jobs run.
#pragma once

#include "jobdef/JobDefXml.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

namespace imgcore {

// The letters of a disc's "contain_data" as the disc writer takes them.
inline constexpr char16_t kDiscAppend = u'e';     // "APPEND"
inline constexpr char16_t kDiscOverwrite = u'f';  // "OVERWRITE"
inline constexpr char16_t kDiscAsk = u'g';        // anything else

struct ImageJobOptions {
  CString name;
  CString preJobScript;
  CString postJobScript;
  bool compression = false;   // "compression" other than 0
  bool verification = false;  // "verification" other than 0
  bool coverForge = false;    // "cover_forge" other than 0
  ULONGLONG spanSizeMiB = 0;
  CString password;           // decoded; empty when the job has none
  // A destination with a "media" attribute: discs. The members below are
  // read only then and keep their defaults otherwise.
  bool optical = false;
  bool bootable = false;      // "image_type" other than "drive"
  LONG eject = 0;             // "optical_disk" "eject" as a number
  bool scsi = false;          // "device_interface" "scsi"; else ide
  bool packetWriting = false; // "method" other than "track-at-once"
  DWORD writeSpeed = 0;       // "speed" as a number
  CString discName;           // "optical_disk" "name": the disc's label
  char16_t containData = kDiscAsk;
};

// The options of a volume image backup's file, as RunImageBackupJob uses them.
ImageJobOptions ReadImageJobOptions(CJobDefXml& job);

// The "optical_disk" element as the whole-disk backup to discs reads it.
struct OpticalDiscOptions {
  bool eject = false;        // "1" or "true"
  bool trackAtOnce = false;  // "method" "track-at-once"; else packet writing
  CString discName;
  char16_t containData = kDiscAsk;
};
OpticalDiscOptions ReadOpticalDiscOptions(CJobDefXml& job);

}  // namespace imgcore
