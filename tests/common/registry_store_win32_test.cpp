// The Windows host's registry store: an existing folder is required, and a file that cannot
// be read stops a writer with its reason instead of being moved aside.
#include "common/registry_store.h"
#include "tests/common/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>

namespace fs = std::filesystem;

TEST(RegistryStoreWin32, WriterNeedsAnExistingFolder) {
    TempFolder dir;
    RegistryModel m;
    std::string error;
    EXPECT_FALSE(registry_load(m, dir.file("missing/registry.qrwa").c_str(), true, error));
    EXPECT_EQ(error, "Registry directory must already exist and must not be a reparse point.");
    EXPECT_FALSE(fs::exists(dir.path / "missing"));
    // A reader of a missing folder just sees an empty registry.
    EXPECT_TRUE(registry_load(m, dir.file("missing/registry.qrwa").c_str(), false, error)) << error;
}

TEST(RegistryStoreWin32, CorruptFileStaysWhereItIs) {
    TempFolder dir;
    std::string path = dir.file("registry.qrwa");
    std::ofstream(path, std::ios::binary) << "not a registry";
    RegistryModel m;
    std::string error;
    EXPECT_FALSE(registry_load(m, path.c_str(), true, error));
    EXPECT_EQ(error, "Registry could not be loaded: Registry binary has an unsupported header.");
    EXPECT_EQ(m.lock_fd, -1);
    EXPECT_FALSE(registry_load(m, path.c_str(), false, error));
    EXPECT_EQ(error, "Registry binary has an unsupported header.");
    EXPECT_EQ(fs::file_size(path), 14u);
    // The slot was freed: another registry can be written.
    std::string other = dir.file("other");
    fs::create_directories(other);
    EXPECT_TRUE(registry_load(m, (other + "/registry.qrwa").c_str(), true, error)) << error;
}

TEST(RegistryStoreWin32, CommitReplacesTheFileAndLeavesNoTemporary) {
    TempFolder dir;
    std::string path = dir.file("registry.qrwa");
    std::string error;
    for (const char* id : {"first", "second"}) {
        RegistryModel m;
        ASSERT_TRUE(registry_load(m, path.c_str(), true, error)) << error;
        ASSERT_TRUE(registry_backend_upsert(m, id, id, "", "", false));
        ASSERT_TRUE(registry_close(m, true, error)) << error;
    }
    RegistryModel m;
    ASSERT_TRUE(registry_load(m, path.c_str(), false, error)) << error;
    EXPECT_EQ(m.backends.size(), 2u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"registry.qrwa", "registry.qrwa.lock"}));
}

// A move that cannot replace the target fails the commit with the Windows error code and
// leaves neither a temporary file nor a changed target behind.
TEST(RegistryStoreWin32, FailedMoveLeavesNoTemporary) {
    TempFolder dir;
    std::string path = dir.file("registry.qrwa");
    fs::create_directories(path + "/kept"); // a folder where the file should be
    RegistryModel m;
    std::string error;
    ASSERT_TRUE(registry_load(m, path.c_str(), true, error)) << error; // a folder reads empty
    ASSERT_TRUE(registry_backend_upsert(m, "a", "a", "", "", false));
    EXPECT_FALSE(registry_close(m, true, error));
    EXPECT_EQ(error.rfind("Could not commit registry (Windows error ", 0), 0u) << error;
    EXPECT_EQ(error.back(), '.');
    EXPECT_TRUE(fs::is_directory(path + "/kept"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"registry.qrwa", "registry.qrwa.lock"}));
}
