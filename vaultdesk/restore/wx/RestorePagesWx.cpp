/*
 * Keeps one maker per restore step, registered by page code and looked up by the page container.
 */
#include "vaultdesk/restore/wx/RestorePagesWx.h"

#include <map>

namespace vaultdesk::restore {

namespace {

// Built on first use, so static initialisers elsewhere can already register makers.
std::map<RestoreStep, RestoreStepMaker>& Makers() {
  static std::map<RestoreStep, RestoreStepMaker> makers;
  return makers;
}

}  // namespace

void RegisterRestoreStepMaker(RestoreStep step, RestoreStepMaker maker) { Makers()[step] = std::move(maker); }

const RestoreStepMaker* FindRestoreStepMaker(RestoreStep step) {
  auto it = Makers().find(step);
  return it == Makers().end() ? nullptr : &it->second;
}

}  // namespace vaultdesk::restore
