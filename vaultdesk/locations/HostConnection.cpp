/*
 * Climbs parent links to the first computer-kind node and stops there, even if its CHostNode cast
 * gives null.
 */
#include "vaultdesk/locations/HostConnection.h"

CHostNode* FindHostNode(CLocationNode* node) {
  for (; node; node = node->GetParent())
    if (node->GetKind() == CLocationNode::kKindComputer) return dynamic_cast<CHostNode*>(node);
  return nullptr;
}

KPL::Connection* FindHostConnection(CLocationNode* node) {
  CHostNode* host = FindHostNode(node);
  return host ? host->GetAgentConnection() : nullptr;
}
