// The real quernctl, run as the test user, against a Unix-socket server that checks the frame
// it receives and answers a recorded frame.
#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "tests/ctl/answer_server_posix.h"
#include "tests/ctl/quernctl_run_posix.h"
#include "tests/ctl/recorded_exchanges.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs quernctl as a child process against a scripted socket server and checks its output, its
// exit status and the request bytes it sent. The fixture makes a home and a socket path; a test
// starts the server on that path before it spawns the client, passes the path in the environment,
// and reads the server's record once the client has ended. Container tests script answers for
// several requests in a row, while others start no server and expect the client to fail by itself.
// A pseudo-terminal helper covers the text that appears only when standard error is a terminal.
class CtlExchange : public ::testing::Test {
  protected:
    // A missing test user skips the test, but a home that can't be made fails it; googletest runs
    // no test body in either case. Only the path is chosen here, and no socket exists until a test
    // starts a server.
    void SetUp() override {
        std::string reason;
        if (!test_user_get(user, reason)) GTEST_SKIP() << reason;
        ASSERT_TRUE(test_home_create(user, home, reason)) << reason;
        socket_path = home.runtime + "/api.sock";
    }
    // Reads socket_path at the time of the call. Tests of the default socket location call
    // test_home_environment directly, without this entry.
    std::vector<std::string> env_with_socket() {
        return test_home_environment(user, home, {"QUERNHAVEND_API_SOCKET=" + socket_path});
    }
    // An ASSERT in here returns from this helper only, so after a fatal failure the calling loop
    // still goes on to the next exchange.
    void check(const RecordedExchange& exchange) {
        SCOPED_TRACE(exchange.label);
        // Every exchange uses the same path, and a Unix socket can't be bound to a name that
        // exists, so any leftover is removed first.
        std::remove(socket_path.c_str());
        {
            AnswerServer server;
            ASSERT_TRUE(server.start(socket_path, user, exchange.answer)) << std::strerror(errno);
            ChildResult result = quernctl_run(user, exchange.arguments, env_with_socket());
            EXPECT_EQ(result.out, exchange.out);
            EXPECT_EQ(result.err, exchange.err);
            EXPECT_EQ(result.status, exchange.status);
            // Without a frame there is nothing to compare, so this stops before the request check.
            // Output and status are checked earlier and are still reported.
            ASSERT_TRUE(server.got_frame);
            EXPECT_EQ(hex(server.received), hex(exchange.request));
        }
    }
    TestUser user;
    TestHome home;
    std::string socket_path;
};

// The common exchanges are also replayed by the Windows test; the Linux ones run only here.
TEST_F(CtlExchange, RecordedExchangesPrintTheAnswer) {
    for (const RecordedExchange& exchange : recorded_exchanges_common())
        check(exchange);
    for (const RecordedExchange& exchange : recorded_exchanges_linux())
        check(exchange);
}

// No server is started and no socket path is given, so the error must name the default path in the
// runtime folder. The missing file gives "No such file", not a refused connection.
TEST_F(CtlExchange, NoDaemonGivesTheConnectFailureAndStatus1) {
    ChildResult result = quernctl_run(user, {"backend", "list"}, test_home_environment(user, home));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Failed to connect to quernhavend API socket " + home.runtime +
                              "/quernhavend-api: No such file or directory\n");
    EXPECT_EQ(result.status, 1);
}

// The server listens on the full path while the client gets the tilde as plain text in its
// environment, so the two meet only if quernctl expands it itself.
TEST_F(CtlExchange, TildeSocketPathIsUnderHome) {
    socket_path = home.home + "/api.sock";
    AnswerServer server;
    TestMessage answer;
    // The fields are type 100, status 0, the text for standard output and an empty message. "data"
    // has no line end, and the check below expects quernctl to add none.
    answer.u16(100).u32(0).ref("data").ref("");
    ASSERT_TRUE(server.start(socket_path, user, answer.finish()));
    ChildResult result =
        quernctl_run(user, {"resource", "get", "--key", "k"},
                     test_home_environment(user, home, {"QUERNHAVEND_API_SOCKET=~/api.sock"}));
    EXPECT_EQ(result.out, "data");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(server.received, TestMessage().u16(28).ref("k").finish());
}

TEST_F(CtlExchange, ResourceSetSendsStandardInputUnchanged) {
    // The length is explicit because of the zero byte: 6 bytes up to the line feed, 1 zero, 6
    // letters and 1 last byte make 14. Built from the literal alone, the string would stop after
    // 6.
    std::string data("line\r\n\0binary\xff", 14);
    AnswerServer server;
    TestMessage answer;
    answer.u16(100).u32(0).ref("").ref("");
    ASSERT_TRUE(server.start(socket_path, user, answer.finish()));
    ChildResult result =
        quernctl_run(user, {"resource", "set", "--key", "layout"}, env_with_socket(), data);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(server.received, TestMessage().u16(29).ref("layout").ref(data).finish());
}

