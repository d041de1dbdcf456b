// quernctl's container verbs, run as the test user against an API server that answers the
// registered-container check and message 35 from a table of recorded replies.
#include "tests/ctl/answer_server_posix.h"
#include "tests/ctl/quernctl_run_posix.h"
#include "tests/ctl/recorded_container_exchanges.h"

#include <gtest/gtest.h>

namespace {

// Answer 108 with one record of the given flags (bit 0: Quern Haven owns the runtime), or none.
std::vector<uint8_t> registered(bool present, uint32_t flags) {
    TestMessage answer;
    // The count is 1 or 0 to match whether a record follows. With present false the answer is
    // still well formed, so quernctl must report an unknown container and not a bad reply.
    answer.u16(108).u32(0).ref("").u32(present ? 1 : 0).u32(64);
    if (present) {
        // The flags open the record. The sequences pass 1 for a container Quern Haven runs and 0
        // for an attached one, whose verbs must be refused.
        answer.u32(flags).u32(0).u32(0).u32(0).u64(0);
        answer.ref(recorded_container_id).ref("Web").ref("docker").ref("web").ref("");
    }
    return answer.finish();
}

// The first request in every sequence below, whichever verb is run, so one constant serves them
// all.
const std::vector<uint8_t> check_request = TestMessage().u16(33).ref("").finish();

// SetUp points quernctl at socket_path through its environment but starts no server. A test that
// expects requests must start an AnswerServer there before it runs the program.
class ContainerVerbs : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        if (!test_user_get(user, reason)) GTEST_SKIP() << reason;
        ASSERT_TRUE(test_home_create(user, home, reason)) << reason;
        socket_path = home.runtime + "/api.sock";
        env = test_home_environment(user, home, {"QUERNHAVEND_API_SOCKET=" + socket_path});
    }
    TestUser user;
    TestHome home;
    std::string socket_path;
    std::vector<std::string> env;
};

TEST_F(ContainerVerbs, RecordedExchangesPrintTheContainer) {
    for (const RecordedExchange& exchange : recorded_container_exchanges()) {
        SCOPED_TRACE(exchange.label);
        // A socket file left by the round before would make the next bind to this path fail. The
        // result is ignored because the first round has no file to remove.
        std::remove(socket_path.c_str());
        AnswerServer server;
        ASSERT_TRUE(server.start(socket_path, user, exchange.answer));
        ChildResult result = quernctl_run(user, exchange.arguments, env);
        EXPECT_EQ(result.out, exchange.out);
        EXPECT_EQ(result.err, exchange.err);
        EXPECT_EQ(result.status, exchange.status);
        // Without a frame there is nothing to compare, so this ends the whole test and not just
        // the round. The output checks come before it so that their failures are reported as well.
        ASSERT_TRUE(server.got_frame);
        // Both sides are turned into hex so that a mismatch prints as readable text.
        EXPECT_EQ(hex(server.received), hex(exchange.request));
    }
}

// One run of quernctl against a scripted server. The reply at each place in answers belongs to the
// request at the same place in requests, so the two lists have the same length in each row.
struct Sequence {
    const char* label;
    std::vector<std::string> arguments;
    std::vector<std::vector<uint8_t>> answers;
    std::vector<std::vector<uint8_t>> requests; // what must have been sent, in order
    std::string out, err;
    int status;
};

