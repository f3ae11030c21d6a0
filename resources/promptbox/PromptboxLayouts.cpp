#include "resources/promptbox/PromptboxLayouts.h"

#include <iterator>

namespace {

using K = DialogControlKind;

const DialogControl kTimerClose[] = {
    {kNoControlId, K::Icon, u"information", 10, 12, 21, 20},
    {4001, K::Static, u"", 40, 12, 190, 30},
    {1, K::DefaultButton, u"OK", 62, 52, 50, 14},
    {2, K::Button, u"Cancel", 122, 52, 50, 14},
};

const DialogControl kOverwriteOptions[] = {
    {kNoControlId, K::Icon, u"question", 10, 10, 21, 20},
    {1214, K::Static, u"", 40, 10, 196, 36},
    {1084, K::DefaultButton, u"Append", 22, 54, 60, 14},
    {1120, K::Button, u"Overwrite", 90, 54, 60, 14},
    {2, K::Button, u"Cancel", 158, 54, 60, 14},
};

const DialogControl kOverwriteWarning[] = {
    {kNoControlId, K::Icon, u"warning", 10, 10, 21, 20},
    {1212, K::Static, u"If the media is rewritable CD/DVD, the target media is about to be erased.", 40, 10, 200, 18},
    {kNoControlId, K::Static,
     u"Click on the \"&Overwrite\" button to start, or wait until the timer expires to backup automatically.", 40, 32,
     200, 18},
    {kNoControlId, K::Icon, u"clock", 10, 56, 21, 20},
    {kNoControlId, K::Static, u"Time remaining to start:", 40, 60, 90, 10},
    {1079, K::Static, u"0 sec.", 132, 60, 60, 10},
    {1, K::DefaultButton, u"Overwrite", 70, 80, 55, 14},
    {2, K::Button, u"Cancel", 135, 80, 55, 14},
};

const DialogControl kEraseDisc[] = {
    {1212, K::Static, u"WARNING:\nThe data on disc will be lost after erase!!!", 10, 8, 220, 18},
    {kNoControlId, K::Static, u"&Drive:", 10, 32, 30, 10},
    {1006, K::DriveList, u"", 42, 30, 140, 60},
    {1007, K::Button, u"&Eject", 188, 29, 42, 14},
    {kNoControlId, K::Group, u"          Type of erase", 10, 50, 220, 58},
    {1091, K::Radio, u"&Quick  (Erases TOC only)\n(Takes two minutes or less to complete)", 20, 62, 200, 18},
    {1092, K::Radio, u"&Full  (Erases all writing areas)\n(Takes several minutes to complete)", 20, 84, 200, 18},
    {1185, K::Static, u"", 10, 114, 220, 18},
    {1202, K::Icon, u"clock", 10, 136, 21, 20},
    {1093, K::Static, u"Remaining:", 36, 140, 50, 10},
    {1094, K::Static, u"00:00:00", 88, 140, 60, 10},
    {1010, K::Progress, u"", 10, 160, 220, 10},
    {1, K::DefaultButton, u"Start", 120, 178, 52, 14},
    {2, K::Button, u"Close", 178, 178, 52, 14},
};

const DialogControl kDiscFormat[] = {
    {1009, K::Animation, u"", 10, 8, 200, 30},
    {1032, K::Static, u"", 10, 44, 200, 10},
    {1010, K::Progress, u"", 10, 58, 200, 10},
    {1159, K::Static, u"", 10, 74, 130, 10},
    {2, K::Button, u"Cancel", 160, 72, 50, 14},
};

const DialogTemplate kTemplates[] = {
    {kTemplateTimerClose, u"Qvr Keepline 5", u"MS Shell Dlg", 8, 240, 74, true, kTimerClose},
    {kTemplateOverwriteOptions, u"Media Overwrite Options", u"MS Sans Serif", 8, 246, 76, false, kOverwriteOptions},
    {kTemplateOverwriteWarning, u"Media Overwrite Warning", u"MS Sans Serif", 8, 250, 102, false, kOverwriteWarning},
    {kTemplateEraseDisc, u"Erase Disc", u"MS Sans Serif", 8, 240, 200, false, kEraseDisc},
    {kTemplateDiscFormat, u"Prepare Disc", u"MS Sans Serif", 8, 220, 94, false, kDiscFormat},
};

}  // namespace

const DialogTemplate* FindPromptboxTemplate(UINT id) {
  for (const auto& t : kTemplates)
    if (t.id == id) return &t;
  return nullptr;
}
