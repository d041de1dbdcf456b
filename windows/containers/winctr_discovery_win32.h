// Runtime discovery of the Windows host: one pass over the user's WSL distributions and the
// containers of both runtimes (adopting renamed containers and restoring ones that an earlier
// host version made), the environment directory of message 34, and the `--wsl-list` command.
#pragma once

#include "common/byte_buffer.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/containers/winctr_registry_wire.h"

// One runtime's part of a pass (kind 1 or 2).
void ctrhost_container_discovery(ContainerHostContext* context, int kind);
// The workspace of a container record, made when missing; its fields follow the record.
// The caller holds the workspace lock.
WorkspaceRecord* ctrhost_workspace_for_record(ContainerHostContext* context, int kind,
                                              const RegistryRecordEntry& record);
// Moves an old container-names file into the migration folder under the UUID and suffix.
void ctrhost_names_migrate(const char* file, const char* uuid, const char* suffix);
// The `--wsl-list` command; its exit code.
int ctrhost_list_command();
// The "QHED" answer to message 34 (a discovery request is noted first).
bool ctrhost_environment_directory(ContainerHostContext* context, ByteBuffer& out);