std::vector<Sequence> sequences() {
    const std::string id = recorded_container_id;
    // The container is registered under the lower-case identifier. The check must match it in
    // either case, while the rebuild request must carry the identifier just as it was typed.
    const std::string upper = "0F8E2A4C-AAAA-BBBB-CCCC-DDDDEEEEFFFF";
    // With --wait this snapshot means the work is still going on, so quernctl has to ask again.
    const std::string building =
        container_snapshot("starting", "{\"phase\":\"building\",\"detail\":\"Step 1 of 5\"}");
    // The build is over, so this ends the wait. Its detail and log are printed, and the exit
    // status is 1 although the reply itself carries no error.
    const std::string failed = container_snapshot(
        "stopped", "{\"phase\":\"failed\",\"detail\":\"Step 3 of 5\",\"log\":\"RUN exit 2\"}");
    const std::string running = container_snapshot("running");
    // Not a settled state, yet stop --wait must end on it. Its row has no third answer, so asking
    // again would also break the expected count of requests.
    const std::string stopping = container_snapshot("stopping");
    // The operation numbers in the rows are 9 for start, 10 for stop, 12 for delete, 19 for
    // rebuild and 0 for the list that --wait repeats. In the first row the check finds flags 1, so
    // 9 is sent; its reply is still building, so 0 follows; that reply says failed, so the wait
    // ends with status 1. Rows whose verb is refused hold the check alone, which proves that no
    // operation was sent.
    return {
        {"start --wait of a container whose build fails",
         {"container", "start", "--container", id, "--wait"},
         {registered(true, 1), container_reply(nullptr, "", building.c_str()),
          container_reply(nullptr, "", failed.c_str())},
         {check_request, container_request(9, id), container_request(0, id)},
         "name: Web\nstate: stopped\nbuild: failed\ndetail: Step 3 of 5\nlog: RUN exit 2\n",
         "The container operation failed.\n",
         1},
        {"start --wait until the container runs",
         {"container", "start", "--wait", "--container", id},
         {registered(true, 1), container_reply(nullptr, "", building.c_str()),
          container_reply(nullptr, "", running.c_str())},
         {check_request, container_request(9, id), container_request(0, id)},
         "name: Web\nstate: running\n",
         "",
         0},
        {"stop --wait does not wait while stopping",
         {"container", "stop", "--container", id, "--wait"},
         {registered(true, 1), container_reply(nullptr, "", stopping.c_str())},
         {check_request, container_request(10, id)},
         "name: Web\nstate: stopping\n",
         "",
         0},
        {"start --wait whose later list fails",
         {"container", "start", "--container", id, "--wait"},
         {registered(true, 1), container_reply(nullptr, "", building.c_str()),
          container_reply("The container engine stopped.", "", "")},
         {check_request, container_request(9, id), container_request(0, id)},
         "",
         "The container engine stopped.\n",
         1},
        {"start without --wait prints nothing",
         {"container", "start", "--container", id},
         {registered(true, 1), container_reply(nullptr, "", running.c_str())},
         {check_request, container_request(9, id)},
         "",
         "",
         0},
        {"rebuild with the identifier in upper case",
         {"container", "rebuild", "--container", upper},
         {registered(true, 1), container_reply(nullptr, "", "")},
         {check_request, container_request(19, upper)},
         "",
         "",
         0},
        {"delete with --delete-data is sent",
         {"container", "delete", "--delete-data", "--container", id},
         {registered(true, 1), container_reply(nullptr, "", "")},
         {check_request, container_request(12, id)},
         "",
         "",
         0},
        {"delete without --delete-data",
         {"container", "delete", "--container", id},
         {registered(true, 1)},
         {check_request},
         "",
         "Deleting a container also deletes its volumes and saved settings, and its Dockerfile "
         "if that is in Quern Haven's own folder. Pass --delete-data to delete it.\n",
         1},
        {"start of an attached container",
         {"container", "start", "--container", id},
         {registered(true, 0)},
         {check_request},
         "",
         "This container is run outside Quern Haven. Use its container runtime instead.\n",
         1},
        {"stop of a container that is not registered",
         {"container", "stop", "--container", id},
         {registered(false, 0)},
         {check_request},
         "",
         "No container is registered with that identifier.\n",
         1},
        {"a failed operation prints the engine's message",
         {"container", "stop", "--container", id},
         {registered(true, 1), container_reply("The container is not running.", "", "")},
         {check_request, container_request(10, id)},
         "",
         "The container is not running.\n",
         1},
        {"a reply that is not a container reply",
         {"container", "stop", "--container", id},
         {registered(true, 1), TestMessage().u16(100).u32(0).ref("").ref("").finish()},
         {check_request, container_request(10, id)},
         "",
         "quernhavend returned an invalid container response.\n",
         1},
    };
}

TEST_F(ContainerVerbs, VerbsCheckTheRegistrationSendAndWait) {
    for (const Sequence& sequence : sequences()) {
        SCOPED_TRACE(sequence.label);
        std::remove(socket_path.c_str());
        // Declared outside the block so that the frames outlive the server that recorded them.
        std::vector<std::vector<uint8_t>> requests;
        {
            // The block destroys the server before the frames are compared and before the next
            // round uses the same path.
            AnswerServer server;
            ASSERT_TRUE(server.start_sequence(socket_path, user, sequence.answers));
            ChildResult result = quernctl_run(user, sequence.arguments, env);
            EXPECT_EQ(result.out, sequence.out);
            EXPECT_EQ(result.err, sequence.err);
            EXPECT_EQ(result.status, sequence.status);
            // Copied after quernctl has exited, when it can send nothing more.
            requests = server.requests;
        }
        // An exact count catches a request too many, such as another list after the wait should
        // have ended. It must stop the test here, because the loop below uses the same index in
        // both lists.
        ASSERT_EQ(requests.size(), sequence.requests.size());
        for (size_t i = 0; i < requests.size(); i++)
            EXPECT_EQ(hex(requests[i]), hex(sequence.requests[i])) << "request " << i;
    }
}

TEST_F(ContainerVerbs, ArgumentErrorsSendNothing) {
    // --wait is refused for delete and support-image, and --delete-data for start. An option that
    // lacks its value, as in "stop --container", is reported as unknown, while leaving --container
    // out altogether gives the message about a missing identifier.
    const struct {
        std::vector<std::string> arguments;
        const char* err;
    } cases[] = {
        {{"delete", "--container", recorded_container_id, "--wait"}, "Unknown argument: --wait\n"},
        {{"start", "--delete-data", "--container", recorded_container_id},
         "Unknown argument: --delete-data\n"},
        {{"stop", "--container"}, "Unknown argument: --container\n"},
        {{"describe", "--wait"}, "Missing container identifier.\n"},
        {{"support-image"},
         "Usage: quernctl container support-image --provider "
         "docker|apple.container|wsl.container\n"},
        {{"support-image", "--provider", "docker", "--wait"}, "Unknown argument: --wait\n"},
    };
    // No server listens: a request sent would fail with a connect message instead.
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"container"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ChildResult result = quernctl_run(user, arguments, env);
        // The exact text is what proves that nothing was sent, since the exit status would be 1
        // for a failed connection too.
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.status, 1);
    }
}

} // namespace
