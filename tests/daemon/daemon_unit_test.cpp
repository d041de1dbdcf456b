// The daemon's decisions that need no running daemon: options, activation, timeouts,
// command argument lists, the worker pipe stream and the socket set-up.
#include "common/api_messages.h"
#include "common/registry_model.h"
#include "daemon/api_command_args.h"
#include "daemon/api_reactor.h"
#include "daemon/api_worker.h"
#include "daemon/child_process.h"
#include "daemon/daemon_settings.h"
#include "daemon/daemon_socket.h"
#include "tests/common/temp_folder.h"
#include "tests/daemon/daemon_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn further down, so the spawned shell gets this process's environment.
extern char** environ;

// Passed descriptors start at 3 and the position of "api" among the names is added: "other:api"
// gives 3 + 1 = 4. Without names, or with an empty list, the first descriptor is taken. The last
// argument, 100, stands for the caller's own pid, so "101" is refused, as are numbers with a sign
// or trailing characters.
TEST(DaemonActivation, PicksTheDescriptorNamedApi) {
    struct {
        const char *pid, *fds, *names;
        int fd;
    } cases[] = {
        {"100", "1", nullptr, 3},     {"100", "1", "", 3},
        {"100", "2", "other:api", 4}, {"100", "2", "other:apix", -1},
        {"100", "2", "api:api", 3},   {"100", "2", "a:b:api", -1}, // k reaches the count
        {"101", "1", nullptr, -1},    {"100x", "1", nullptr, -1},
        {"100", "0", nullptr, -1},    {"100", "1x", nullptr, -1},
        {nullptr, "1", nullptr, -1},  {"100", nullptr, nullptr, -1},
        {"+100", "1", nullptr, -1},   {"100", "3", "x:y:api", 5},
    };
    for (auto& c : cases) {
        EXPECT_EQ(daemon_activation_fd(c.pid, c.fds, c.names, 100), c.fd)
            << (c.pid ? c.pid : "-") << " " << (c.fds ? c.fds : "-") << " "
            << (c.names ? c.names : "-");
    }
}

// The variables must go even when the socket is refused, since programs started later would
// otherwise inherit them.
TEST(DaemonActivation, RemovesTheVariablesInEveryCase) {
    setenv("LISTEN_PID", "1", 1); // another process: no socket
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_FDNAMES", "api", 1);
    EXPECT_EQ(daemon_socket_from_activation(), -1);
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
}

namespace {
// The strings are taken by value, which gives the parser writable storage that lasts for the whole
// call. Settings are not reset here, so successive calls on one object build on each other.
bool parse(DaemonSettings& settings, std::vector<std::string> args) {
    std::vector<char*> argv = {const_cast<char*>("quernhavend")};
    for (std::string& arg : args)
        argv.push_back(arg.data());
    return daemon_settings_parse_options(settings, static_cast<int>(argv.size()), argv.data());
}
} // namespace

TEST(DaemonOptions, UsageErrorsAndOverrides) {
    DaemonSettings s;
    // Refused in turn: an option without its value, a value in the wrong case, an option that does
    // not fit with the database path, and a value attached to a plain switch.
    EXPECT_FALSE(parse(s, {"--database"}));
    EXPECT_FALSE(parse(s, {"--service-manager", "Internal"}));
    EXPECT_FALSE(parse(s, {"--database", "/x", "--quernservice-exec", "X"}));
    EXPECT_FALSE(parse(s, {"--stay-alive=1"}));
    ASSERT_TRUE(parse(s, {"--service-manager", "internal"}));
    EXPECT_TRUE(s.internal_manager);
    ASSERT_TRUE(parse(s, {"--service-manager", "system", "--app-base-url", "http://ignored"}));
    EXPECT_FALSE(s.internal_manager);
    // A repeated option is accepted and the last value wins, so "/b" replaces "/a".
    ASSERT_TRUE(parse(s, {"--database", "/a", "--database", "/b", "--stay-alive",
                          "--container-guest", "--public-base-url", "~/u"}));
    EXPECT_EQ(s.user_registry, "/b");
    EXPECT_TRUE(s.stay_alive);
    EXPECT_TRUE(s.container_guest);
    EXPECT_EQ(s.public_base_url, "~/u"); // no "~" expansion for the URL
    // An empty value is not a missing one: it is accepted and stored as the empty string.
    ASSERT_TRUE(parse(s, {"--system-database", ""}));
    EXPECT_EQ(s.system_registry, "");
}

