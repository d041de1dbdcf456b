// The containers' endpoint-names file "quernhaven-containers" in the "endpoints.d" folder
// beside the allowlist: the running apps of every container, rewritten after every snapshot.
#pragma once

#include <string>

struct ValueNode;

// The text of the file for a snapshot's workspaces (the user-given names from the layout
// record). Entries that break the record rules (a name holding a line feed, say) are left out.
std::string sshpub_containers_text(const ValueNode* workspaces);
// Writes the file when its content differs; problems go to standard error.
void sshpub_endpoints_publish_containers(const ValueNode* workspaces);
