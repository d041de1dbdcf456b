// The update server fixture as the Windows tests see it: its folder through Z:, what it serves
// and logs, and the tar relay's port for tar.exe.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <windows.h>

namespace update_fixture {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "Z:\..." of the fixture folder, or empty when the test runs without it.
inline std::string folder() {
    const char* linux_path = std::getenv("QH_UPDATE_FIXTURE");
    if (!linux_path || !*linux_path) return "";
    std::string out = std::string("Z:") + linux_path;
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

inline std::string file(const std::string& name) {
    return folder() + "\\" + name;
}

// The file the server gives for a path below /quern-haven.
inline std::string served(const std::string& name) {
    return file("www\\quern-haven\\" + name);
}

inline bool ready() {
    std::string port = read_file(file("relay.port"));
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r'))
        port.pop_back();
    if (port.empty()) return false;
    SetEnvironmentVariableA("QH_STANDIN_RELAY", port.c_str());
    return true;
}

} // namespace update_fixture

#define UPDATE_FIXTURE_REQUIRED()                                                                  \
    if (update_fixture::folder().empty() || !update_fixture::ready())                              \
    GTEST_SKIP() << "runs only under the update server fixture (QH_UPDATE_FIXTURE)"