TEST(DaemonOptions, EnvironmentFirstThenOptions) {
    // The value is copied at once because the setenv that follows may invalidate the pointer from
    // getenv.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", "/home/u", 1);
    setenv("QUERNHAVEN_REGISTRY", "~/r.qrwa", 1);
    setenv("QUERNHAVEND_API_SOCKET", "~/api.sock", 1);
    DaemonSettings s;
    daemon_settings_from_environment(s);
    EXPECT_EQ(s.user_registry, "/home/u/r.qrwa");
    EXPECT_EQ(s.api_socket_path, "/home/u/api.sock");
    EXPECT_EQ(s.system_registry, "/var/lib/quernhaven/registry.qrwa");
    // Options are parsed onto the settings the environment has filled, so they override them. The
    // "~" in a socket path option is expanded through HOME as well.
    ASSERT_TRUE(parse(s, {"--database", "/tmp/r.qrwa", "--api-socket-path", "~/other"}));
    EXPECT_EQ(s.user_registry, "/tmp/r.qrwa");
    EXPECT_EQ(s.api_socket_path, "/home/u/other");
    unsetenv("QUERNHAVEN_REGISTRY");
    unsetenv("QUERNHAVEND_API_SOCKET");
    setenv("HOME", saved_home.c_str(), 1);
}

