// The provider against the real rootless engine: the support image and its digest label,
// container image builds with their log and declared volumes, and the runtime state slots.
#include "tests/support/docker_engine_posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Values = std::map<std::string, std::string>;

// Turns the driver's output into a map. A line is split at its first equals sign, so values may
// contain more of them, and lines without one are skipped.
Values parse(const std::string& out) {
    Values values;
    std::string line;
    for (size_t start = 0; start < out.size();) {
        size_t end = out.find('\n', start);
        // A last line without a newline runs to the end of the text; start then passes the size
        // and the loop stops.
        if (end == std::string::npos) end = out.size();
        line = out.substr(start, end - start);
        size_t equals = line.find('=');
        if (equals != std::string::npos) {
            std::string key = line.substr(0, equals);
            // Repeated keys are joined: "a=1" and "a=2" give "1|2". Since C++17 the right side is
            // evaluated first, so count is 0 for a new key and no leading bar appears.
            values[key] += (values.count(key) ? "|" : "") + line.substr(equals + 1);
        }
        start = end + 1;
    }
    return values;
}

class DockerProvider : public ::testing::Test {
  protected:
    // GTEST_SKIP returns from here and the test body does not run, so a machine without a usable
    // engine or test user reports a skip and not a failure.
    void SetUp() override {
        std::string reason;
        if (!docker_engine_get(engine_, reason)) GTEST_SKIP() << reason;
        if (!test_user_get(user_, reason) || !test_home_create(user_, home_, reason))
            GTEST_SKIP() << reason;
        // The driver sits beside its own bootstrap folder, as the daemon does.
        program_ = home_.home + "/bin/docker_provider_driver";
        std::filesystem::create_directories(home_.home + "/bin");
        std::filesystem::copy_file(QH_DOCKER_DRIVER, program_);
        support_image_ = docker_unique_name("quernhaven-test/support");
        // The driver runs under the test user's identity, so what this process creates is handed
        // over to that user.
        for (const std::string& path : {home_.home + "/bin", program_})
            chown(path.c_str(), user_.uid, user_.gid);
    }
    // Runs after a skip or a failed assertion too. Tests enter a name before they create the
    // thing, so a half-finished test is still cleaned up; the result of a removal is ignored
    // because the name may not exist.
    void TearDown() override {
        for (const std::string& image : images_)
            docker_command(engine_, user_, home_, {"image", "rm", "--force", image});
        for (const std::string& name : containers_)
            docker_command(engine_, user_, home_, {"rm", "--force", name});
    }

    void write(const std::string& relative, const std::string& text) {
        std::string path = home_.home + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    }

    // Lays out a small bootstrap folder beside the driver. The programs are plain text files
    // holding their own names, which is enough because the Dockerfile copies them and runs
    // nothing.
    void make_bootstrap() {
        write("bin/container-bootstrap/Dockerfile",
              "FROM scratch\nCOPY bin/ /quernhaven-rootfs/usr/local/bin/\n"
              "COPY share/ /quernhaven-rootfs/usr/local/share/quernhaven/\n");
        write("bin/container-bootstrap/quernhaven-container-init", "#!/bin/sh\n");
        write("bin/container-bootstrap/share/readme", "share text");
        for (const char* program : {"quernhavend", "quernctl", "quernhaven-socket-bridge"})
            write(std::string("bin/container-bootstrap/bin/x86_64/") + program, program);
        std::filesystem::path root = home_.home + "/bin/container-bootstrap";
        // The recursive iterator visits what lies inside the folder but not the folder itself, so
        // that one needs its own call.
        chown(root.c_str(), user_.uid, user_.gid);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            chown(entry.path().c_str(), user_.uid, user_.gid);
    }

    // Starts a fresh driver process for each call, so whatever carries over between calls lies on
    // disk or in the engine. A non-zero exit is recorded without ending the test, and the error
    // output replaces that of the previous call.
    Values driver(const std::vector<std::string>& args,
                  const std::vector<std::string>& extra = {}) {
        std::vector<std::string> env = test_home_environment(
            user_, home_,
            {"QUERN_HAVEN_DOCKER_HOST=" + engine_.host, "QUERNHAVEN_HOME=" + home_.home + "/qh"});
        if (support_override_)
            env.push_back("QUERN_HAVEN_CONTAINER_SUPPORT_IMAGE=" + support_image_);
        env.insert(env.end(), extra.begin(), extra.end());
        // PATH is rewritten after the extra entries are added, so a PATH among them is replaced as
        // well.
        for (std::string& entry : env)
            if (entry.rfind("PATH=", 0) == 0) entry = "PATH=/usr/bin:/bin";
        std::vector<std::string> argv = {program_};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildResult result =
            child_run(argv, env, ChildIdentity{true, user_.uid, user_.gid}, 240000);
        EXPECT_EQ(0, result.status) << result.err;
        last_errors_ = result.err;
        return parse(result.out);
    }

