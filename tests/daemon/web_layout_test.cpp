// The layout storage routes in-process, where failures of the durable write can be injected.
#include "common/home_layout.h"
#include "common/sys_calls.h"
#include "daemon/daemon_settings.h"
#include "daemon/web_layout.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

// Gives each test its own folder and points the process-wide settings at it, so the routes can be
// called directly without a daemon.
struct LayoutFixture : ::testing::Test {
    TempFolder temp;
    const std::string dir = temp.path.string();
    std::string layout;
    std::string saved_registry;
    void SetUp() override {
        saved_registry = daemon_settings().user_registry;
        // The layout file's path is the registry's path with .layout added. The registry itself is
        // not created, as these tests do not need it.
        daemon_settings().user_registry = dir + "/registry.qrwa";
        layout = dir + "/registry.qrwa.layout";
    }
    void TearDown() override {
        // Runs after a failed assertion too, so a replaced rename or a changed path cannot reach
        // the next test.
        sys_calls = sys_calls_real();
        daemon_settings().user_registry = saved_registry;
    }
    // Calls the route function directly. With save false it reads; with save true the body is the
    // record to store.
    UiResponse request(bool save, const std::string& body = "") {
        UiResponse response;
        layout_storage_request(response, save, reinterpret_cast<const uint8_t*>(body.data()),
                               body.size());
        return response;
    }
    std::string file() const {
        std::ifstream in(layout, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

std::string body_of(const UiResponse& r) {
    // The length is passed on because records contain zero bytes, at which a plain C string would
    // end.
    return std::string(r.body.c_str(), r.body.length);
}

std::string empty_record() {
    // The smallest record has 32 bytes: the 8-byte mark, then 24 zero bytes that hold revision 0
    // and four empty counts.
    return std::string("QHLAY002") + std::string(24, '\0');
}

// Stands in for the last step of a save. It sets errno as the real call would before it returns
// -1.
int fail_rename(const char*, const char*) {
    errno = EIO;
    return -1;
}

} // namespace

TEST_F(LayoutFixture, ReadSaveAndStaleSave) {
    // No file exists yet, and that is not an error: the answer is the empty record.
    UiResponse read = request(false);
    EXPECT_EQ(read.status, 200u);
    EXPECT_EQ(body_of(read), empty_record());
    UiResponse saved = request(true, empty_record());
    ASSERT_EQ(saved.status, 200u) << body_of(saved);
    // A save that carries revision 0 is stored as revision 1, and the answer is the stored record
    // byte for byte.
    EXPECT_EQ(layout_revision(saved.body.data), 1u);
    EXPECT_EQ(file(), body_of(saved));
    struct stat status {};
    ASSERT_EQ(stat(layout.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Sends revision 0 again while the file is at 1, so the save is based on an old copy and is
    // refused.
    UiResponse stale = request(true, empty_record());
    EXPECT_EQ(stale.status, 409u);
    EXPECT_EQ(body_of(stale), "Layout changed in another client. Reload it before saving.\n");
}

TEST_F(LayoutFixture, AFailedSaveKeepsTheStoredRecord) {
    ASSERT_EQ(request(true, empty_record()).status, 200u);
    std::string before = file();
    // This copy carries the current revision, so it passes the revision check and the failing
    // rename is what stops it.
    std::string next = before;
    sys_calls.rename = fail_rename;
    UiResponse failed = request(true, next);
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(body_of(failed), "Could not save layout storage.\n");
    sys_calls = sys_calls_real();
    EXPECT_EQ(file(), before);
    // A failed save also has to remove its temporary file.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
}

TEST_F(LayoutFixture, StorageFailures) {
    // A folder where the lock file belongs makes the open fail for any user, root included.
    std::filesystem::create_directory(layout + ".lock");
    UiResponse locked = request(false);
    EXPECT_EQ(locked.status, 500u);
    EXPECT_EQ(body_of(locked), "Could not lock layout storage.\n");
    std::filesystem::remove(layout + ".lock");

    // 31 bytes is one less than the fixed part of a record.
    UiResponse bad = request(true, empty_record().substr(0, 31));
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(body_of(bad), "Invalid layout document or size.\n");

    // The mark is right but the record ends after 15 bytes. A save must fail as well, so that it
    // does not overwrite data it could not read.
    std::ofstream(layout, std::ios::binary) << "QHLAY002 broken";
    for (bool save : {false, true}) {
        UiResponse r = request(save, empty_record());
        EXPECT_EQ(r.status, 500u);
        EXPECT_EQ(body_of(r), "Could not read layout storage.\n");
    }

    // The registry path has 4091 characters and still fits Linux's limit of 4096, but the 7
    // characters of .layout take it to 4098.
    daemon_settings().user_registry = "/" + std::string(4090, 'x');
    UiResponse too_long = request(false);
    EXPECT_EQ(too_long.status, 500u);
    EXPECT_EQ(body_of(too_long), "Layout path is too long.\n");
}

TEST_F(LayoutFixture, TheStampFollowsTheRecordFile) {
    uint64_t none = layout_stamp();
    ASSERT_EQ(request(true, empty_record()).status, 200u);
    uint64_t first = layout_stamp();
    EXPECT_NE(first, none);
    // Saves what was just read, so only the revision differs from the file. The stamp has to
    // change even then.
    ASSERT_EQ(request(true, body_of(request(false))).status, 200u);
    EXPECT_NE(layout_stamp(), first);
}