TEST(DaemonOptions, DefaultSocketPath) {
    // An explicit socket path in the environment must be out of the way for the default to show.
    unsetenv("QUERNHAVEND_API_SOCKET");
    std::string saved = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
    // Root gets a fixed path even though XDG_RUNTIME_DIR is set. Other users get that folder, or
    // /run/user with their uid when the variable is missing.
    if (geteuid() == 0) {
        EXPECT_EQ(path_api_socket(), "/run/quernhavend-api");
    } else {
        EXPECT_EQ(path_api_socket(), "/run/user/77/quernhavend-api");
        unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(path_api_socket(), "/run/user/" + std::to_string(getuid()) + "/quernhavend-api");
    }
    if (!saved.empty())
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

TEST(DaemonGeneration, NeverZero) {
    // Starting from the largest value makes the next step overflow; the counter has to skip 0 and
    // land on 1.
    api_generation_set(UINT64_MAX);
    api_bump_generation();
    EXPECT_EQ(api_generation(), 1u);
    api_bump_generation();
    EXPECT_EQ(api_generation(), 2u);
    daemon_endpoints_changed();
    EXPECT_EQ(api_generation(), 3u);
    // An endpoint change does two things: it moves the generation on and raises this flag. The
    // exchange also lowers the flag again, so it does not leak into later tests.
    EXPECT_TRUE(daemon_settings().endpoints_changed.exchange(false));
}

TEST(ReactorTiming, PollTimeoutAndIdleExit) {
    // This base case meets every condition for leaving: socket activated, no clients, no worker
    // left to collect and no recent interest. The copies below change one field each, so a failure
    // points at a single condition.
    ApiTimeoutInput in;
    in.socket_activated = true;
    in.now = 1'000'000;
    in.last_interest = in.now - 60'001; // interest has run out
    EXPECT_EQ(api_reactor_poll_timeout(in), 60000);
    EXPECT_TRUE(api_reactor_idle_exit(in, 60000));
    // Being idle is not enough: with a wait of 1000 ms instead of the full 60000 the daemon stays.
    EXPECT_FALSE(api_reactor_idle_exit(in, 1000));

    ApiTimeoutInput recent = in;
    recent.last_interest = in.now - 60'000; // still within 60,000 ms
    EXPECT_EQ(api_reactor_poll_timeout(recent), 1000);
    EXPECT_FALSE(api_reactor_idle_exit(recent, 1000));

    ApiTimeoutInput stay = in;
    stay.stay_alive = true;
    EXPECT_EQ(api_reactor_poll_timeout(stay), 1000);
    EXPECT_FALSE(api_reactor_idle_exit(stay, 60000));

    ApiTimeoutInput client = in;
    client.clients = 1;
    EXPECT_EQ(api_reactor_poll_timeout(client), 1000);
    EXPECT_FALSE(api_reactor_idle_exit(client, 60000));

    ApiTimeoutInput own_socket = in;
    own_socket.socket_activated = false;
    EXPECT_EQ(api_reactor_poll_timeout(own_socket), 1000);
    EXPECT_FALSE(api_reactor_idle_exit(own_socket, 60000));

    ApiTimeoutInput pending = in;
    // A worker that still has to be collected cuts the wait to 10 ms, even in the otherwise idle
    // base case.
    pending.uncollected_worker = true;
    EXPECT_EQ(api_reactor_poll_timeout(pending), 10);
}

TEST(ReactorTiming, IdleClientRule) {
    ApiClient client;
    client.last_activity = 5000;
    // The limit is 10 seconds and must be exceeded: 15000 - 5000 is exactly 10000 and still
    // allowed, one millisecond more is not.
    EXPECT_FALSE(api_client_idle(client, 15000));
    EXPECT_TRUE(api_client_idle(client, 15001));
    // Each of the next three states alone protects a client that has been silent for far longer
    // than the limit.
    client.longpoll_waiting = true;
    EXPECT_FALSE(api_client_idle(client, 99999));
    client.longpoll_waiting = false;
    client.wants_snapshot = true;
    EXPECT_FALSE(api_client_idle(client, 99999));
    client.wants_snapshot = false;
    // The value -1 counts as pending too; it is what api_worker_start leaves in a client, as the
    // worker test below checks.
    client.worker_pending = -1;
    EXPECT_FALSE(api_client_idle(client, 99999));
    EXPECT_EQ(API_POLL_SET_SIZE, 1u + 128 + 1 + 2048);
}

// A closing client's answer: 5 s without a byte taken, or 60 s in all, ends it.
TEST(ReactorTiming, SendLimitsOfAnAnswer) {
    ApiClient client;
    client.closing = true;
    client.last_activity = 0; // the reading rule no longer applies
    client.output_began = 1000;
    client.output_progress = 1000;
    // At 6000 the last progress is exactly 5000 ms old, which is still allowed; at 6001 the limit
    // is passed.
    EXPECT_FALSE(api_client_idle(client, 6000));
    EXPECT_TRUE(api_client_idle(client, 6001));
    // Recent progress now rules out the 5 s limit, so the total decides: 61000 - 1000 is exactly
    // 60000 and allowed, 61001 is over. The 10 s reading limit would have ended the client at
    // 61000 already, which shows that it does not apply while closing.
    client.output_progress = 60000;
    EXPECT_FALSE(api_client_idle(client, 61000));
    EXPECT_TRUE(api_client_idle(client, 61001));
}

namespace {
using Args = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// Encodes one request and returns a copy of the bytes, so that the helpers below can damage it
// without touching the encoder's buffer.
template <typename Request, typename Encode> Bytes encoded(Encode encode, const Request& request) {
    ByteBuffer b;
    EXPECT_TRUE(encode(b, request));
    return Bytes(b.data, b.data + b.length);
}
// The message is taken by value, so the original stays intact and calls can be nested to patch
// several fields. The caller must keep at + 4 within the message; nothing checks it.
Bytes with_u32(Bytes m, size_t at, uint32_t value) {
    bytebuf_store_u32(m.data() + at, value);
    return m;
}
uint32_t u32_of(const Bytes& m, size_t at) {
    return bytebuf_load_u32(m.data() + at);
}
Bytes cut(Bytes m, size_t n) {
    m.resize(n);
    return m;
}
// Puts the program name in front, as the accepted requests produce it. Even a command without
// words is therefore not empty and cannot be confused with the empty list for a refusal.
Args command(std::initializer_list<const char*> words) {
    Args args = {"quernctl"};
    args.insert(args.end(), words.begin(), words.end());
    return args;
}
} // namespace

// Every registry command request and the argument list it becomes; an empty list marks a
// request that is refused ("Invalid command request.\n").
TEST(CommandArgs, RegistryRequestsBecomeCommandLines) {
    // The four numbers are kind, scheme, a reserved field that must be 0, and port. Scheme 2
    // becomes "--scheme https", and port 0 produces no option.
    ApiEndpointUpsertRequest https{1, 2, 0, 0, "b", "f", "", "", "", "", "", ""};
    // All texts are filled in to show which are dropped: kind 1 passes on the host and port but
    // leaves out the socket path "/s". Scheme 1 adds no option.
    ApiEndpointUpsertRequest tcp{1, 1, 0, 8080, "b", "f", "N", "/p", "h", "/s", "/i", "/x"};
    // The counterpart with kind 2: the socket path is passed on and the host "h" is left out.
    ApiEndpointUpsertRequest unix_socket{2, 0, 0, 0, "b", "f", "", "", "h", "/s", "", ""};
    // The three lists are conforms-to, extensions and MIME types. Their items are joined with
    // commas, "x" and "y" giving "x,y", and an empty list yields no option.
    ApiContentTypeAddRequest type{"b", "t", "T", {"x", "y"}, {}, {"a/b"}};
    // The base for the damaged list cases. The conforms-to list has its table offset at byte 26
    // and its item count at byte 30; the table itself holds one offset and length pair per item.
    Bytes one_item =
        encoded(api_content_type_add_encode, ApiContentTypeAddRequest{"", "t", "T", {"x"}, {}, {}});
    // Two refs of 8 bytes start at bytes 2 and 10, so the fixed part ends at 18. Cutting the
    // message to 17 bytes leaves it one short, and writing 200 at byte 10 points the path outside
    // the message.
    Bytes log_add = encoded(api_log_add_encode, ApiLogRequest{"b", "/l"});
    struct Case {
        // Starts with the request number and is printed when a case fails.
        const char* what;
        // Either straight from the encoder or patched afterwards, for the malformed requests that
        // the encoder would not produce.
        Bytes message;
        // Numbers need care here. Capability bit 1 is "view" and bit 2 is "edit"; 0 stands for
        // both, and 5 gives just "view" because the unknown bit 4 is ignored. A rank of -1 is
        // written as the unsigned 4294967295, while rank 0 is left out.
        Args args;
    } cases[] = {
        {"10 service file",
         encoded(api_backend_upsert_encode,
                 ApiBackendUpsertRequest{5, "org.b", "B", "/s.quernservice"}),
         command({"backend", "upsert", "--backend", "org.b", "--name", "B", "--service-file",
                  "/s.quernservice", "--quernhaven-owns", "true"})},
        {"10 systemd unit",
         encoded(api_backend_upsert_encode, ApiBackendUpsertRequest{2, "org.b", "", "b.service"}),
         command({"backend", "upsert", "--backend", "org.b", "--systemd-unit", "b.service"})},
        {"10 Windows task",
         encoded(api_backend_upsert_encode, ApiBackendUpsertRequest{8, "b", "", ""}),
         {}},
        {"11", encoded(api_backend_remove_encode, ApiIdRequest{"b"}),
         command({"backend", "remove", "--backend", "b"})},
        {"11 NUL in the id",
         encoded(api_backend_remove_encode, ApiIdRequest{std::string("b\0x", 3)}),
         {}},
        {"12 is a list, not a command", encoded(api_backend_list_encode, ApiFilterRequest{""}), {}},
        {"13 https", encoded(api_endpoint_upsert_encode, https),
         command({"app", "upsert", "--backend", "b", "--frontend-id", "f", "--scheme", "https"})},
        {"13 tcp", encoded(api_endpoint_upsert_encode, tcp),
         command({"app", "upsert", "--backend", "b", "--name", "N", "--frontend-id", "f", "--path",
                  "/p", "--icon-path", "/i", "--host", "h", "--port", "8080",
                  "--external-socket-path", "/x"})},
        {"13 unix socket", encoded(api_endpoint_upsert_encode, unix_socket),
         command({"app", "upsert", "--backend", "b", "--frontend-id", "f", "--socket-path", "/s"})},
        {"13 kind 3",
         encoded(api_endpoint_upsert_encode, ApiEndpointUpsertRequest{3, 0, 0, 0}),
         {}},
        {"13 scheme 3",
         encoded(api_endpoint_upsert_encode, ApiEndpointUpsertRequest{1, 3, 0, 0}),
         {}},
        {"13 reserved",
         encoded(api_endpoint_upsert_encode, ApiEndpointUpsertRequest{1, 1, 1, 0}),
         {}},
        {"14", encoded(api_endpoint_remove_encode, ApiEndpointRemoveRequest{443, "b", "f", ""}),
         command({"app", "remove", "--backend", "b", "--frontend-id", "f", "--port", "443"})},
        {"16", log_add, command({"log", "add", "--backend", "b", "--path", "/l"})},
        {"16 too short", cut(log_add, 17), {}},
        {"16 ref outside", with_u32(log_add, 10, 200), {}},
        {"17", encoded(api_log_remove_encode, ApiLogRequest{"b", "/l"}),
         command({"log", "remove", "--backend", "b", "--path", "/l"})},
        {"19", encoded(api_content_type_add_encode, type),
         command({"content-type", "add", "--backend", "b", "--content-type", "t", "--name", "T",
                  "--conforms-to", "x,y", "--mime-types", "a/b"})},
        {"19 empty items kept for the executor",
         encoded(api_content_type_add_encode,
                 ApiContentTypeAddRequest{"b", "t", "", {}, {"png", "", "jpg"}, {}}),
         command({"content-type", "add", "--backend", "b", "--content-type", "t", "--extensions",
                  "png,,jpg"})},
        {"19 count 0 whatever the offset", with_u32(with_u32(one_item, 26 + 4, 0), 26, 9999),
         command({"content-type", "add", "--content-type", "t", "--name", "T"})},
        // With an empty backend ref {0, 0} the message's first 8 bytes read as a ref to "".
        {"19 list table at offset 0",
         with_u32(with_u32(with_u32(one_item, 2, 0), 6, 0), 26, 0),
         {}},
        {"19 table partly outside", with_u32(one_item, 26 + 4, 3), {}},
        {"19 item outside",
         with_u32(one_item, static_cast<size_t>(u32_of(one_item, 26)), 1000),
         {}},
        {"20", encoded(api_content_type_remove_encode, ApiContentTypeRequest{"b", "t"}),
         command({"content-type", "remove", "--backend", "b", "--content-type", "t"})},
        {"22 capabilities 0",
         encoded(api_opener_upsert_encode, ApiOpenerUpsertRequest{0, 0, "b", "", "", ""}),
         command({"opener", "upsert", "--backend", "b", "--capabilities", "view,edit"})},
        {"22 capabilities 5",
         encoded(api_opener_upsert_encode, ApiOpenerUpsertRequest{0, 5, "b", "", "", ""}),
         command({"opener", "upsert", "--backend", "b", "--capabilities", "view"})},
        {"22 capabilities 2",
         encoded(api_opener_upsert_encode, ApiOpenerUpsertRequest{0, 2, "b", "f", "t", "?x"}),
         command({"opener", "upsert", "--backend", "b", "--frontend-id", "f", "--content-type", "t",
                  "--url-template", "?x", "--capabilities", "edit"})},
        {"22 rank -1",
         encoded(api_opener_upsert_encode, ApiOpenerUpsertRequest{-1, 3, "b", "", "", ""}),
         command({"opener", "upsert", "--backend", "b", "--rank", "4294967295", "--capabilities",
                  "view,edit"})},
        {"23", encoded(api_opener_remove_encode, ApiOpenerRequest{"b", "", "t"}),
         command({"opener", "remove", "--backend", "b", "--content-type", "t"})},
    };
    for (const Case& c : cases) {
        // The stale entry shows that the list is replaced on success, not appended to, and emptied
        // on refusal.
        Args args = {"left over"};
        EXPECT_EQ(api_command_args(c.message.data(), c.message.size(), args), !c.args.empty())
            << c.what;
        EXPECT_EQ(args, c.args) << c.what;
    }
}

// No request has enough fields to fill the list, so the cap is pinned on the builder itself.
TEST(CommandArgs, TheListHoldsSixtyFourEntries) {
    Args argv;
    // An option whose value is empty or null is skipped, and that counts as success.
    ASSERT_TRUE(argv_push_option(argv, "--name", ""));
    ASSERT_TRUE(argv_push_option(argv, "--name", nullptr));
    EXPECT_TRUE(argv.empty());
    ASSERT_TRUE(argv_push_option(argv, "--name", "x"));
    // A plain entry differs from an option here: null is added as an empty string.
    ASSERT_TRUE(argv_push(argv, nullptr));
    EXPECT_EQ(argv, (Args{"--name", "x", ""}));
    // Stops at 63 entries, leaving a single free place.
    while (argv.size() < argv_capacity - 1)
        ASSERT_TRUE(argv_push(argv, "a"));
    // An option needs two places, so it is refused as a whole and the count stays at 63; a lone
    // option name would otherwise take the next entry as its value.
    EXPECT_FALSE(argv_push_option(argv, "--name", "y")) << "an option and its value go together";
    EXPECT_EQ(argv.size(), 63u);
    // The last place can still be filled by a single entry. The one after it is refused and leaves
    // the list unchanged.
    EXPECT_TRUE(argv_push(argv, "b"));
    EXPECT_FALSE(argv_push(argv, "c"));
    EXPECT_EQ(argv.size(), 64u);
    EXPECT_EQ(argv.back(), "b");
}

namespace {
// Set these before a worker starts, because the hook reads them while it runs. The seen length
// goes the other way and is read once the pipe has been drained.
uint32_t hook_status;
uint64_t hook_claimed;
bool hook_returns_reply;
uint64_t hook_seen_length;

uint8_t* fake_hook(const uint8_t*, uint64_t length, uint64_t* reply_length, uint32_t* status) {
    hook_seen_length = length;
    *status = hook_status;
    *reply_length = hook_claimed;
    if (!hook_returns_reply) return nullptr;
    // At least one byte is allocated so that an empty reply is still a non-null pointer, since
    // null stands for having no reply. The buffer passes to the caller.
    auto* reply = static_cast<uint8_t*>(std::malloc(hook_claimed ? hook_claimed : 1));
    std::memset(reply, 'r', hook_claimed);
    return reply;
}

// Collects bytes until the writer closes, an error occurs or 5 seconds pass without data. A
// timeout returns what has arrived so far, so it shows up as a wrong stream and not as a hanging
// test.
std::vector<uint8_t> drain(int fd) {
    std::vector<uint8_t> bytes;
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 5000) <= 0) break;
        uint8_t chunk[256];
        ssize_t n = read(fd, chunk, sizeof chunk);
        // The descriptor may be non-blocking, so a read that finds nothing goes back to poll.
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

std::vector<uint8_t> run_worker(const uint8_t* message, uint64_t length) {
    ApiClient client;
    EXPECT_TRUE(api_worker_start(client, message, length));
    EXPECT_EQ(client.worker_pending, -1);
    // The client owns the pipe, so it has to live until the stream has been read to its end.
    return drain(client.worker_pipe.get());
}
} // namespace

