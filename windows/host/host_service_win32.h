// The host as a Windows service: the service entry with its status reports and the control
// handler. The service name comes from the command line.
#pragma once

#include "windows/host/host_state.h"

#include <windows.h>

inline constexpr DWORD HOST_SERVICE_WAIT_HINT_MS = 20000;
inline constexpr DWORD HOST_SERVICE_START_FAILED = ERROR_SERVICE_SPECIFIC_ERROR; // 1066

// Runs the service dispatcher for the state's service name: 0 when it returned success.
int host_service_run(HostState& state);
DWORD WINAPI host_service_control(DWORD control, DWORD event_type, void* event_data, void* context);
void WINAPI host_service_main(DWORD argc, wchar_t** argv);
