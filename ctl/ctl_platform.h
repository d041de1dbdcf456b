// What quernctl needs from the system beyond its API transport; one file per platform.
#pragma once

#include <string>
#include <vector>

// The program's arguments as UTF-8. Windows reads the UTF-16 command line itself and fails
// when an argument does not convert strictly.
bool ctl_platform_arguments(int argc, char** argv, std::vector<std::string>& out);
// Standard input, output and error pass bytes unchanged (Windows: binary mode).
void ctl_platform_binary_stdio();
// Standard error is a terminal (Windows: a console).
bool ctl_platform_stderr_is_terminal();
// The variable's value; false when it is unset.
bool ctl_platform_getenv(const char* name, std::string& value);
// The absolute form of `path` with links resolved; false unless it names an existing folder.
bool ctl_platform_resolve_folder(const std::string& path, std::string& out);
// The absolute form of `path` with links resolved; false unless it exists.
bool ctl_platform_resolve_existing(const std::string& path, std::string& out);
// The absolute form of a file path for the opener query ("~" is the home folder); false when
// it cannot be formed.
bool ctl_platform_absolute_file(const std::string& path, std::string& out);
#ifdef _WIN32
// The string form of the process token's user SID; false with the system's last error set.
bool ctl_platform_user_sid(std::string& out);
#endif
