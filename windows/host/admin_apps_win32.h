// The elevated side of administrator app operations: built-in apps in the administrator scope
// and the uninstall of administrator command apps.
#pragma once

#include "common/byte_buffer.h"
#include "windows/host/host_state.h"
#include "windows/host/http_request.h"

inline constexpr const char* ADMIN_MSG_NOT_INSTALLED = "This administrator app is not installed.";
inline constexpr const char* ADMIN_MSG_UNSUPPORTED =
    "This operation is not supported for administrator apps.";

// Form fields "serviceID" and "operation"; the reply is a control answer.
void admin_app_operation(ByteBuffer& reply, HostState& admin, const HttpRequest& request);