// From "secret\r\nmore\n" only "secret" may be sent: both the CR and the LF are dropped, and the
// second line stays out of the request.
TEST_F(CtlExchange, SudoPasswordLineIsCutAtTheLineEnd) {
    AnswerServer server;
    TestMessage answer;
    answer.u16(100).u32(0).ref("").ref("");
    ASSERT_TRUE(server.start(socket_path, user, answer.finish()));
    ChildResult result = quernctl_run(user,
                                      {"bundled-app", "install", "--backend", "org.example.app",
                                       "--stage-root", "/stage", "--sudo-password-stdin"},
                                      env_with_socket(), "secret\r\nmore\n");
    EXPECT_EQ(result.status, 0) << result.err;
    // "user" is on no command line above; quernctl fills in that field when no option sets it.
    EXPECT_EQ(server.received, TestMessage()
                                   .u16(27)
                                   .ref("install")
                                   .ref("org.example.app")
                                   .ref("user")
                                   .ref("/stage")
                                   .ref("secret")
                                   .finish());
}

// Nothing listens at the socket path, so a connection attempt would give the connect error.
// Getting the password error instead shows that the input is read first.
TEST_F(CtlExchange, MissingPasswordLineFailsBeforeSending) {
    ChildResult result =
        quernctl_run(user, {"bundled-app", "uninstall", "--backend", "b", "--sudo-password-stdin"},
                     env_with_socket());
    EXPECT_EQ(result.err, "Failed to read sudo password from stdin.\n");
    EXPECT_EQ(result.status, 1);
}

// Type 100 takes two bytes, which leaves two where the status needs four.
TEST_F(CtlExchange, ShortAnswerFrameIsInvalid) {
    AnswerServer server;
    ASSERT_TRUE(server.start(socket_path, user, {100, 0, 0, 0}));
    ChildResult result =
        quernctl_run(user, {"backend", "remove", "--backend", "b"}, env_with_socket());
    EXPECT_EQ(result.err, "quernhavend API response frame is invalid.\n");
    EXPECT_EQ(result.status, 1);
}

// Makes a list answer with one container. Flag value 1 marks it as run by Quern Haven and 0 as run
// outside, which decides whether the upsert tests below are accepted.
std::vector<uint8_t> container_list(uint32_t flags) {
    TestMessage answer;
    answer.u16(108).u32(0).ref("").u32(1).u32(64);
    answer.u32(flags).u32(0).u32(0).u32(0).u64(0);
    // The identifier is in upper case while container_id is in lower case, so the tests with flag
    // 1 pass only if quernctl ignores case when it looks for the container.
    answer.ref("0F8E2A4C-AAAA-BBBB-CCCC-DDDDEEEEFFFF").ref("").ref("").ref("").ref("");
    return answer.finish();
}

// The message is the second text here, after the empty output. In container_reply it comes first,
// so the two builders can't stand in for each other.
std::vector<uint8_t> command_answer(uint32_t status, const std::string& message) {
    return TestMessage().u16(100).u32(status).ref("").ref(message).finish();
}

std::vector<uint8_t> container_reply(uint32_t status, const std::string& message) {
    return TestMessage().u16(109).u32(status).ref(message).ref("").ref("").finish();
}

const char* const container_id = "0f8e2a4c-aaaa-bbbb-cccc-ddddeeeeffff";

// The row has flag 0 and the command line doesn't ask for ownership, so --cpus is refused after
// the lookup.
TEST_F(CtlExchange, RuntimeFieldsNeedARuntimeThatQuernHavenOwns) {
    AnswerServer server;
    ASSERT_TRUE(server.start(socket_path, user, container_list(0)));
    ChildResult result =
        quernctl_run(user, {"container", "upsert", "--container", container_id, "--cpus", "2"},
                     env_with_socket());
    EXPECT_EQ(result.err, "Build context, CPU, memory, mount, port, and environment options are "
                          "only for a container that Quern Haven runs. Use "
                          "--quernhaven-owns-runtime true to have Quern Haven build and run "
                          "it.\n");
    EXPECT_EQ(result.status, 1);
    // Only the check went out: a list of every container.
    EXPECT_EQ(server.requests,
              std::vector<std::vector<uint8_t>>{TestMessage().u16(33).ref("").finish()});
}

