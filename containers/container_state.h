// The container's state document as the engine uses it: members stored only when they
// change, the build marker that one start at a time may claim, and the test for it.
#pragma once

#include "containers/container_host.h"
#include "containers/container_record.h"

struct ValueNode;

// Stores the value (taken) as the member unless `state`'s member already encodes to the same
// bytes; `state` is the document as loaded, or null to load it now.
void container_state_set_if_changed(const ContainerHost& host, const ContainerRecord& record,
                                    const ValueNode* state, const char* member, ValueNode* value);
// transientState is a non-empty text.
bool container_state_is_transient(const ValueNode* state);
bool container_is_transient(const ContainerHost& host, const ContainerRecord& record);
// Sets transientState to the text unless a build holds it already; tested and set in one step,
// so of two concurrent starts exactly one gets true.
bool container_state_claim_transient(const ContainerHost& host, const char* id, const char* text);
// A text member of a new value, or null when memory ran out.
ValueNode* container_state_text(const char* text);
