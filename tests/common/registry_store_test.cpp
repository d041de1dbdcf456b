// Open, save and lock behaviour that both hosts share; runs natively and under Wine.
#include "common/registry_file.h"
#include "common/registry_store.h"
#include "tests/common/registry_fixture.h"
#include "tests/common/temp_folder.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty vector, so a missing file shows up as a wrong
// size or content, not as an error. Binary mode keeps Windows from translating line ends.
static std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

static void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Opening as a writer (third argument true) takes the lock, which shows as a lock_fd of 0 or more.
// Closing with true saves even though nothing was changed, so an empty registry still gets its 168
// bytes on disk. The .lock file stays behind after the close.
TEST(RegistryStore, MissingRegistryOpensEmptyAndSaves168Bytes) {
    TempFolder dir;
    std::string path = dir.file("registry.qrwa");
    RegistryModel m;
    std::string error;
    ASSERT_TRUE(registry_load(m, path.c_str(), true, error)) << error;
    EXPECT_GE(m.lock_fd, 0);
    ASSERT_TRUE(registry_close(m, true, error)) << error;
    EXPECT_EQ(m.lock_fd, -1);
    EXPECT_EQ(read_file(path).size(), 168u);
    EXPECT_TRUE(fs::exists(path + ".lock"));
    EXPECT_TRUE(registry_path_is_file(path.c_str()));
}

TEST(RegistryStore, AnyFileNameMeansTheRegistryBesideIt) {
    TempFolder dir;
    RegistryModel m;
    std::string error;
    // The last part of the path is swapped for registry.qrwa, so the folder alone decides which
    // registry is opened.
    ASSERT_TRUE(registry_load(m, dir.file("other.db").c_str(), true, error)) << error;
    EXPECT_EQ(m.path, dir.file("registry.qrwa"));
    ASSERT_TRUE(registry_backend_upsert(m, "a", "A", "", "", false));
    ASSERT_TRUE(registry_close(m, true, error)) << error;
    EXPECT_FALSE(fs::exists(dir.file("other.db")));
    ASSERT_TRUE(registry_load(m, dir.file("registry.qrwa").c_str(), false, error)) << error;
    EXPECT_NE(registry_backend_find(&m, "a"), nullptr);
    EXPECT_FALSE(registry_load(m, "", false, error));
    EXPECT_EQ(error, "Registry path is too long.");
    // The excess length sits in the folder part, because a long file name would just be replaced.
    // An empty path is refused with the same message.
    std::string long_path = dir.file((std::string(registry_path_capacity, 'x') + "/r").c_str());
    EXPECT_FALSE(registry_load(m, long_path.c_str(), false, error));
    EXPECT_EQ(error, "Registry path is too long.");
}

// An older file opened by the start-up upgrade is rewritten in the current layout.
TEST(RegistryStore, UpgradeRewritesOlderLayouts) {
    // The first and fifth entries carry the older numbers 84 and 112, and each has one record. The
    // checks on the rewritten file look for 68 and 96 in their place.
    RegistryFixture f({{84, 1}, {80, 0}, {32, 0}, {32, 0}, {112, 1}, {48, 0}});
    fixture_backend_84(f, "b", "B", "", "b.service", "", 0);
    fixture_content_type(f, "b", "public.text", "", {}, {"txt"}, {"text/plain"}, 112);
    TempFolder dir;
    std::string path = dir.file("registry.qrwa");
    write_file(path, f.image());

    RegistryModel m;
    std::string error;
    ASSERT_TRUE(registry_load(m, path.c_str(), true, error)) << error;
    ASSERT_EQ(m.needs_upgrade, 1);
    // The flag from the load is passed on as the save argument, so a file that needs no upgrade
    // would be closed without being rewritten.
    ASSERT_TRUE(registry_close(m, m.needs_upgrade, error)) << error;

    std::vector<uint8_t> upgraded = read_file(path);
    // Stops the test before the fixed offsets below are read from a file that is too short; the
    // last of them, 24 + 20 * 4 = 104, needs 108 bytes.
    ASSERT_GE(upgraded.size(), 168u);
    EXPECT_EQ(bytebuf_load_u64(&upgraded[8]), 168u);
    EXPECT_EQ(bytebuf_load_u32(&upgraded[24]), 68u);
    EXPECT_EQ(bytebuf_load_u32(&upgraded[24 + 20 * 4]), 96u);
    ASSERT_TRUE(registry_load(m, path.c_str(), false, error)) << error;
    EXPECT_EQ(m.needs_upgrade, 0);
    EXPECT_EQ(m.backends[0].unit_name, "b.service");
    EXPECT_EQ(m.content_types[0].mime_types, StringList{"text/plain"});
}

