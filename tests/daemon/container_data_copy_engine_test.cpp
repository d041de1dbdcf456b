// The data-copy container against the real rootless engine: a volume's contents go into a tar
// in the transfer folder and come out of it into a fresh volume, files and folders intact.
#include "containers/container_create_arguments.h"
#include "containers/container_record.h"
#include "tests/support/docker_engine_posix.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Passed to the provider callbacks as their untyped context. It owns nothing; the pointers refer
// to members of the fixture, which has to outlive each call.
struct EngineRun {
    DockerEngine* engine;
    TestUser* user;
    TestHome* home;
};

// Runs one engine command as the test user. The argument list ends at a null pointer and out may
// be null. Normal output comes first, error output behind it, and only exit status 0 counts as
// success.
bool engine_run(void* context, const char* const* arguments, ByteBuffer* out) {
    EngineRun& run = *static_cast<EngineRun*>(context);
    std::vector<std::string> args;
    for (size_t i = 0; arguments[i]; i++)
        args.push_back(arguments[i]);
    DockerResult result = docker_command(*run.engine, *run.user, *run.home, args, 120000);
    if (out) bytebuf_append_str(*out, (result.out + result.err).c_str());
    return result.status == 0;
}

// Returns a duplicate, because the joined string is gone at the end of the statement.
char* engine_join(void*, const char* folder, const char* name) {
    return container_text_dup((std::string(folder) + "/" + name).c_str());
}

// Refuses relative paths, and through lstat also a symbolic link that points to a folder.
bool engine_is_directory(void*, const char* path) {
    struct stat st;
    return path[0] == '/' && lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The engine runs as the test user, so the transfer folder must be that user's.
bool engine_make_directory(void* context, const char* path) {
    EngineRun& run = *static_cast<EngineRun*>(context);
    std::error_code ignored;
    fs::create_directories(path, ignored);
    // The result of the creation is ignored because this check decides: a folder that already
    // exists is fine. Missing parents are created too, but only the last folder changes owner and
    // mode.
    return fs::is_directory(path) && chown(path, run.user->uid, run.user->gid) == 0 &&
           chmod(path, 0700) == 0;
}

// An identifier of this test process, so that parallel runs never share a volume.
std::string test_id(int n) {
    // Gives the 8-4-4-4-12 form of a UUID, 36 characters and a NUL. For n = 1 and process 4660 it
    // ends in "-8001-000000001234". A value of n above 0xfff would need a fourth digit and break
    // the form.
    char id[40];
    std::snprintf(id, sizeof id, "0123abcd-4567-49ef-8%03x-%012x", n,
                  static_cast<unsigned>(getpid()));
    return id;
}

class DataCopyEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        // A missing engine skips the test, but once there is one, a missing user or home is a
        // failure.
        if (!docker_engine_get(engine, reason)) GTEST_SKIP() << reason;
        ASSERT_TRUE(test_user_get(user, reason)) << reason;
        ASSERT_TRUE(test_home_create(user, home, reason)) << reason;
        // The data-copy image; the engine's small base image stands in for it.
        if (docker({"image", "inspect", "alpine:3.22"}).status != 0)
            ASSERT_EQ(docker({"tag", engine.image, "alpine:3.22"}).status, 0);
        run = {&engine, &user, &home};
        // Zeroing first leaves every callback not assigned below null instead of undefined.
        std::memset(&provider, 0, sizeof provider);
        provider.context = &run;
        provider.remove_verb = "rm";
        provider.data_copy_without_network = 1;
        provider.provider_run = engine_run;
        provider.provider_path_join = engine_join;
        provider.provider_is_directory = engine_is_directory;
        provider.provider_make_directory = engine_make_directory;
        // Source and target stand for two containers and data for one volume entry they share. A
        // volume's name is made from both identifiers, so the same entry gives two separate
        // volumes.
        source = test_id(1);
        target = test_id(2);
        data = test_id(3);
        ASSERT_TRUE(container_volume_name(source.c_str(), data.c_str(), source_volume));
        ASSERT_TRUE(container_volume_name(target.c_str(), data.c_str(), target_volume));
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp. Empty names then mean that there is
        // no volume to remove.
        if (!source_volume.empty()) docker({"volume", "rm", "-f", source_volume, target_volume});
    }
    DockerResult docker(const std::vector<std::string>& args) {
        return docker_command(engine, user, home, args, 120000);
    }
    // Runs a shell script in a throwaway container with the volume at /data. The engine creates a
    // named volume on first use, so no separate step is needed.
    DockerResult in_volume(const std::string& volume, const std::string& script) {
        return docker({"run", "--rm", "--network", "none", "--mount",
                       "type=volume,source=" + volume + ",target=/data", engine.image, "/bin/sh",
                       "-c", script});
    }
    DockerEngine engine;
    TestUser user;
    TestHome home;
    EngineRun run{};
    RuntimeProvider provider;
    std::string source, target, data, source_volume, target_volume;
};

TEST_F(DataCopyEngine, ExportThenImportKeepsFilesAndFolders) {
    // Mode 0751 differs from the usual folder default of 755, so it can only reappear in the
    // target if the archive carried it.
    ASSERT_EQ(in_volume(source_volume, "echo kept > /data/f && mkdir /data/d && echo x > "
                                       "/data/d/g && chmod 0751 /data/d")
                  .status,
              0);
    std::string folder = home.root + "/container";
    // The space in the folder name checks that the path reaches the engine as one argument.
    std::string transfer = folder + "/Volume Archives";
    // The last argument picks the direction: false writes the volume into the archive, true fills
    // the volume from it.
    ASSERT_TRUE(container_data_tar(provider, source.c_str(), folder.c_str(), data.c_str(),
                                   transfer.c_str(), false));
    EXPECT_TRUE(fs::is_regular_file(transfer + "/" + data + ".tar"));
    // Uses the same data identifier as the export, since the archive is named after it, but the
    // target's volume.
    ASSERT_TRUE(container_data_tar(provider, target.c_str(), folder.c_str(), data.c_str(),
                                   transfer.c_str(), true));
    DockerResult read = in_volume(target_volume, "cat /data/f /data/d/g && stat -c %a /data/d");
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "kept\nx\n751\n");
    // A missing archive fails the import instead of leaving an empty volume unnoticed.
    fs::remove(transfer + "/" + data + ".tar");
    EXPECT_FALSE(container_data_tar(provider, target.c_str(), folder.c_str(), data.c_str(),
                                    transfer.c_str(), true));
}

} // namespace
