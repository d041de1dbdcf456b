// A staged bundled-app payload made at test time: the launch probe as the backend program (in
// both binary folders, so the libc test may pick either), a small PNG as the icon and empty
// content archives; owned by the test user so the daemon under test can read it.
#pragma once

#include "tests/support/test_user_posix.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

inline std::string payload_machine() {
    utsname name{};
    uname(&name);
    std::string machine = name.machine;
    if (machine == "amd64") return "x86_64";
    if (machine == "arm64") return "aarch64";
    return machine;
}

inline void payload_own(const std::string& root, const TestUser& user) {
    if (geteuid() != 0) return;
    lchown(root.c_str(), user.uid, user.gid);
    if (!std::filesystem::is_directory(root)) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        lchown(entry.path().c_str(), user.uid, user.gid);
}

// Stages `executable` (and, when `content` is given, its two archives) under `root`.
inline void payload_stage(const std::string& root, const std::string& executable,
                          const char* content, const TestUser& user, bool archives = true) {
    namespace fs = std::filesystem;
    for (const char* folder : {"RemoteLinuxBinaries", "RemoteLinuxBinariesMusl"}) {
        fs::path dir = fs::path(root) / folder / payload_machine();
        fs::create_directories(dir);
        fs::copy_file(QH_LAUNCH_PROBE, dir / executable, fs::copy_options::overwrite_existing);
    }
    fs::create_directories(fs::path(root) / "bundles");
    if (content != nullptr && archives)
        for (const char* arch : {"arm", "x86"})
            std::ofstream(root + "/bundles/" + content + ".bundle.macos-" + arch + ".aar");
    fs::copy_file(std::string(QH_ICON_FIXTURES) + "/palette.png", root + "/app-icon.png",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(root + "/web");
    std::ofstream(root + "/web/index.html") << "<p>app</p>\n";
    std::ofstream(root + "/version") << "1.2.3\n";
    payload_own(root, user);
}