    DockerEngine engine_;
    TestUser user_;
    TestHome home_;
    std::string program_, support_image_, last_errors_;
    // While true, the driver is told to use the test's own support image. The volume test switches
    // it off partway to let a build go through.
    bool support_override_ = true;
    std::vector<std::string> images_, containers_;
};

// Accepts 64 lowercase hexadecimal digits, the length of a SHA-256 digest, with no prefix and no
// capitals.
bool is_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

TEST_F(DockerProvider, SupportImageIsBuiltOnlyWhenItsInputsChange) {
    make_bootstrap();
    // Entered before the build, so the image is removed even if the next assertion ends the test.
    images_.push_back(support_image_);
    Values first = driver({"support"});
    ASSERT_EQ("1", first["ok"]) << first["output"];
    EXPECT_EQ("1", first["built"]);
    EXPECT_TRUE(is_digest(first["label"])) << first["label"];

    // Nothing changed between the runs, so the driver must find the existing image by its label
    // and report that it built nothing.
    Values second = driver({"support"});
    EXPECT_EQ("1", second["ok"]);
    EXPECT_EQ("0", second["built"]);
    EXPECT_EQ(first["label"], second["label"]);

    // One letter changes and the length stays the same, so a comparison of file sizes would miss
    // it; the label has to depend on the content. The write truncates the existing file, which
    // therefore keeps its owner.
    write("bin/container-bootstrap/share/readme", "share texT");
    Values third = driver({"support"});
    EXPECT_EQ("1", third["ok"]);
    EXPECT_EQ("1", third["built"]);
    EXPECT_TRUE(is_digest(third["label"]));
    EXPECT_NE(first["label"], third["label"]);
}

TEST_F(DockerProvider, BuildRecordsDeclaredVolumesAndKeepsItsLog) {
    // Adding the process id to a 12-digit number keeps the last group at 12 digits: process 4321
    // gives 100000004321. The id keeps the shape of a UUID and differs between processes running
    // at the same time.
    std::string id = "3f2b8c1e-9d4a-4e6b-8f0c-" + std::to_string(100000000000 + getpid());
    std::string context = home_.home + "/context";
    // The empty file is a means to an end: writing it creates the context folder.
    write("context/.keep", "");
    chown(context.c_str(), user_.uid, user_.gid);
    images_.push_back("quernhaven/container-" + id + ":latest");
    // An override needs --build-context, which only Buildx knows: the Buildx message, no build.
    Values refused = driver({"build", id, context, "FROM " + engine_.image + "\n"});
    EXPECT_EQ("0", refused["build"]);
    EXPECT_NE(std::string::npos, last_errors_.find("needs the Buildx plugin")) << last_errors_;
    support_override_ = false;
    Values built = driver({"build", id, context, "FROM " + engine_.image + "\nVOLUME /data\n"});
    ASSERT_EQ("1", built["build"]) << last_errors_;
    EXPECT_EQ("ok", built["volumes"]) << last_errors_;
    EXPECT_EQ("/data 1", built["data"]);

    // The same id is built again, now with a failing step. The driver must report failure and
    // still leave the log, whose text has to show the step that failed.
    Values failed = driver({"build", id, context, "FROM " + engine_.image + "\nRUN exit 3\n"});
    EXPECT_EQ("0", failed["build"]);
    std::ifstream log(failed["folder"] + "/build.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(std::string::npos, text.find("exit 3")) << text;
}

TEST_F(DockerProvider, HelpersComeOnlyFromRealAppFolders) {
    // Two layouts count as sources: a helpers folder directly in the app folder, and one inside
    // the resources of an app bundle.
    std::string tool = "qh/apps/notes/helpers/linux-x86_64/tool";
    write(tool, "tool bytes");
    write("qh/apps/viewer/Viewer.app/Contents/Resources/helpers/linux-x86_64/view", "view");
    // A link among the apps leads outside them: nothing behind it is read.
    write("outside/helpers/linux-x86_64/secret", "secret");
    ASSERT_EQ(0,
              symlink((home_.home + "/outside").c_str(), (home_.home + "/qh/apps/link").c_str()));
    write("qh/apps/plain-file", "not a folder");
    std::filesystem::path root = home_.home;
    // lchown changes a link itself, where chown would follow it. The iterator does not descend
    // through folder links by default, so the walk stays inside the home.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        lchown(entry.path().c_str(), user_.uid, user_.gid);
    std::string helpers = home_.home + "/Helpers";
    EXPECT_EQ("1", driver({"helpers", helpers})["helpers"]);
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(helpers))
        if (entry.is_regular_file())
            found.push_back(std::filesystem::relative(entry.path(), helpers).string());
    // Folder iteration has no fixed order. Sorting puts the notes entry before the viewer entry,
    // which the index checks below rely on.
    std::sort(found.begin(), found.end());
    // Exactly two files means that neither the file behind the link nor the plain file among the
    // apps added anything.
    ASSERT_EQ(2u, found.size());
    // The first and last parts of the path are fixed here; what lies between them is left open.
    EXPECT_EQ(0u, found[0].rfind("notes/", 0)) << found[0];
    EXPECT_EQ("/tool", found[0].substr(found[0].size() - 5));
    EXPECT_EQ(0u, found[1].rfind("viewer/", 0)) << found[1];
    struct stat info {};
    ASSERT_EQ(0, stat((helpers + "/" + found[0]).c_str(), &info));
    // The source was written by a stream, which sets no execute bits, so this mode must be set by
    // the copy and not carried over.
    EXPECT_EQ(0755u, info.st_mode & 07777);
}

