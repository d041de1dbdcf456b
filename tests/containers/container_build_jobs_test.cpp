// Build jobs against the in-memory two-provider host: replacement, rollback and the state
// document before and after.
#include "builds_fake_host.h"
#include "containers/container_build_jobs.h"

#include <gtest/gtest.h>

namespace {

using namespace builds_fake;

// The id is 36 characters long and names the record, its state document and its configuration. The
// standard container name is the same fixed prefix plus this id, and a finished or rolled-back job
// must leave its container under that name.
const char* const kId = "0123abcd-4567-49ef-8123-456789abcdef";
const std::string kStandard = std::string("quernhaven-container-") + kId;

// The two globals steer the fake builder from inside a test. SetUp resets them, so a test that
// changes them does not affect the next one.
bool g_build_ok = true;
std::string g_build_log;

// Writes the chosen log into the build folder through the provider, then reports the chosen
// outcome. The output buffer is left untouched, so log text that turns up in lastError must have
// been read back from build.log.
bool fake_image_build(const RuntimeProvider& provider, const BuildDescription& build, const char*,
                      ByteBuffer& output) {
    std::string log = std::string(build.container_folder) + "/build.log";
    provider.provider_write_file(provider.context, log.c_str(),
                                 reinterpret_cast<const uint8_t*>(g_build_log.data()),
                                 g_build_log.size());
    return g_build_ok;
}

const ContainerImageBuilder kBuilder = {fake_image_build, nullptr};

// Gives a test one record on the "docker" runtime with a running container whose id is "old". A
// test tells replacement from rollback by whether that id is still there afterwards.
class BuildJobs : public ::testing::Test {
  protected:
    void SetUp() override {
        g_build_ok = true;
        g_build_log = "step 1\n";
        // The builder is registered without naming a host, so it outlives the fixture's own
        // members. TearDown has to clear it again.
        container_image_builder_set(&kBuilder);
        t = table(host);
        add_container(host, kId, "docker", "FROM busybox\n");
        host.runtimes["docker"].containers[kStandard] = {"old", "img", true};
    }
    void TearDown() override {
        // Jobs are joined before the builder and the records go, because a job that is still
        // running uses both and the host itself dies with the fixture.
        join_jobs(host);
        container_image_builder_set(nullptr);
        free_records(host);
    }
    std::string state_text(const char* member) {
        ValuePtr state(fake_state_load(&host, kId));
        ValueText text(value_object_get_string(state.get(), member));
        return text ? text.get() : "<none>";
    }
    std::string phase() {
        ValuePtr state(fake_state_load(&host, kId));
        ValueText text(
            value_object_get_string(value_object_get(state.get(), "buildProgress"), "phase"));
        return text ? text.get() : "<none>";
    }
    void rebuild() {
        ByteBuffer error;
        // A failed ASSERT leaves this helper but not the test that called it, so the checks after
        // rebuild() still run, and without the join.
        ASSERT_TRUE(container_rebuild_request(t, host.records[0], &error)) << error.c_str();
        join_jobs(host);
    }
    Host host;
    ContainerHost t;
};

TEST_F(BuildJobs, RebuildReplacesTheRunningContainer) {
    rebuild();
    Runtime& runtime = host.runtimes["docker"];
    // One container in total means that neither a renamed old container nor a replacement under a
    // temporary name was left behind.
    ASSERT_EQ(runtime.containers.size(), 1u);
    const FakeContainer& now = runtime.containers[kStandard];
    EXPECT_NE(now.id, "old");
    EXPECT_TRUE(now.running);
    EXPECT_EQ(state_text("transientState"), "<none>");
    EXPECT_EQ(state_text("lastError"), "");
    EXPECT_EQ(phase(), "<none>");
    EXPECT_NE(value_object_get(host.configuration[kId].get(), "realized"), nullptr);
}

TEST_F(BuildJobs, FailedBuildKeepsTheOldContainerAndCapsTheLog) {
    g_build_ok = false;
    // 20 << 20 is 20,971,520 bytes of "x", far more than may be kept. The closing "END" shows
    // which end of the log survives.
    g_build_log = std::string(20 << 20, 'x') + "END";
    rebuild();
    const FakeContainer& now = host.runtimes["docker"].containers[kStandard];
    EXPECT_EQ(now.id, "old");
    EXPECT_TRUE(now.running);
    EXPECT_EQ(phase(), "failed");
    std::string error = state_text("lastError");
    const std::string head = "The image build failed. The existing container was retained. See "
                             "the container runtime log.\n";
    EXPECT_EQ(error.compare(0, head.size(), head), 0);
    // The fixed message is followed by the last 65,536 bytes of the log, here 65,533 times "x" and
    // then "END". The cap applies to the log part and does not count the message.
    EXPECT_EQ(error.size(), head.size() + 65536);
    EXPECT_EQ(error.substr(error.size() - 3), "END");
}

TEST_F(BuildJobs, TheTransientStateGoesLastSoNoReaderSeesAHalfEndedJob) {
    // A client that sees no transientState must already see the outcome.
    for (bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds);
        g_build_ok = succeeds;
        // SetUp and the previous round may have written state too, so the list is emptied to make
        // its last entry belong to this job.
        host.state_writes.clear();
        rebuild();
        ASSERT_FALSE(host.state_writes.empty());
        EXPECT_EQ(host.state_writes.back(), "transientState");
        EXPECT_EQ(phase(), succeeds ? "<none>" : "failed");
    }
}

