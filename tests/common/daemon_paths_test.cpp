/*
 * Checks by table how a path's parent folder, the registry file belonging to a data path and the
 * common name of a machine are worked out. Each function writes into a caller's buffer and reports
 * by its result whether it succeeded or, for machines, knew the name.
 */
#include "common/daemon_paths.h"

#include <gtest/gtest.h>
#include <string>

// A path without a slash has no parent and fails. A trailing slash ends an empty last part, so
// "/a/" gives "/a", and "/" is its own parent.
TEST(DaemonPaths, Dirname) {
    const struct {
        const char* path;
        bool ok;
        const char* out;
    } cases[] = {
        {"/x", true, "/"},        {"x", false, ""},   {"", false, ""},     {nullptr, false, ""},
        {"/a/b/c", true, "/a/b"}, {"a/b", true, "a"}, {"/a/", true, "/a"}, {"/", true, "/"},
    };
    for (const auto& c : cases) {
        char buffer[PATH_TEXT_SIZE] = "";
        EXPECT_EQ(path_dirname(c.path, buffer, sizeof buffer), c.ok)
            << (c.path ? c.path : "(absent)");
        // On failure the content of the buffer is left open.
        if (c.ok) {
            EXPECT_STREQ(buffer, c.out);
        }
    }
    // "/abc" needs five bytes; the function must fail, not cut.
    char small[3];
    EXPECT_FALSE(path_dirname("/abc/d", small, sizeof small));
}

// The last part of the path is replaced by the registry name, so a path already naming it stays
// unchanged.
TEST(DaemonPaths, RegistryFile) {
    const struct {
        const char* path;
        const char* out;
    } cases[] = {
        {"/srv/data", "/srv/registry.qrwa"}, {"/srv/registry.qrwa", "/srv/registry.qrwa"},
        {"data", "registry.qrwa"},           {"/data", "/registry.qrwa"},
        {"registry.qrwa", "registry.qrwa"},  {"a/b/", "a/b/registry.qrwa"},
    };
    for (const auto& c : cases) {
        char buffer[PATH_TEXT_SIZE] = "";
        EXPECT_TRUE(path_registry_file(c.path, buffer, sizeof buffer)) << c.path;
        EXPECT_STREQ(buffer, c.out) << c.path;
    }
#ifdef _WIN32
    // Either separator can be the last one, and it is kept as written.
    const struct {
        const char* path;
        const char* out;
    } windows_cases[] = {
        {"C:\\srv\\registry.qrwa", "C:\\srv\\registry.qrwa"},
        {"C:\\srv\\data", "C:\\srv\\registry.qrwa"},
        {"C:/srv\\registry.qrwa", "C:/srv\\registry.qrwa"},
        {"C:\\srv/data", "C:\\srv/registry.qrwa"},
    };
    for (const auto& c : windows_cases) {
        char buffer[PATH_TEXT_SIZE] = "";
        EXPECT_TRUE(path_registry_file(c.path, buffer, sizeof buffer)) << c.path;
        EXPECT_STREQ(buffer, c.out) << c.path;
    }
#endif
    // "/srv/registry.qrwa" has 18 characters and needs 19 bytes; the shorter path below fills all
    // 17.
    char small[17];
    EXPECT_FALSE(path_registry_file("/srv/data", small, sizeof small));
    EXPECT_TRUE(path_registry_file("/s/data", small, sizeof small)); // "/s/registry.qrwa" fits
    EXPECT_STREQ(small, "/s/registry.qrwa");
}

// An unknown name is copied unchanged, but the result is false.
TEST(DaemonPaths, MachineArchNames) {
    const struct {
        const char* machine;
        bool known;
        const char* out;
    } cases[] = {
        {"x86_64", true, "x86_64"}, {"amd64", true, "x86_64"},   {"aarch64", true, "aarch64"},
        {"arm64", true, "aarch64"}, {"armv7l", false, "armv7l"}, {"", false, ""},
    };
    for (const auto& c : cases) {
        char buffer[MACHINE_ARCH_SIZE];
        EXPECT_EQ(sys_machine_arch_name(c.machine, buffer, sizeof buffer), c.known) << c.machine;
        EXPECT_STREQ(buffer, c.out);
    }
}
