// The host program. The test flavour is the same program with the seams that stand in for
// what Wine lacks compiled in; the release program has no switch that reaches them.
#include "windows/host/host_main_win32.h"

#ifdef QH_TEST_FLAVOUR
#include "windows/host/api_seams_win32.h"
#include "windows/host/test_task_engine_win32.h"
#endif

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
#ifdef QH_TEST_FLAVOUR
    task_session_ops = &test_task_engine_ops;
    api_test_seams_install();
#endif
    return host_entry();
}