TEST_F(DockerProvider, RuntimeStateOfRunningStoppedAndRemovedContainers) {
    std::string name = docker_unique_name("qh-state");
    containers_.push_back(name);
    ASSERT_EQ(0, docker_command(engine_, user_, home_,
                                {"create", "--name", name, engine_.image, "sleep", "60"})
                     .status);
    // A container that was created but not yet started already counts as stopped, not absent.
    EXPECT_EQ("stopped", driver({"state", name})["state"]);
    ASSERT_EQ(0, docker_command(engine_, user_, home_, {"start", name}).status);
    Values running = driver({"state", name});
    EXPECT_EQ("running", running["state"]);
    EXPECT_EQ("running", running["slot"]);
    Values resolved = driver({"resolve", name});
    // Resolving a name must give the full 64-character id, not the 12-character short form.
    EXPECT_EQ(64u, resolved["id"].size());
    EXPECT_EQ("running", resolved["state"]);
    EXPECT_EQ(engine_.image, resolved["image"]);
    ASSERT_EQ(0, docker_command(engine_, user_, home_, {"rm", "--force", name}).status);
    EXPECT_EQ("absent", driver({"state", name})["state"]);
    // Absence is an ordinary answer: the driver still exits with 0, which the helper checks, but
    // resolution adds an error text.
    Values gone = driver({"resolve", name});
    EXPECT_EQ("absent", gone["state"]);
    EXPECT_NE("", gone["error"]);
}

TEST_F(DockerProvider, ResolutionStopsAtItsLimitAgainstASleepingClient) {
    std::string bin = home_.home + "/wrapper";
    // exec replaces the shell by sleep, so ending that one process ends the client and leaves no
    // sleeping child behind.
    write("wrapper/docker", "#!/bin/sh\nexec sleep 30\n");
    // Mode 0755 lets the test user run the script although this process owns it.
    chmod((bin + "/docker").c_str(), 0755);
    std::vector<std::string> env = test_home_environment(user_, home_, {});
    for (std::string& entry : env)
        if (entry.rfind("PATH=", 0) == 0) entry = "PATH=" + bin + ":/usr/bin:/bin";
    // Started directly because the helper would overwrite PATH and hide the fake client. The
    // driver must exit with 0, so it has to give up on the client itself before the limit given
    // here ends it.
    ChildResult result = child_run({program_, "resolve", "anything"}, env,
                                   ChildIdentity{true, user_.uid, user_.gid}, 20000);
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ("Container inspection failed.", parse(result.out)["error"]);
}

} // namespace
