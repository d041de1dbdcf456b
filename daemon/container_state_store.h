// The state documents of all containers on Linux: one registry resource, "containers/state",
// whose members are the containers' state objects, changed only under one mutex that is held
// across the registry write, so that concurrent sets never lose each other's members.
#pragma once

#include "containers/container_host.h"

struct ValueNode;

constexpr const char* container_state_resource = "containers/state";

// Host slot 14: a copy of the container's state object; an empty object when there is none
// or it is not an object. Null only when memory ran out.
ValueNode* daemon_container_state_load(void* context, const char* id);
// Host slot 15: sets the member (value given), removes it (value null) or the whole entry
// (member null); entries left empty are dropped. Takes the value. A failed save is reported
// on standard error and the change is lost.
void daemon_container_state_set(void* context, const char* id, const char* member,
                                ValueNode* value);
// Runs `change` on the whole document (an object, never null) under the mutex and saves it
// when `change` returns true. For read-modify-writes that must test and set in one step.
// False when `change` declined or the save failed.
bool daemon_container_state_update(bool (*change)(ValueNode* document, void* argument),
                                   void* argument);

// The Linux provider's configuration documents ("containers/<id>/configuration", QRWV):
// load gives the object or null; save gives the write's success; delete ignores errors.
ValueNode* daemon_container_configuration_load(const char* id);
bool daemon_container_configuration_save(const char* id, const ValueNode* configuration);
void daemon_container_configuration_delete(void* context, const char* id);
