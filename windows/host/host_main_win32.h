// The host's command line: one executable with several jobs, chosen by its options.
#pragma once

#include <windows.h>

inline constexpr DWORD HOST_FULL_PATH_UNITS = 32768;
inline constexpr const char* HOST_UNSUPPORTED_OPTION = "Unsupported Quern Haven option.\n";

// `args` are the arguments after the program name; the result is the process exit code.
int host_main(int count, wchar_t** args);
// The system's splitter on the process command line, then host_main; 1 when splitting fails.
int host_entry();
