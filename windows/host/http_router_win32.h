// The router of the host's HTTP pipe: the administrator routes, the quernframe bundle, the
// container routes, the host's own control, the local API table under the host lock, and the
// web files.
#pragma once

#include "windows/host/pipe_stream.h"

inline constexpr uint64_t ADMIN_FORM_LIMIT = 2097152;
inline constexpr const char* ADMIN_FORM_INVALID = "Submit the administrator command form.";
inline constexpr const char* ADMIN_NOT_LOCAL =
    "Set up administrator commands locally on this Windows machine.";
inline constexpr const char* ADMIN_INSTALL_LOCAL =
    "Install administrator apps locally on this Windows machine.";
inline constexpr const char* ADMIN_UNINSTALL_LOCAL =
    "Uninstall administrator apps locally on this Windows machine.";
inline constexpr const char* ADMIN_NOT_INSTALLABLE =
    "This app cannot be installed with administrator privileges on Windows.";
inline constexpr const char* ADMIN_NOT_INSTALLED = "This administrator app is not installed.";
inline constexpr const char* ROUTER_NO_BODY = "The request could not be completed.";

// A PipeHandler: `context` is the HostState.
void host_http_route(PipeStream& stream, void* context);
