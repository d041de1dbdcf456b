/*
 * Swaps the session check and the elevation start for wrappers that fail on demand and otherwise
 * call the real functions.
 */
#include "windows/host/api_seams_win32.h"

#include "windows/host/admin_approval_win32.h"
#include "windows/host/api_handlers_win32.h"

#include <windows.h>

namespace {

// Asks only for the needed size, which includes the terminator, so a variable set to nothing still
// counts.
bool set(const wchar_t* name) {
    return GetEnvironmentVariableW(name, nullptr, 0) > 0;
}

bool session_seam(void* pipe) {
    return !set(L"QH_TEST_OTHER_SESSION") && pipe_client_session_read(pipe);
}

DWORD elevation_seam(const std::wstring& parameters, HANDLE* process) {
    if (!set(L"QH_TEST_ELEVATION_CANCELLED")) return admin_elevation_start(parameters, process);
    *process = nullptr;
    return ERROR_CANCELLED;
}

} // namespace

void api_test_seams_install() {
    pipe_client_session_check = session_seam;
    admin_elevation = elevation_seam;
}