// Makes one runtime verb fail per round and expects the same end in each: the old container alone,
// under its standard name and running, with a message that tells which step failed. In the "start"
// round the old container must end up running although a start has just failed.
TEST_F(BuildJobs, RollbackTable) {
    const std::pair<const char*, const char*> failures[] = {
        {"create", "Could not create the replacement container. The existing container was "
                   "retained."},
        {"stop", "Could not stop the existing container for replacement."},
        {"start", "The replacement container could not start. The previous container was "
                  "retained."},
        {"rename", "Could not rename the existing container for replacement."},
    };
    for (const auto& [verb, message] : failures) {
        SCOPED_TRACE(verb);
        Runtime& runtime = host.runtimes["docker"];
        // The containers are put back by hand so that a round does not depend on how well the
        // previous one rolled back. Assigning fail_at replaces the whole table, which also drops
        // the verb of the round before.
        runtime.containers.clear();
        runtime.containers[kStandard] = {"old", "img", true};
        runtime.calls.clear();
        runtime.fail_at = {{verb, 1}};
        rebuild();
        ASSERT_EQ(runtime.containers.size(), 1u);
        EXPECT_EQ(runtime.containers[kStandard].id, "old");
        EXPECT_TRUE(runtime.containers[kStandard].running);
        // Compares just the beginning of lastError, so further detail may follow the message.
        EXPECT_EQ(state_text("lastError").substr(0, std::strlen(message)), message);
        EXPECT_EQ(state_text("transientState"), "<none>");
    }
}

// The replacement takes over the run state of the container it replaces: a container that was
// stopped before the rebuild stays stopped after it.
TEST_F(BuildJobs, StoppedContainerIsReplacedButNotStarted) {
    host.runtimes["docker"].containers[kStandard].running = false;
    rebuild();
    const FakeContainer& now = host.runtimes["docker"].containers[kStandard];
    EXPECT_NE(now.id, "old");
    EXPECT_FALSE(now.running);
}

TEST_F(BuildJobs, OneJobPerContainerAndFailedStartsSaySo) {
    std::mutex& gate = host.operation;
    // This thread holds the mutex during both requests, so a request must return without locking
    // it; otherwise the test would hang here. The first job stays unfinished, which makes the
    // second request a duplicate.
    gate.lock(); // the first job waits for the lock
    ByteBuffer first, second;
    EXPECT_TRUE(container_rebuild_request(t, host.records[0], &first));
    EXPECT_FALSE(container_rebuild_request(t, host.records[0], &second));
    EXPECT_STREQ(second.c_str(), "The container is already rebuilding.");
    // The unlock must come before the join, or the join would wait for a job that can never get
    // the lock.
    gate.unlock();
    join_jobs(host);
    // Now the job cannot be launched at all. The request itself has to record the failure and
    // remove transientState, since no job will run to do it.
    host.async_fails = true;
    ByteBuffer third;
    EXPECT_FALSE(container_rebuild_request(t, host.records[0], &third));
    EXPECT_STREQ(third.c_str(), "Could not start the container build.");
    EXPECT_EQ(phase(), "failed");
    EXPECT_EQ(state_text("transientState"), "<none>");
}