TEST(RequestWorker, PipeStream) {
    ContainerRequestHook saved = container_request_hook;
    container_request_hook = nullptr;
    ApiClient client;
    uint8_t one = 1;
    // Without a hook the start itself fails and there is no stream to read.
    EXPECT_FALSE(api_worker_start(client, &one, 1)); // no hook
    container_request_hook = fake_hook;

    // The stream begins with the status as four bytes, lowest first: 200 is 0xc8, hence c8 00 00
    // 00. An empty reply adds nothing.
    hook_status = 200, hook_claimed = 0, hook_returns_reply = true;
    std::vector<uint8_t> stream = run_worker(&one, 1);
    EXPECT_EQ(stream, hex_bytes("c8000000")); // exactly the status

    // The hook claims 100 bytes but returns null. The claim must be ignored and the status 200
    // replaced by 500, which is 0x1f4 and so f4 01 00 00.
    hook_status = 200, hook_claimed = 100, hook_returns_reply = false;
    EXPECT_EQ(run_worker(&one, 1), hex_bytes("f4010000")); // 500 and nothing else

    // Here 201 is 0xc9, and the three reply bytes are the letter r, 0x72 each.
    hook_status = 201, hook_claimed = 3, hook_returns_reply = true;
    EXPECT_EQ(run_worker(&one, 1), hex_bytes("c9000000727272"));

    // A value the hook would not report for an empty message; finding 0 afterwards proves that it
    // really ran.
    hook_seen_length = 99;
    hook_status = 200, hook_claimed = 0;
    run_worker(nullptr, 0); // an empty body still runs
    EXPECT_EQ(hook_seen_length, 0u);
    container_request_hook = saved;
}