// The two registries are in different folders and so have different lock files. The refusal
// therefore comes from a slot shared by the whole process, not from a clash over one file.
TEST(RegistryStore, OneWriterPerProcess) {
    TempFolder dir;
    std::string first = dir.file("a/registry.qrwa"), second = dir.file("b/registry.qrwa");
    fs::create_directories(dir.path / "a");
    fs::create_directories(dir.path / "b");
    RegistryModel a, b;
    std::string error;
    ASSERT_TRUE(registry_load(a, first.c_str(), true, error)) << error;
    // This thread already holds the writer, so the second request is refused at once. Waiting here
    // could not end, as the same thread would have to close the first one.
    EXPECT_FALSE(registry_load(b, second.c_str(), true, error));
    EXPECT_EQ(error, "registry writer lock is already held");
    EXPECT_EQ(b.lock_fd, -1);
    // Saving another registry while holding a writer takes that registry's lock itself.
    ASSERT_TRUE(registry_backend_upsert(b, "x", "", "", "", false));
    ASSERT_TRUE(registry_save(b, second.c_str(), error)) << error;
    // Closing without saving still frees the slot, which the writer open on the next line depends
    // on.
    ASSERT_TRUE(registry_close(a, false, error));
    ASSERT_TRUE(registry_load(b, second.c_str(), true, error)) << error;
    EXPECT_NE(registry_backend_find(&b, "x"), nullptr);
}

// A forgotten writer lets its lock and the process slot go when the model goes away.
TEST(RegistryStore, DestroyedWriterFreesTheSlot) {
    // Declared before the models and so destroyed after them: the lock is let go before the folder
    // is removed.
    TempFolder dir;
    std::string path = dir.file("registry.qrwa");
    std::string error;
    {
        RegistryModel m;
        ASSERT_TRUE(registry_load(m, path.c_str(), true, error)) << error;
    }
    RegistryModel again;
    EXPECT_TRUE(registry_load(again, path.c_str(), true, error)) << error;
}

TEST(RegistryStore, SecondWriterThreadWaitsForTheFirst) {
    TempFolder dir;
    std::string path = dir.file("registry.qrwa");
    RegistryModel first;
    std::string error;
    ASSERT_TRUE(registry_load(first, path.c_str(), true, error)) << error;
    ASSERT_TRUE(registry_backend_upsert(first, "first", "", "", "", false));

    // Atomic because the main thread reads it while the other one runs. The plain saw_first is
    // read after the join, which is enough to order the accesses.
    std::atomic<bool> opened{false};
    bool saw_first = false;
    std::thread second([&] {
        RegistryModel m;
        std::string e;
        if (!registry_load(m, path.c_str(), true, e)) return;
        opened = true;
        saw_first = registry_backend_find(&m, "first") != nullptr;
        registry_backend_upsert(m, "second", "", "", "", false);
        registry_close(m, true, e);
    });
    // Gives the second thread time to reach the lock. If it is slow to start, the check below
    // still holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(opened.load()); // still waiting for the lock
    // The first backend reaches the disk here, before the lock is released. The waiting thread
    // must load the file after getting the lock, or it would miss that backend and overwrite it
    // with its own save.
    ASSERT_TRUE(registry_close(first, true, error)) << error;
    second.join();
    EXPECT_TRUE(opened.load());
    EXPECT_TRUE(saw_first);
    RegistryModel reader;
    ASSERT_TRUE(registry_load(reader, path.c_str(), false, error)) << error;
    EXPECT_EQ(reader.backends.size(), 2u);
}

TEST(RegistryStore, OversizeSaveFailsAndKeepsTheFile) {
    TempFolder dir;
    std::string path = dir.file("registry.qrwa");
    RegistryModel m;
    std::string error;
    ASSERT_TRUE(registry_load(m, path.c_str(), true, error)) << error;
    ASSERT_TRUE(registry_backend_upsert(m, "kept", "", "", "", false));
    ASSERT_TRUE(registry_close(m, true, error)) << error;
    std::vector<uint8_t> before = read_file(path);

    ASSERT_TRUE(registry_load(m, path.c_str(), true, error)) << error;
    // An empty registry takes 168 bytes, so this resource leaves 168 - 200 = 32 bytes below the
    // limit. The kept backend and the resource's own record do not fit in that. The put succeeds
    // all the same; the limit is reported when the registry is saved.
    std::vector<uint8_t> big(static_cast<size_t>(registry_file_limit) - 200, 1);
    ASSERT_TRUE(registry_resource_put(m, "big", big.data(), big.size()));
    EXPECT_FALSE(registry_close(m, true, error));
    EXPECT_EQ(error, registry_file_limit_message);
    EXPECT_EQ(read_file(path), before);
    ASSERT_TRUE(registry_load(m, path.c_str(), true, error)) << error; // lock was released
    EXPECT_NE(registry_backend_find(&m, "kept"), nullptr);
}