TEST_F(BuildJobs, AJobWhoseRecordIsGoneLeavesNoState) {
    std::mutex& gate = host.operation;
    gate.lock();
    ByteBuffer error;
    ASSERT_TRUE(container_rebuild_request(t, host.records[0], &error));
    // The record goes after the request was accepted but before the job gets the lock, so the job
    // has to notice this once it runs. TearDown calls free_records again, which therefore must
    // cope with an emptied list.
    free_records(host);
    gate.unlock();
    join_jobs(host);
    EXPECT_EQ(host.state.count(kId), 0u);
}

} // namespace

namespace {

// Models a stop between renaming the old container and putting the replacement in its place: the
// standard name is free, the old container sits under a "-replaced-" name and transientState is
// still set. Recovery gives the name back and records the job as failed.
TEST_F(BuildJobs, StartUpRecoversAnInterruptedJob) {
    Runtime& runtime = host.runtimes["docker"];
    runtime.containers.clear();
    runtime.containers[kStandard + "-replaced-1700000000000"] = {"old", "img", false};
    fake_state_set(&host, kId, "transientState", value_new_data(ValueKind::String, "creating", 8));
    // The results are read right after this call with no join, so recovery must be complete when
    // it returns.
    container_build_recover(t);
    // The count is checked first because operator[] on the next line would insert an entry for an
    // absent name.
    ASSERT_EQ(runtime.containers.count(kStandard), 1u);
    EXPECT_EQ(runtime.containers[kStandard].id, "old");
    EXPECT_EQ(state_text("transientState"), "<none>");
    EXPECT_EQ(state_text("lastError"), "The container build failed.");
    EXPECT_EQ(phase(), "failed");
}

} // namespace

namespace {

const char* const kData = "11111111-2222-4333-8444-555555555555";
// A volume name joins the container id and the id of the persistentData entry. The archive is the
// file that carries the data between runtimes, and it must be gone after success and after
// failure.
const std::string kVolume = std::string("quernhaven-") + kId + "-" + kData;
const std::string kArchive = std::string("/home/c/") + kId + "/Volume Archives/" + kData + ".tar";

class RuntimeChange : public BuildJobs {
  protected:
    void SetUp() override {
        BuildJobs::SetUp();
        ValueNode* data = value_new_array();
        ValueNode* entry = value_new_object();
        value_object_set(entry, "id", value_new_data(ValueKind::String, kData, 36));
        value_object_set(entry, "guestPath", value_new_data(ValueKind::String, "/data", 5));
        value_array_push(data, entry);
        value_object_set(host.configuration[kId].get(), "persistentData", data);
        host.runtimes["docker"].volumes.insert(kVolume);
    }
    // Returns whether the job was started, not whether it succeeded. The failing case below also
    // gets true here and finds its error in the state document.
    bool change() {
        ByteBuffer error;
        bool started = container_build_start(t, kId, nullptr, "other", "rebuilding", &error);
        join_jobs(host);
        return started;
    }
};

TEST_F(RuntimeChange, MovesContainerAndDataToTheNewRuntime) {
    ASSERT_TRUE(change());
    EXPECT_EQ(state_text("lastError"), "");
    EXPECT_TRUE(host.runtimes["docker"].containers.empty());
    ASSERT_EQ(host.runtimes["other"].containers.count(kStandard), 1u);
    EXPECT_TRUE(host.runtimes["other"].containers[kStandard].running);
    EXPECT_STREQ(host.records[0].provider, "other");
    EXPECT_EQ(host.runtimes["docker"].volumes.count(kVolume), 0u);
    EXPECT_EQ(host.runtimes["other"].volumes.count(kVolume), 1u);
    EXPECT_EQ(host.files.count(kArchive), 0u);
}

// The target runtime refuses the container, so the move has to be undone on both sides: the old
// container runs again, the record still names "docker", and the volume exists there and not on
// "other".
TEST_F(RuntimeChange, FailedCreateRestoresTheOldContainerAndItsData) {
    host.runtimes["other"].fail_at = {{"create", 1}};
    ASSERT_TRUE(change());
    EXPECT_EQ(state_text("lastError")
                  .rfind("The new container runtime could not create the "
                         "container. The existing container was retained.",
                         0),
              0u);
    EXPECT_TRUE(host.runtimes["docker"].containers[kStandard].running);
    EXPECT_STREQ(host.records[0].provider, "docker");
    EXPECT_EQ(host.runtimes["docker"].volumes.count(kVolume), 1u);
    EXPECT_EQ(host.runtimes["other"].volumes.count(kVolume), 0u);
    EXPECT_EQ(host.files.count(kArchive), 0u);
}

} // namespace

