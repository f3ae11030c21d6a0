/*
 * Chooses icon names for toolbar commands and wizard steps, and works out where a button's picture
 * and label go. A null name means there is no picture for that command or step. The layout is
 * plain arithmetic on sizes: it returns rectangles and whether they fit, and draws nothing.
 */
#include "vaultdesk/shell/ButtonPictures.h"

#include <algorithm>

namespace vaultdesk {

const char* ToolbarPictureName(UINT command) {
  switch (command) {
    case 32769: return "x-office-calendar-symbolic";         // the job manager: the jobs on their schedules
    case 32771: return "document-save-symbolic";             // backup
    case 32772: return "document-revert-symbolic";           // restore
    case 32773: return "edit-find-symbolic";                 // compare a set with the files
    case 32766: return "network-transmit-receive-symbolic";  // migration to another computer
    case 32767: return "preferences-system-symbolic";    // utilities
    case 922: return "document-new-symbolic";                // new task
    case 57670: return "help-browser-symbolic";              // help
    default: return nullptr;
  }
}

// Steps 5 and 6 have fixed pictures whatever their caption. For steps 1 to 4 only the caption
// decides, so caption 54 gives the drive picture at step 2 as well as at step 3.
const char* StepPictureName(int step, UINT captionId) {
  if (step == 5) return "x-office-document-symbolic";  // the reports
  if (step == 6) return "emblem-system-symbolic";      // the options
  if (step < 1 || step > 4) return nullptr;
  switch (captionId) {
    case 22:    // Source
    case 53:
    case 1461:
    case 27:    // Second: the original files or another folder
      return "folder-symbolic";
    case 54:    // Destination
    case 1462:
    case 26:    // First: the set
      return "drive-removable-media-symbolic";
    case 23: return "document-open-symbolic";  // Target: where the files go back
    case 55:   // Schedule
    case 1460:
      return "appointment-new-symbolic";
    case 24: return "emblem-system-symbolic";  // Options
    case 25:    // Start
    case 56:
    case 1463:
      return "media-playback-start-symbolic";
    case 28: return "edit-find-symbolic";  // Compare
    default: return nullptr;
  }
}

// Centres picture and label as one group; negative measures count as 0, and the gap is added only
// when both parts exist. A lone picture of 16 in a width of 100 starts at 42. The rectangles are
// filled in even when fits is false: a lone label 120 wide in that width starts at -10, so callers
// should check fits first.
FaceLayout LayOutFace(FaceArrangement arrangement, int width, int height, int picture, int textWidth, int textHeight) {
  FaceLayout out;
  picture = std::max(0, picture);
  textWidth = std::max(0, textWidth);
  textHeight = std::max(0, textHeight);
  const bool both = picture > 0 && textWidth > 0;
  const int roomW = width - 2 * kFaceMargin, roomH = height - 2 * kFaceMargin;
  if (arrangement == FaceArrangement::Beside) {
    const int gap = both ? kBesideGap : 0;
    const int group = picture + gap + textWidth;
    out.fits = group <= roomW && std::max(picture, textHeight) <= roomH;
    const int left = (width - group) / 2;
    if (picture > 0) out.picture = {left, (height - picture) / 2, picture, picture};
    out.label = {left + picture + gap, (height - textHeight) / 2, textWidth, textHeight};
  } else {
    const int gap = both ? kAboveGap : 0;
    const int group = picture + gap + textHeight;
    out.fits = std::max(picture, textWidth) <= roomW && group <= roomH;
    const int top = (height - group) / 2;
    if (picture > 0) out.picture = {(width - picture) / 2, top, picture, picture};
    out.label = {(width - textWidth) / 2, top + picture + gap, textWidth, textHeight};
  }
  return out;
}

}  // namespace vaultdesk
