/*
 * Turns a medium, a speed and a block count into whole minutes and count-down seconds.
 * EstimateErase does the arithmetic under a rule: the default rule derives the rate from the
 * input's factor, while UnattendedEraseRule brings a ready rate from UnattendedEraseRate. Rates
 * and factors have a floor of 1, which keeps the divisors above zero.
 */
#include "imgcore/optical/EraseEstimate.h"

#include "imgcore/optical/ErasableMedium.h"
#include "platform/optical/OpticalTypes.h"

#include <algorithm>

namespace imgcore {

BYTE EraseSpeedFactor(bool formatMode, BYTE mediumType, BYTE maxSpeed) {
  unsigned factor = maxSpeed;
  // A maxSpeed of 8 gives 72 and 2 gives 21; 29 gives 261, which the mask cuts to 5.
  if (formatMode) factor = mediumType == platform::kMediumDvdRam ? 9 : maxSpeed <= 2 ? 21 : (maxSpeed * 9u) & 0xFF;
  // A drive that reports speed 0 (or a product that wraps to 0) still gives a usable estimate.
  return static_cast<BYTE>(std::max(1u, factor));
}

WORD UnattendedEraseRate(BYTE mediumType, BYTE speed) {
  const unsigned s = speed == 0 ? 1 : speed;
  unsigned rate;
  if (IsCdMedium(mediumType)) rate = 75 * s;
  else if (mediumType == platform::kMediumBdRe) rate = 2247 * s;
  else if (mediumType == 3 || mediumType == 24) rate = s <= 2 ? 1620 : 675 * s;  // DVD+RW, DVD+RW DL
  else rate = 675 * s;
  // The cut to 16 bits can change the rate: BD-RE at speed 30 gives 67410, kept as 1874.
  const WORD kept = static_cast<WORD>(rate);
  return kept == 0 ? 1 : kept;
}

EraseEstimateRule UnattendedEraseRule(BYTE mediumType, BYTE speed) {
  EraseEstimateRule rule;
  rule.blocksPerSecond = UnattendedEraseRate(mediumType, speed);
  rule.fullFormatExtraMinute = false;
  rule.dvdRamBySize = false;
  rule.doubleFullDvdRam = true;
  return rule;
}

EraseEstimate EstimateErase(const EraseEstimateInput& in, const EraseEstimateRule& rule) {
  const DWORD factor = std::max<DWORD>(1, in.factor);
  const DWORD perSecond = rule.blocksPerSecond != 0 ? rule.blocksPerSecond : factor * 75;
  const bool fullFormat = in.formatMode && !in.quick;
  DWORD minutes;
  if (in.quick) {
    // For 333000 blocks at factor 1 this is 333000 / 75 / 60 + 2 = 76, just at the cap.
    if (in.modelCode >= 105 && in.modelCode <= 107)
      minutes = std::min<DWORD>(76, in.secondSize / perSecond / 60 + 2);
    else
      minutes = factor == 1 ? 4 : factor == 2 ? 2 : 1;
  } else {
    // 333000 blocks at factor 4 take 1110 seconds at 300 a second: 18 whole minutes, plus 2.
    minutes = in.blocksToWrite / perSecond / 60 + 2;
  }
  if (fullFormat && rule.fullFormatExtraMinute) ++minutes;
  if (fullFormat && rule.doubleFullDvdRam && in.mediumType == platform::kMediumDvdRam) minutes *= 2;
  minutes &= 0xFF;  // the drive library takes the minutes as one byte
  EraseEstimate out;
  out.minutes = static_cast<BYTE>(minutes);
  DWORD seconds = minutes * 60;
  // Replaces the seconds only; the minutes stay as computed. 2,000,000 blocks add 4 * 15 = 60
  // seconds to the fixed 195.
  if (fullFormat && rule.dvdRamBySize && in.mediumType == platform::kMediumDvdRam)
    seconds = in.blocksToWrite / 500000 * 15 + minutes * 60 + 195;
  // A count-down of 0 would never move; a byte that wrapped to 0 still counts.
  out.seconds = std::max<DWORD>(1, seconds);
  return out;
}

DWORD EraseEstimateSeconds(const EraseEstimateInput& in) { return EstimateErase(in).seconds; }

}  // namespace imgcore
