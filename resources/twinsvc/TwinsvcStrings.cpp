/*
 * Holds the English texts of module "Twinsvc" and registers them when RegisterTwinsvcStrings is
 * first called; nothing here does so at start-up.
 */
#include "resources/twinsvc/TwinsvcStrings.h"

#include "platform/resources/StringResources.h"

#include <mutex>

namespace {

const platform::StringResource kTwinsvcEnglish[] = {
    {kIdsServiceName, u"Twinsvc"},
    {kIdsDisplayName, u"Qvr Keepline 5 Shadow Service"},
    {kIdsDescription, u"Qvr Keepline 5 continuous backup Service"},
    {kIdsPassBegins, u"Backup started.\n"},
    {kIdsFileFailed, u"Unable to back up '%s' to '%s'. err=%u, %m\n"},
    {kIdsPassEnded, u"Backup finished.\n"},
};

}  // namespace

// Threads that call together wait until the one registration is done.
void RegisterTwinsvcStrings() {
  static std::once_flag once;
  std::call_once(once, [] { platform::RegisterStringTable("Twinsvc", kTwinsvcEnglish); });
}
