// The container snapshot of the Windows host: rebuilt by every discovery pass and every
// finished container operation, stored when its encoding changed, and published to QuernSSH as
// the containers' endpoint-names file.
#pragma once

struct ContainerHostContext;

// The file name of the containers' endpoint names.
constexpr const char* ctrhost_endpoints_file = "quernhaven-containers";

void ctrhost_snapshot_rebuild(ContainerHostContext* context);
// Writes %LOCALAPPDATA%\QuernSSH\endpoints.d\<name> when its bytes differ; the writer that a
// context uses until the host gives its own.
bool ctrhost_endpoints_write_default(const char* file_name, const char* text);
