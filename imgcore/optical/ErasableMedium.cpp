/*
 * Answers from the type code and status byte alone: no drive is asked and nothing is kept between
 * calls.
 */
#include "imgcore/optical/ErasableMedium.h"

#include "platform/optical/OpticalTypes.h"

namespace imgcore {

bool IsCdMedium(BYTE type) { return type == 0 || type == platform::kMediumCdR || type == platform::kMediumCdRw; }

bool IsFormatMedium(BYTE type) { return type == 3 || type == 24 || type == 6 || type == 33; }

const char16_t* ErasableMediumName(BYTE type, BYTE discStatus, bool hasFreeBlocks) {
  // The erasable bit is tested before the free blocks, so a full CD-RW keeps its name; for other
  // types both arguments are ignored.
  if (IsCdMedium(type))
    return (discStatus & platform::kDiscStatusErasable) ? u"CD-RW" : hasFreeBlocks ? u"CD-R" : u"CD-ROM";
  switch (type) {
    case 1: return u"DVD-R";
    case 2: return u"DVD-RW";
    case 3: return u"DVD+RW";
    case 4: return u"DVD+R";
    case 5: return u"DVD-ROM";
    case 6: return u"DVD-RAM";
    case 21: return u"DVD-R DL";
    case 22: return u"DVD-RW DL";
    case 23: return u"DVD+R DL";
    case 24: return u"DVD+RW DL";
    case 30: return u"BD-ROM";
    case 31: return u"BD-R (SRM)";
    case 32: return u"BD-R (RRM)";
    case 33: return u"BD-RE";
    default: return nullptr;
  }
}

ErasableDiscState ErasableDiscStateOf(BYTE discStatus, BYTE type) {
  switch (discStatus & platform::kDiscStatusMask) {
    case 0: return ErasableDiscState::Blank;
    case 1: return ErasableDiscState::Recordable;
    case 2:
      // A finished disc still counts as recordable for these five types: status 2 gives Recordable
      // for type 3 but Unrecordable for type 1.
      return type == 2 || type == 3 || type == 6 || type == 24 || type == 33 ? ErasableDiscState::Recordable
                                                                              : ErasableDiscState::Unrecordable;
    // Reached by a masked value of 3, which tells nothing about a medium other than type 6.
    default: return type == 6 ? ErasableDiscState::Recordable : ErasableDiscState::Unknown;
  }
}

}  // namespace imgcore
