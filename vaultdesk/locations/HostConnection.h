// The agent connection a node of a location tree is reached through: that
// of its first computer ancestor (the node itself when it is one). Shared by
// the restore target tree and the live folder tree of the backup pages.
#pragma once

#include "vaultdesk/locations/LocationNode.h"

// The connection of the first node from `node` up that is a computer
// (kind 0x1000); null when there is none or that computer has no connection.
KPL::Connection* FindHostConnection(CLocationNode* node);
// That computer itself; null when there is none.
CHostNode* FindHostNode(CLocationNode* node);