// The three answers match the three steps: look up the container, register it, configure it. The
// last one fails after the registration succeeded, so the error must say which half took effect.
TEST_F(CtlExchange, OwnedContainerIsRegisteredThenConfigured) {
    AnswerServer server;
    ASSERT_TRUE(server.start_sequence(socket_path, user,
                                      {container_list(1), command_answer(0, ""),
                                       container_reply(1, "The engine is not running.")}));
    ChildResult result =
        quernctl_run(user,
                     {"container", "upsert", "--container", container_id, "--memory-mb", "512",
                      "--publish", "8080:80", "--env", "A=b"},
                     env_with_socket());
    EXPECT_EQ(result.err, "The container was registered, but its mounts, ports, and environment "
                          "were not changed: The engine is not running.\n");
    EXPECT_EQ(result.status, 1);
    ASSERT_EQ(server.requests.size(), 3u);
    // The type is the first field, low byte first, so byte 0 identifies a request whose type is
    // below 256.
    EXPECT_EQ(server.requests[1][0], 31);
    ApiContainerRequest configure;
    std::string error;
    ASSERT_TRUE(api_container_request_decode(server.requests[2].data(), server.requests[2].size(),
                                             configure, error))
        << error;
    EXPECT_EQ(configure.operation, 30); // configure
    EXPECT_EQ(configure.container_id, container_id);
    // The arguments field carries an encoded value tree of its own, so it needs a second decoding
    // after the request's.
    ValuePtr arguments(qrwv_decode(reinterpret_cast<const uint8_t*>(configure.arguments.data()),
                                   configure.arguments.size()));
    ASSERT_TRUE(arguments);
    EXPECT_EQ(value_object_get(arguments.get(), "mounts"), nullptr); // only the lists given
    ValueNode* ports = value_object_get(arguments.get(), "publishedPorts");
    ASSERT_EQ(value_count(ports), 1u);
    // "8080:80" is split at the colon, with the host port first.
    EXPECT_EQ(value_object_get_u32(value_array_at(ports, 0), "hostPort"), 8080u);
    EXPECT_EQ(value_object_get_u32(value_array_at(ports, 0), "containerPort"), 80u);
    ValueNode* environment = value_object_get(arguments.get(), "environment");
    ASSERT_EQ(value_count(environment), 1u);
    ValueText name(value_object_get_string(value_array_at(environment, 0), "name"));
    ValueText value(value_object_get_string(value_array_at(environment, 0), "value"));
    EXPECT_STREQ(name.get(), "A");
    EXPECT_STREQ(value.get(), "b");
}

// --clear-mounts changes a list and no registered field, so the registration request (31) seen in
// the test above must be left out: the lookup (33) is followed directly by the configure request
// (35).
TEST_F(CtlExchange, OnlyListOptionsSendOnlyTheConfigureRequest) {
    AnswerServer server;
    ASSERT_TRUE(
        server.start_sequence(socket_path, user, {container_list(1), container_reply(0, "")}));
    ChildResult result =
        quernctl_run(user, {"container", "upsert", "--container", container_id, "--clear-mounts"},
                     env_with_socket());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(server.requests.size(), 2u);
    EXPECT_EQ(server.requests[0][0], 33);
    EXPECT_EQ(server.requests[1][0], 35);
}

// Runs quernctl with standard error on a terminal; gives what the terminal showed.
std::string run_on_terminal(const TestUser& user, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& env) {
    // O_NOCTTY keeps the new terminal from becoming the test process's controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave can be opened only after the grant and unlock steps. Failures return a marker
    // text, which then shows up in the caller's failed comparison.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "<no pty>";
    std::string slave_name = ptsname(master);
    int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return "<no pty>";
    std::vector<std::string> argv = {build_program("/ctl/quernctl")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_t child = child_spawn_onto(0, 1, slave, argv, env, test_user_identity(user));
    // The child has its own copy as standard error. Closing this one leaves no slave open here
    // once the child has ended.
    close(slave);
    if (child < 0) {
        close(master);
        return "<no fork>";
    }
    // The child is waited for before anything is read, so its whole output must fit in the
    // terminal's buffer, as the few lines expected here do.
    int status = 0;
    waitpid(child, &status, 0);
    std::string text;
    char chunk[4096];
    // Without O_NONBLOCK a read of the drained terminal could wait forever. Now it returns an
    // error, which ends the loop like an end of file.
    int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    ssize_t n;
    while ((n = read(master, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(master);
    return text;
}

TEST_F(CtlExchange, DeprecationNotesGoOnlyToATerminal) {
    std::vector<std::string> env = test_home_environment(user, home);
    // The line end is left out because it differs: CR LF from the terminal, a plain LF through the
    // pipe.
    std::string failure = "Failed to connect to quernhavend API socket " + home.runtime +
                          "/quernhavend-api: No such file or directory";
    // The terminal turns line feeds into CR LF.
    EXPECT_EQ(run_on_terminal(user, {"app", "list", "--icons"}, env),
              "note: 'quernctl app' is deprecated; use 'quernctl endpoint list'.\r\n"
              "warning: --icons is deprecated and has no effect; app list already includes "
              "icon_path.\r\n" +
                  failure + "\r\n");
    // The replacement command prints no note even on a terminal.
    EXPECT_EQ(run_on_terminal(user, {"endpoint", "list"}, env), failure + "\r\n");
    // The same deprecated arguments through a pipe must leave only the failure, so scripts that
    // read standard error see no notes.
    ChildResult piped = quernctl_run(user, {"app", "list", "--icons"}, env);
    EXPECT_EQ(piped.err, failure + "\n");
    EXPECT_EQ(piped.status, 1);
}

} // namespace