TEST(ChildProcess, SignalsStartAtTheirDefaults) {
    // The daemon ignores SIGPIPE and a thread may block signals; children must not inherit it.
    signal(SIGPIPE, SIG_IGN);
    // A child starts with the signal mask of the thread that creates it, and exec keeps both the
    // mask and ignored signals. Without a reset, SIGUSR1 would stay blocked and SIGPIPE ignored in
    // the new program.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    // Starts the same shell command either through posix_spawn or through fork and exec, and
    // returns what it prints, so both ways of creating a child face the same checks.
    auto status_of = [](bool spawn) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        // The grep process reads its own status. It inherits its signal state from the shell, so
        // the lines show what the child was given.
        const char* argv[] = {"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status",
                              nullptr};
        pid_t pid;
        if (spawn) {
            posix_spawnattr_t attributes;
            // The attributes carry the signal reset, because with posix_spawn no code of ours runs
            // in the child before the new program starts.
            EXPECT_TRUE(child_spawnattr_init(attributes));
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes, const_cast<char**>(argv),
                                  environ),
                      0);
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attributes);
        } else {
            pid = fork();
            if (pid == 0) {
                // Must come before execv, as nothing resets ignored or blocked signals after it.
                child_signals_reset();
                dup2(out[1], 1);
                execv(argv[0], const_cast<char**>(argv));
                _exit(127);
            }
        }
        // The parent's write end has to be closed first; otherwise the pipe would never report its
        // end and drain would sit out its timeout.
        close(out[1]);
        std::vector<uint8_t> text = drain(out[0]);
        close(out[0]);
        waitpid(pid, nullptr, 0);
        return std::string(text.begin(), text.end());
    };
    for (bool spawn : {false, true}) {
        std::string status = status_of(spawn);
        // The whole mask must be clear, so SIGUSR1 or any other blocked signal makes this fail.
        EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
        // SIGPIPE is signal 13: bit 12 of the ignored set must be clear.
        size_t at = status.find("SigIgn:\t");
        ASSERT_NE(at, std::string::npos);
        // The label with its tab is 8 characters long, so the hexadecimal number starts at offset
        // 8.
        uint64_t ignored = std::strtoull(status.c_str() + at + 8, nullptr, 16);
        EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

namespace {
// The order of the members matters: path is computed from folder, which must be constructed before
// it.
struct TempDir {
    TempFolder folder;
    std::string path = folder.path.string();
};
std::atomic<int> umask_calls{0};
} // namespace

// Counts every change of the process-wide file mode mask, which all threads share.
extern "C" mode_t umask(mode_t mask) {
    // This definition takes the place of the C library's function in the test program, so it must
    // reach the kernel by a direct system call; calling umask here would recurse. The previous
    // mask is returned as usual.
    umask_calls++;
    return static_cast<mode_t>(syscall(SYS_umask, mask));
}

// The internal service manager's thread may create files while the socket is set up: the
// socket gets its mode on its own descriptor, never through the shared umask.
TEST(DaemonSocket, LeavesTheProcessUmaskAlone) {
    TempDir dir;
    std::string path = dir.path + "/api";
    // The counter runs for the whole process and earlier code may have raised it, so just the
    // difference across the call counts.
    int before = umask_calls;
    int fd = daemon_socket_create(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(umask_calls, before);
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    close(fd);
}

TEST(DaemonSocket, CreatedWithMode0600AndItsFolder) {
    TempDir dir;
    // Neither "a" nor "b" exists yet, so creating the socket has to make both folders.
    std::string path = dir.path + "/a/b/api";
    int fd = daemon_socket_create(path);
    ASSERT_GE(fd, 0);
    struct stat info;
    // lstat does not follow a symbolic link, so type and mode belong to the entry at the path
    // itself.
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    close(fd);
}

TEST(DaemonSocket, ReplacesOnlyAStaleSocket) {
    TempDir dir;
    std::string path = dir.path + "/api";
    int first = daemon_socket_create(path);
    ASSERT_GE(first, 0);
    // A live socket stays: the second bind fails.
    testing::internal::CaptureStderr();
    // The first listener is still open, so its socket file must be left in place and the second
    // attempt must fail.
    EXPECT_EQ(daemon_socket_create(path), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("bind: Address already in use"),
              std::string::npos);
    int client = connect_unix(path);
    EXPECT_GE(client, 0); // still the first daemon's
    close(client);
    // Closing the listener leaves the socket file behind. Nobody accepts on it any more, and this
    // is the state in which it may be replaced.
    close(first); // now stale
    int second = daemon_socket_create(path);
    EXPECT_GE(second, 0);
    close(second);
    // A regular file is never removed.
    std::string file = dir.path + "/file";
    // An ordinary file in the way cannot be connected to either, so the failure to connect alone
    // must not lead to its removal.
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_socket_create(file), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

TEST(DaemonSocket, PathLengthLimit) {
    TempDir dir;
    std::string base = dir.path + "/";
    // Pads the name to exactly 107 characters: a base of 20 gets 87 more. The temporary folder's
    // path must be shorter than that, or the subtraction would wrap around.
    std::string ok = base + std::string(107 - base.size(), 's');
    ASSERT_EQ(ok.size(), 107u);
    int fd = daemon_socket_create(ok);
    EXPECT_GE(fd, 0);
    close(fd);
    testing::internal::CaptureStderr();
    // One character more leaves no room for the closing NUL in the 108 bytes of sun_path, so the
    // path is refused with a message instead of being cut short.
    EXPECT_EQ(daemon_socket_create(ok + "s"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "socket path is too long: " + ok + "s\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_socket_create(""), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "socket path is required\n");
}

namespace {
// The hooks return these values, so a test makes something "change" by assigning a new number.
uint64_t stamp_backends = 1, stamp_log = 1, stamp_home = 1;
std::vector<std::string> answered;
// The stamp for a service's log at an index is 100 higher than the general log stamp. A waiter
// that were compared with the wrong one of the two would be answered at once.
const ApiLongPollHooks test_hooks = {
    [] { return stamp_backends; },
    [](const char*) { return stamp_log; },
    [](const char*, int32_t) { return stamp_log + 100; },
    [] { return stamp_home; },
    [](ApiClient& client, bool timed_out, bool backends, bool log, bool home, uint64_t, uint64_t,
       uint64_t) {
        // The four digits after the name are timed out, backends, log and home, so "late:1000"
        // means a timeout with nothing changed.
        answered.push_back(client.service_id + ":" + std::to_string(timed_out) +
                           std::to_string(backends) + std::to_string(log) + std::to_string(home));
    },
};
// Builds a waiter whose stamps match the hooks' starting values, so nothing but a later change or
// the deadline can answer it.
ApiClient waiting(const std::string& name, int64_t deadline) {
    ApiClient client;
    client.longpoll_waiting = true;
    client.longpoll_deadline = deadline;
    client.backends_stamp = 1;
    client.home_view_stamp = 1;
    client.service_id = name;
    client.log_stamp = 101; // the service's log at its index
    return client;
}
} // namespace

TEST(LongPoll, WaitersAreAnsweredWhenTheirStampsChangeOrTheyTimeOut) {
    api_longpoll_hooks = &test_hooks;
    std::vector<ApiClient> clients;
    int64_t later = api_now_ms() + 60000;
    clients.push_back(waiting("quiet", later));
    // This deadline has already passed, so the first recheck must answer the client.
    clients.push_back(waiting("late", api_now_ms() - 1));
    ApiClient home = waiting("home", later);
    home.watch_home_view = true;
    clients.push_back(std::move(home));
    ApiClient reading;
    clients.push_back(std::move(reading)); // not a long-poll: untouched
    api_longpoll_recheck(clients);
    EXPECT_EQ(answered, (std::vector<std::string>{"late:1000"}));
    // An answered client is removed from the list, which leaves "quiet", "home" and the one that
    // does not wait.
    ASSERT_EQ(clients.size(), 3u);
    // A new home stamp concerns just the client that watches the home view; "quiet" stays in the
    // list although its stored home stamp is now out of date.
    stamp_home = 2;
    api_longpoll_recheck(clients);
    EXPECT_EQ(answered.back(), "home:0001");
    // The indexed log stamp rises from 101 to 102 and no longer matches the one "quiet" stored.
    stamp_log = 2; // the service's log moved on
    api_longpoll_recheck(clients);
    EXPECT_EQ(answered.back(), "quiet:0010");
    // The client that is not waiting is still there after three rechecks.
    EXPECT_EQ(clients.size(), 1u);
    api_longpoll_hooks = nullptr;
}
