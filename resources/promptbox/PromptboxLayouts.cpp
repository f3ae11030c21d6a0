/*
 * Describes five dialogs as constant data, with one array of controls for each and a table that
 * ties a template id to its title, font, size and controls. Callers get at them only through the
 * lookup at the end. Control ids need to be unique only within a dialog: 1010 is the progress bar
 * both when erasing and when preparing a disc. Controls with kNoControlId cannot be told apart by
 * id, so they suit only fixed texts, icons and frames.
 */
#include "resources/promptbox/PromptboxLayouts.h"

#include <iterator>

namespace {

using K = DialogControlKind;

// Control 4001 is empty here, so its message has to be set through that id. Buttons 1 and 2 are
// the Win32 values IDOK and IDCANCEL.
const DialogControl kTimerClose[] = {
    {kNoControlId, K::Icon, u"information", 10, 12, 21, 20, WS_CHILD | WS_VISIBLE, 0},
    {4001, K::Static, u"", 40, 12, 190, 30, WS_CHILD | WS_VISIBLE, 0},
    {1, K::DefaultButton, u"OK", 62, 52, 50, 14, kControlStyle | BS_DEFPUSHBUTTON, 0},
    {2, K::Button, u"Cancel", 122, 52, 50, 14, kControlStyle, 0},
};

// The default button is Append with id 1084, not 1, so code that tests the answer against IDOK
// would miss it. The question itself goes into the empty control 1214.
const DialogControl kOverwriteOptions[] = {
    {kNoControlId, K::Icon, u"question", 10, 10, 21, 20, WS_CHILD | WS_VISIBLE, 0},
    {1214, K::Static, u"", 40, 10, 196, 36, WS_CHILD | WS_VISIBLE, 0},
    {1084, K::DefaultButton, u"Append", 22, 54, 60, 14, kControlStyle | BS_DEFPUSHBUTTON, 0},
    {1120, K::Button, u"Overwrite", 90, 54, 60, 14, kControlStyle, 0},
    {2, K::Button, u"Cancel", 158, 54, 60, 14, kControlStyle, 0},
};

// Control 1079 starts as "0 sec." and is the only part of the countdown row with an id through
// which the remaining time can be updated.
const DialogControl kOverwriteWarning[] = {
    {kNoControlId, K::Icon, u"warning", 10, 10, 21, 20, WS_CHILD | WS_VISIBLE, 0},
    {1212, K::Static, u"If the media is rewritable CD/DVD, the target media is about to be erased.", 40, 10, 200, 18, WS_CHILD | WS_VISIBLE, 0},
    {kNoControlId, K::Static,
     u"Click on the \"&Overwrite\" button to start, or wait until the timer expires to backup automatically.", 40, 32,
     200, 18, WS_CHILD | WS_VISIBLE, 0},
    {kNoControlId, K::Icon, u"clock", 10, 56, 21, 20, WS_CHILD | WS_VISIBLE, 0},
    {kNoControlId, K::Static, u"Time remaining to start:", 40, 60, 90, 10, WS_CHILD | WS_VISIBLE, 0},
    {1079, K::Static, u"0 sec.", 132, 60, 60, 10, WS_CHILD | WS_VISIBLE, 0},
    {1, K::DefaultButton, u"Overwrite", 70, 80, 55, 14, kControlStyle | BS_DEFPUSHBUTTON, 0},
    {2, K::Button, u"Cancel", 135, 80, 55, 14, kControlStyle, 0},
};

// The two radio buttons lie inside the group frame, which spans 50 to 108 from the top, while the
// second one ends at 84 + 18 = 102. Moving or enlarging them means adjusting the frame and the
// rows below it.
const DialogControl kEraseDisc[] = {
    {1212, K::Static, u"WARNING:\nThe data on disc will be lost after erase!!!", 10, 8, 220, 18, WS_CHILD | WS_VISIBLE, 0},
    {kNoControlId, K::Static, u"&Drive:", 10, 32, 30, 10, WS_CHILD | WS_VISIBLE, 0},
    {1006, K::DriveList, u"", 42, 30, 140, 60, kControlStyle, 0},
    {1007, K::Button, u"&Eject", 188, 29, 42, 14, kControlStyle, 0},
    {kNoControlId, K::Group, u"          Type of erase", 10, 50, 220, 58, WS_CHILD | WS_VISIBLE, 0},
    {1091, K::Radio, u"&Quick  (Erases TOC only)\n(Takes two minutes or less to complete)", 20, 62, 200, 18, kControlStyle, 0},
    {1092, K::Radio, u"&Full  (Erases all writing areas)\n(Takes several minutes to complete)", 20, 84, 200, 18, kControlStyle, 0},
    {1185, K::Static, u"", 10, 114, 220, 18, WS_CHILD | WS_VISIBLE, 0},
    {1202, K::Icon, u"clock", 10, 136, 21, 20, WS_CHILD | WS_VISIBLE, 0},
    {1093, K::Static, u"Remaining:", 36, 140, 50, 10, WS_CHILD | WS_VISIBLE, 0},
    {1094, K::Static, u"00:00:00", 88, 140, 60, 10, WS_CHILD | WS_VISIBLE, 0},
    {1010, K::Progress, u"", 10, 160, 220, 10, WS_CHILD | WS_VISIBLE, 0},
    {1, K::DefaultButton, u"Start", 120, 178, 52, 14, kControlStyle | BS_DEFPUSHBUTTON, 0},
    {2, K::Button, u"Close", 178, 178, 52, 14, kControlStyle, 0},
};

// Offers Cancel as its only button and has no default one. Texts 1032 and 1159 start empty.
const DialogControl kDiscFormat[] = {
    {1009, K::Animation, u"", 10, 8, 200, 30, WS_CHILD | WS_VISIBLE, 0},
    {1032, K::Static, u"", 10, 44, 200, 10, WS_CHILD | WS_VISIBLE, 0},
    {1010, K::Progress, u"", 10, 58, 200, 10, WS_CHILD | WS_VISIBLE, 0},
    {1159, K::Static, u"", 10, 74, 130, 10, WS_CHILD | WS_VISIBLE, 0},
    {2, K::Button, u"Cancel", 160, 72, 50, 14, kControlStyle, 0},
};

// A control array becomes reachable only through its row here. The size must enclose the controls:
// in the erase dialog the lowest buttons end at 178 + 14 = 192, within its height of 200.
const DialogTemplate kTemplates[] = {
    {kTemplateTimerClose, u"Qvr Keepline 5", u"MS Shell Dlg", 8, 240, 74, true, kTimerClose, kDialogStyle, 0},
    {kTemplateOverwriteOptions, u"Media Overwrite Options", u"MS Sans Serif", 8, 246, 76, false, kOverwriteOptions, kDialogStyle, 0},
    {kTemplateOverwriteWarning, u"Media Overwrite Warning", u"MS Sans Serif", 8, 250, 102, false, kOverwriteWarning, kDialogStyle, 0},
    {kTemplateEraseDisc, u"Erase Disc", u"MS Sans Serif", 8, 240, 200, false, kEraseDisc, kDialogStyle, 0},
    {kTemplateDiscFormat, u"Prepare Disc", u"MS Sans Serif", 8, 220, 94, false, kDiscFormat, kDialogStyle, 0},
};

}  // namespace

const DialogTemplate* FindPromptboxTemplate(UINT id) { return FindDialogTemplate(kTemplates, id); }