namespace {

TEST_F(BuildJobs, ShutdownWaitsForRunningJobs) {
    std::mutex& gate = host.operation;
    gate.lock(); // the job cannot finish until the lock is free
    ByteBuffer error;
    ASSERT_TRUE(container_rebuild_request(t, host.records[0], &error));
    EXPECT_EQ(container_build_jobs_running(), 1u);
    EXPECT_TRUE(container_build_job_live(kId));
    // The job is stuck on the mutex, so a short wait must give up and return false instead of
    // blocking. After the unlock the long limit is just an upper bound, as the wait returns when
    // the last job ends.
    EXPECT_FALSE(container_build_jobs_wait(20));
    gate.unlock();
    EXPECT_TRUE(container_build_jobs_wait(30000));
    EXPECT_FALSE(container_build_job_live(kId));
}

} // namespace

namespace {

const char* const kDeclared = "99999999-2222-4333-8444-555555555555";

// The image declares VOLUME /data: the entry is recorded in the configuration.
const char* record_declared_volume(const RuntimeProvider& provider, const char* id, const char*) {
    // The loaded document is freed on return, so the new entry reaches the host through the save
    // below. The result is null on success and otherwise the message to show.
    ValuePtr configuration(provider.provider_configuration_load(provider.context, id));
    ValueNode* data = value_new_array();
    ValueNode* entry = value_new_object();
    value_object_set(entry, "id", value_new_data(ValueKind::String, kDeclared, 36));
    value_object_set(entry, "guestPath", value_new_data(ValueKind::String, "/data", 5));
    value_object_set_bool(entry, "isDeclared", true);
    value_array_push(data, entry);
    value_object_set(configuration.get(), "persistentData", data);
    return provider.provider_configuration_save(provider.context, id, configuration.get())
               ? nullptr
               : "Could not prepare persistent image volumes.";
}

const ContainerImageBuilder kDeclaringBuilder = {fake_image_build, record_declared_volume};

// The builder's second callback saves a changed configuration while the job is under way. The job
// must add "realized" to that newer document; writing back a copy loaded earlier would lose
// persistentData.
TEST_F(BuildJobs, RecordedVolumesSurviveTheBuildAndAreMounted) {
    container_image_builder_set(&kDeclaringBuilder);
    rebuild();
    EXPECT_EQ(state_text("lastError"), "");
    const ValueNode* configuration = host.configuration[kId].get();
    EXPECT_EQ(value_count(value_object_get(configuration, "persistentData")), 1u);
    EXPECT_NE(value_object_get(configuration, "realized"), nullptr);
    const std::string volume = std::string("quernhaven-") + kId + "-" + kDeclared;
    EXPECT_EQ(host.runtimes["docker"].volumes.count(volume), 1u);
    bool mounted = false;
    // Looks for the mount option in the logged create command, since a volume that merely exists
    // could still be unused by the container.
    for (const std::string& line : host.runtimes["docker"].log)
        mounted = mounted || (line.rfind("create ", 0) == 0 &&
                              line.find("type=volume,source=" + volume + ",target=/data") !=
                                  std::string::npos);
    EXPECT_TRUE(mounted);
    // The next build finds the same entry: the data keeps its volume.
    rebuild();
    // The entry keeps its id, so the second build arrives at the same volume name and no second
    // volume appears.
    EXPECT_EQ(host.runtimes["docker"].volumes.size(), 1u);
}

} // namespace
