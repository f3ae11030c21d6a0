#include "vaultdesk/jobs/LoadedJobItems.h"

void AssignStringList(CStringList& target, const CStringList& source) {
  if (&target == &source) return;
  target.RemoveAll();
  auto& from = const_cast<CStringList&>(source);  // GetNext has no const form; nothing is changed
  for (POSITION pos = from.GetHeadPosition(); pos;) target.AddTail(from.GetNext(pos));
}
