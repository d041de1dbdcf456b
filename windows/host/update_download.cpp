/*
 * Checks the host setting character by character, so a scheme, port, slash or hyphen makes it
 * unusable, and pairs an accepted one with the fixed base path.
 */
#include "windows/host/update_download.h"

bool update_host_valid(const char* host) {
    if (!host || !*host) return false;
    for (const char* p = host; *p; ++p) {
        char c = *p;
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool update_source_from(const char* setting, std::string& host, std::string& base_path) {
    host.clear();
    base_path.clear();
    if (!update_host_valid(setting)) return false;
    host = setting;
    base_path = UPDATE_BASE_PATH;
    return true;
}
