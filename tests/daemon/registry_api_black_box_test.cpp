// The registry API of the real quernhavend, run as the unprivileged test user: commands, lists,
// the file-opener query, resources, the QuernSSH allowlist and the endpoint-names file.
#include "common/allowlist_entry.h"
#include "common/api_messages.h"
#include "common/home_layout.h"
#include "common/registry_frontend.h"
#include "common/registry_store.h"
#include "tests/daemon/daemon_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Passed to daemons that should work with an empty system database path; a test that needs a
// system registry passes its own path instead.
const std::vector<std::string> kNoSystemRegistry = {"--system-database", ""};

// A file that cannot be opened gives "", the same as an empty file. Checks against "" therefore
// accept both, and a test that needs the file to exist has to assert that separately.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bytes are copied out because the buffer is local to this function. A failed encode is
// recorded as a test failure, but the function still returns what the buffer holds.
template <typename Request, typename Encode> Bytes encoded(Encode encode, const Request& request) {
    ByteBuffer b;
    EXPECT_TRUE(encode(b, request));
    return Bytes(b.data, b.data + b.length);
}

// One running daemon and the path of its API socket. Requests go through ask, and command and
// resource decode its answer. Either start sets the socket path, or the test sets it by hand and
// calls daemon_start itself when it needs other options or another socket; the path must be set
// before the first ask.
struct Daemon {
    DaemonProcess process;
    std::string socket;

    ::testing::AssertionResult start(const TestUser& user, const TestHome& home) {
        socket = home.runtime + "/quernhavend-api";
        if (!daemon_start(process, user, home, kNoSystemRegistry))
            return ::testing::AssertionFailure() << "fork failed";
        // A successful fork does not mean that the daemon listens yet, so requests must wait for
        // the socket. The log is added to the failure because the daemon's own messages are
        // otherwise not visible to the test.
        if (!wait_for_socket(socket))
            return ::testing::AssertionFailure() << "no socket; log:\n" << process.log();
        return ::testing::AssertionSuccess();
    }
    // EXPECT is used because gtest's ASSERT macros only work in functions that return void. After
    // a failed exchange the caller still gets the answer bytes and goes on to decode them.
    Bytes ask(const Bytes& request) {
        Bytes answer;
        EXPECT_EQ(exchange(socket, request, answer), Reply::answer);
        return answer;
    }
    // Answer 100 as "<status>:<message>".
    std::string command(const Bytes& request) {
        Bytes answer = ask(request);
        ApiCommandAnswer decoded;
        std::string error;
        // An answer that cannot be decoded comes back as the decoder's error with no status in
        // front, so it does not match an expected "0:" or "1:" text. Plain success with no message
        // is "0:".
        if (!api_command_answer_decode(answer.data(), answer.size(), decoded, error)) return error;
        return std::to_string(decoded.status) + ":" + decoded.message;
    }
    // The value travels in the output field of a command answer. A key that is not stored still
    // has status 0 and gives "", which the tests use to check that nothing was kept.
    std::string resource(const std::string& key) {
        Bytes answer = ask(encoded(api_resource_get_encode, ApiResourceRequest{key, ""}));
        ApiCommandAnswer decoded;
        std::string error;
        EXPECT_TRUE(api_command_answer_decode(answer.data(), answer.size(), decoded, error));
        EXPECT_EQ(decoded.status, 0u) << decoded.message;
        return decoded.output;
    }
};

// Answer appears only in the return type, so callers must name it, while Decode is deduced from
// the function passed in.
template <typename Answer, typename Decode> Answer decoded(const Bytes& bytes, Decode decode) {
    Answer answer;
    std::string error;
    EXPECT_TRUE(decode(bytes.data(), bytes.size(), answer, error)) << error;
    return answer;
}

// The first field 0 and the empty last field make a plain backend. Tests for portable services and
// systemd units fill in those fields themselves.
Bytes backend_upsert(const std::string& id, const std::string& name) {
    return encoded(api_backend_upsert_encode, ApiBackendUpsertRequest{0, id, name, ""});
}
// Kind 2 is a socket endpoint. No display name is sent, so the endpoint is listed under its
// backend's name, and an empty id becomes "<backend>:main".
Bytes socket_endpoint(const std::string& backend, const std::string& id, const std::string& path) {
    ApiEndpointUpsertRequest r;
    r.kind = 2;
    r.backend_id = backend;
    r.frontend_id = id;
    r.socket_path = path;
    return encoded(api_endpoint_upsert_encode, r);
}
// Kind 1 is a TCP endpoint, here always named "Web" on 127.0.0.1. With an empty id, backend "c"
// gets the frontend "c:main".
Bytes tcp_endpoint(const std::string& backend, const std::string& id, uint16_t port) {
    ApiEndpointUpsertRequest r;
    r.kind = 1;
    r.port = port;
    r.backend_id = backend;
    r.frontend_id = id;
    r.display_name = "Web";
    r.host = "127.0.0.1";
    return encoded(api_endpoint_upsert_encode, r);
}

// A file or folder in the test home that the daemon's user owns.
void give(const TestUser& user, const std::string& path) {
    // Changing the owner needs root, so a failure counts only when the test runs as root. lchown
    // changes a symbolic link itself and not its target. The ASSERT leaves only this function, and
    // the calling test goes on.
    ASSERT_EQ(lchown(path.c_str(), user.uid, user.gid) == 0 || geteuid() != 0, true) << path;
}

} // namespace

TEST(RegistryApiBlackBox, RegistrationsListsOpenersAndTheAllowlistFromStartToRemoval) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string allow_dir = home.config + "/quernssh";
    fs::create_directories(allow_dir);
    // A line written by hand before the daemon starts. It has to survive both the adding and the
    // removing of the daemon's own line below.
    std::ofstream(allow_dir + "/http-unix.allow") << "/srv/by-hand.sock\n";
    // Both the folder and the file are handed over, since the daemon runs as the test user and has
    // to change the allowlist and create endpoints.d beside it.
    give(user, allow_dir);
    give(user, allow_dir + "/http-unix.allow");
    // The space in the name makes the opener URL show percent-encoding, as "%20".
    std::string note = home.home + "/my notes.note";
    std::ofstream(note) << "hello\n";
    give(user, note);
    Daemon d;
    ASSERT_TRUE(d.start(user, home));

    // The socket lies in the user's runtime folder, so the allowlist is expected to hold it as
    // "%t/app.sock" and not as a full path.
    std::string socket = home.runtime + "/app.sock";
    ASSERT_EQ(d.command(backend_upsert("org.example.App", "Example")), "0:");
    ASSERT_EQ(d.command(socket_endpoint("org.example.App", "", socket)), "0:");
    ASSERT_EQ(d.command(tcp_endpoint("org.example.App", "org.example.App:web", 8080)), "0:");
    ASSERT_EQ(d.command(encoded(api_log_add_encode,
                                ApiLogRequest{"org.example.App", "/var/log/example.log"})),
              "0:");
    // The identifier is sent in mixed case and is expected back in lower case, as
    // "org.example.note".
    ApiContentTypeAddRequest type{"org.example.App", "Org.Example.Note", "Note",
                                  {"public.text"},   {"note"},           {"text/x-note"}};
    ASSERT_EQ(d.command(encoded(api_content_type_add_encode, type)), "0:");
    // Rank 3 and capabilities 1, as the opener list confirms below. The frontend is left empty,
    // and the query then answers with the address of the backend's main endpoint, the socket.
    ApiOpenerUpsertRequest opener{3, 1, "org.example.App", "", "org.example.note", ""};
    ASSERT_EQ(d.command(encoded(api_opener_upsert_encode, opener)), "0:");

    auto backends =
        decoded<ApiBackendListAnswer>(d.ask(encoded(api_backend_list_encode, ApiFilterRequest{""})),
                                      api_backend_list_answer_decode);
    ASSERT_EQ(backends.records.size(), 1u);
    EXPECT_EQ(backends.records[0].display_name, "Example");
    auto endpoints = decoded<ApiEndpointListAnswer>(
        d.ask(encoded(api_endpoint_list_encode, ApiFilterRequest{"org.example.App"})),
        api_endpoint_list_answer_decode);
    ASSERT_EQ(endpoints.records.size(), 2u);
    // The endpoint was sent without an id and is listed under the "main" one made from the
    // backend's identifier.
    EXPECT_EQ(endpoints.records[0].frontend_id, "org.example.App:main");
    EXPECT_EQ(endpoints.records[0].display_name, "Example") << "the backend's name";
    EXPECT_EQ(endpoints.records[0].kind, 2);
    EXPECT_EQ(endpoints.records[0].socket_path, socket);
    // The URL is put together from the host and port that were sent, with "/" as the path.
    EXPECT_EQ(endpoints.records[1].url, "http://127.0.0.1:8080/");
    auto logs = decoded<ApiLogListAnswer>(d.ask(encoded(api_log_list_encode, ApiFilterRequest{""})),
                                          api_log_list_answer_decode);
    ASSERT_EQ(logs.records.size(), 1u);
    EXPECT_EQ(logs.records[0].path, "/var/log/example.log");
    auto types = decoded<ApiContentTypeListAnswer>(
        d.ask(encoded(api_content_type_list_encode, ApiContentTypeRequest{"", ""})),
        api_content_type_list_answer_decode);
    // An empty backend and type filter lists everything. Built-in types come first with an empty
    // backend_id, so the registered type is at index 17.
    ASSERT_EQ(types.records.size(), 18u) << "17 built-in types, then the registered one";
    EXPECT_EQ(types.records[0].identifier, "public.data");
    EXPECT_EQ(types.records[0].backend_id, "");
    EXPECT_EQ(types.records[17].identifier, "org.example.note");
    EXPECT_EQ(types.records[17].extensions, (std::vector<std::string>{"note"}));
    // The filter ignores letter case: "Public.PNG" finds the built-in public.png.
    auto only_png = decoded<ApiContentTypeListAnswer>(
        d.ask(encoded(api_content_type_list_encode, ApiContentTypeRequest{"", "Public.PNG"})),
        api_content_type_list_answer_decode);
    ASSERT_EQ(only_png.records.size(), 1u);
    EXPECT_EQ(only_png.records[0].display_name, "PNG");
    auto openers = decoded<ApiOpenerListAnswer>(
        d.ask(encoded(api_opener_list_encode, ApiOpenerRequest{"org.example.App", "", ""})),
        api_opener_list_answer_decode);
    ASSERT_EQ(openers.records.size(), 1u);
    EXPECT_EQ(openers.records[0].rank, 3);
    EXPECT_EQ(openers.records[0].capabilities, 1u);

    // No content type is given, so the daemon has to get from the ".note" extension to
    // org.example.note and from there to its opener.
    auto query = decoded<ApiFileOpenersAnswer>(
        d.ask(encoded(api_opener_query_encode, ApiOpenerQueryRequest{note, "", ""})),
        api_file_openers_answer_decode);
    ASSERT_EQ(query.failed, 0u) << query.message;
    ASSERT_EQ(query.records.size(), 1u);
    EXPECT_EQ(query.records[0].service_id, "org.example.App");
    EXPECT_EQ(query.records[0].socket_path, socket);
    // Slashes inside the query value are encoded too, so "/tmp/h" becomes "%2Ftmp%2Fh". Only
    // slashes are replaced here, which holds as long as the test home's path has no other
    // character that needs encoding.
    std::string encoded_home;
    for (char c : home.home)
        encoded_home += c == '/' ? "%2F" : std::string(1, c);
    EXPECT_EQ(query.records[0].url, socket + "/?file=" + encoded_home + "%2Fmy%20notes.note");

    std::string allowlist = read_file(allow_dir + "/http-unix.allow");
    EXPECT_EQ(allowlist, "/srv/by-hand.sock\n%t/app.sock\n");
    // The daemon also keeps a record of the line it added, pairing the full socket path with its
    // allowlist form. The record is empty again once the backend is gone.
    std::string record = d.resource(allowlist_entries_key);
    ByteBuffer expected;
    ASSERT_TRUE(allowlist_entry_encode(expected, 'u', socket, "%t/app.sock"));
    EXPECT_EQ(record, std::string(expected.c_str(), expected.length));
    EXPECT_EQ(read_file(allow_dir + "/endpoints.d/quernhaven"),
              "quernssh-endpoints-v2\n"
              "unix " +
                  socket +
                  "\n\nExample\n"
                  "tcp 127.0.0.1 8080\n\nWeb\ntcp localhost 8080\n\nWeb\ntcp ::1 8080\n\nWeb\n");

    // Removing the backend takes its endpoints and its opener along. Only the daemon's own
    // allowlist line goes, and the names file shrinks to its header instead of being deleted.
    ASSERT_EQ(d.command(encoded(api_backend_remove_encode, ApiIdRequest{"org.example.App"})), "0:");
    EXPECT_EQ(read_file(allow_dir + "/http-unix.allow"), "/srv/by-hand.sock\n");
    EXPECT_EQ(d.resource(allowlist_entries_key), "");
    EXPECT_EQ(read_file(allow_dir + "/endpoints.d/quernhaven"), "quernssh-endpoints-v2\n");
    auto after = decoded<ApiOpenerListAnswer>(
        d.ask(encoded(api_opener_list_encode, ApiOpenerRequest{"", "", ""})),
        api_opener_list_answer_decode);
    EXPECT_EQ(after.records.size(), 0u);
}

TEST(RegistryApiBlackBox, BadCommandsGetTheirMessagesAndLeaveTheFileAsItWas) {
    QH_REQUIRE_TEST_HOME(user, home);
    Daemon d;
    ASSERT_TRUE(d.start(user, home));
    ASSERT_EQ(d.command(backend_upsert("b", "B")), "0:");
    ASSERT_EQ(d.command(tcp_endpoint("b", "", 8080)), "0:");
    // The second backend exists so that "c:main" is a real frontend: the "other backend" case must
    // fail on ownership and not on an unknown id.
    ASSERT_EQ(d.command(backend_upsert("c", "C")), "0:");
    ASSERT_EQ(d.command(tcp_endpoint("c", "", 9090)), "0:");
    std::string registry = home.state + "/quernhaven/registry.qrwa";
    std::string before = read_file(registry);
    // Without this check, the comparison at the end would also pass if the registry file did not
    // exist both times.
    ASSERT_FALSE(before.empty());

    // Everything but the external path is valid, so the relative path is the one reason for the
    // refusal.
    ApiEndpointUpsertRequest external;
    external.kind = 1;
    external.port = 80;
    external.backend_id = "b";
    external.external_socket_path = "relative/path";
    ApiEndpointUpsertRequest no_name;
    no_name.kind = 1;
    no_name.port = 81;
    no_name.backend_id = "b";
    no_name.frontend_id = "b:x";
    // A list table at offset 0 would read the message's own first bytes as its items.
    Bytes table_at_zero = encoded(api_content_type_add_encode,
                                  ApiContentTypeAddRequest{"", "public.png", "", {"x"}, {}, {}});
    for (size_t at : {2, 6, 26}) // an empty backend ref {0, 0} and the table's offset
        bytebuf_store_u32(table_at_zero.data() + at, 0);
    // The answer is in the form that Daemon::command returns, status 1 and the message with its
    // line feed. The first field names the case in a failure.
    struct Case {
        const char* what;
        Bytes request;
        const char* answer;
    } cases[] = {
        {"list table at offset 0", table_at_zero, "1:Invalid command request.\n"},
        {"portable service",
         encoded(api_backend_upsert_encode,
                 ApiBackendUpsertRequest{API_BACKEND_SERVICE_FILE, "b", "", "/tmp/b.quernservice"}),
         "1:Portable services require the internal service manager.\n"},
        {"empty backend", backend_upsert("", "X"), "1:Missing backend identifier.\n"},
        {"unknown backend", tcp_endpoint("nobody", "", 80),
         "1:Backend not registered. Run quernctl backend upsert first.\n"},
        {"line feed in socket", socket_endpoint("b", "b:s", home.runtime + "/a.sock\n/tmp/x"),
         "1:Invalid socket path.\n"},
        {"bad external path", encoded(api_endpoint_upsert_encode, external),
         "1:Invalid external socket path.\n"},
        {"content type",
         encoded(api_content_type_add_encode, ApiContentTypeAddRequest{"b", "png", "", {}, {}, {}}),
         "1:Invalid content type.\n"},
        {"no frontend",
         encoded(api_opener_upsert_encode,
                 ApiOpenerUpsertRequest{0, 3, "b", "b:none", "public.png", ""}),
         "1:Frontend not registered.\n"},
        {"other backend",
         encoded(api_opener_upsert_encode,
                 ApiOpenerUpsertRequest{0, 3, "b", "c:main", "public.png", ""}),
         "1:Frontend does not belong to backend.\n"},
        {"log path", encoded(api_log_add_encode, ApiLogRequest{"b", ""}), "1:Missing log path.\n"},
        {"remove unknown", encoded(api_backend_remove_encode, ApiIdRequest{"nobody"}),
         "1:Backend not registered.\n"},
        {"empty key", encoded(api_resource_set_encode, ApiResourceRequest{"", "x"}),
         "1:Invalid resource request.\n"},
        // A NUL would cut the text short and name another backend or key than the one sent.
        {"NUL in an id", encoded(api_backend_remove_encode, ApiIdRequest{std::string("b\0x", 3)}),
         "1:Invalid command request.\n"},
        {"NUL in a key",
         encoded(api_resource_set_encode, ApiResourceRequest{std::string("big\0x", 5), "x"}),
         "1:Invalid resource request.\n"},
        {"too large",
         encoded(api_resource_set_encode, ApiResourceRequest{"big", std::string(9u << 20, 'x')}),
         "1:Registry exceeds the 8 MiB size limit.\n"},
    };
    // All cases go to the same daemon, so each one also shows that the daemon still answers after
    // the bad requests before it. EXPECT lets the remaining cases run after a mismatch.
    for (const Case& c : cases)
        EXPECT_EQ(d.command(c.request), c.answer) << c.what;
    // A list request reports its error in the status and message of its own answer type, and there
    // the message has no line feed at the end.
    auto bad_filter = decoded<ApiContentTypeListAnswer>(
        d.ask(encoded(api_content_type_list_encode, ApiContentTypeRequest{"", "png"})),
        api_content_type_list_answer_decode);
    EXPECT_EQ(bad_filter.status, 1u);
    EXPECT_EQ(bad_filter.message, "Invalid content type.");
    EXPECT_EQ(read_file(registry), before) << "no failed command rewrote the registry";
    // Covers two cases at once: the 9 MiB value over the 8 MiB limit, and the key "big\0x", which
    // would have been stored as "big" if it had been cut at the NUL.
    EXPECT_EQ(d.resource("big"), "");
    EXPECT_TRUE(d.process.running()) << d.process.log();
}

namespace {

// A root daemon asked on behalf of another user answers from that user's own registry.
std::string other_user_query(Daemon& d) {
    // Returns "" when the check passes, and also when there is no test user other than root to ask
    // about, in which case the check is skipped.
    TestUser user;
    std::string reason;
    struct passwd* entry = nullptr;
    if (!test_user_get(user, reason) || !(entry = getpwnam(user.name.c_str())) || user.uid == 0)
        return "";
    // pw_dir is copied into a string at once, because getpwnam returns storage that a later lookup
    // may overwrite.
    std::string registry = std::string(entry->pw_dir) + "/.local/state/quernhaven/registry.qrwa";
    RegistryModel model;
    std::string error;
    // The registry is written directly through the library, since commands sent to this daemon
    // change root's registry. The chain stops at the first step that fails, and the file has to be
    // closed before the daemon is asked.
    if (!registry_load(model, registry.c_str(), true, error) ||
        !registry_frontend_upsert(model, "u:main", "u", "Theirs", 1, 1, 0, "127.0.0.1", 7001, "/",
                                  "", "", false) ||
        !registry_opener_upsert(model, "public.text", "u:main", "", 0, 3) ||
        !registry_close(model, true, error))
        return "cannot write the other user's registry: " + error;
    // The last request field is the user whose registry should answer; an empty name means the
    // daemon's own user. The request is otherwise the same for both.
    auto ask = [&](const std::string& name) {
        Bytes bytes =
            d.ask(encoded(api_opener_query_encode, ApiOpenerQueryRequest{"", "public.text", name}));
        ApiFileOpenersAnswer answer;
        api_file_openers_answer_decode(bytes.data(), bytes.size(), answer, error);
        return answer;
    };
    ApiFileOpenersAnswer theirs = ask(user.name), own = ask("");
    if (theirs.records.size() != 1 || theirs.records[0].display_name != "Theirs")
        return "the other user's registry was not used";
    // Shows that the first answer did not leak into root's: the same query without a user name
    // must find no opener.
    if (!own.records.empty()) return "the daemon's own registry has no text opener";
    return "";
}

// In a private mount namespace with tmpfs over /etc, /run, /var/lib and /home: the daemon as root,
// writing the system names file and the system and root's user allowlists. Returns what went
// wrong, or "".
std::string root_scope_checks() {
    // A new namespace alone is not enough: mounts can be shared with the parent namespace, and the
    // tmpfs mounts below would then spread to the host. Making everything private from "/" down
    // prevents that.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        return "no private mount namespace";
    // These files have to be read before the tmpfs hides /etc. They are put back afterwards
    // because user lookups and the loading of shared libraries in the daemon depend on them.
    std::vector<std::pair<std::string, std::string>> kept;
    for (const char* name : {"passwd", "group", "nsswitch.conf", "ld.so.cache", "hosts"})
        kept.emplace_back(std::string("/etc/") + name, read_file(std::string("/etc/") + name));
    for (const char* folder : {"/etc", "/run", "/var/lib", "/home"}) {
        if (mount("tmpfs", folder, "tmpfs", 0, "mode=0755") != 0)
            return std::string("cannot mount tmpfs on ") + folder;
    }
    for (auto& [path, text] : kept)
        std::ofstream(path, std::ios::binary) << text;
    // Made after the mounts, as the tmpfs over /run would hide folders created before it.
    fs::create_directories("/run/user/0");
    fs::create_directories("/run/roothome");
    TestUser root{0, 0, "root"};
    TestHome home;
    home.root = home.home = "/run/roothome";
    home.runtime = "/run/user/0";
    home.state = "/run/roothome/state";
    home.cache = "/run/roothome/cache";
    home.config = "/run/roothome/config";
    Daemon d;
    // As root the daemon listens directly in /run and not in the user's runtime folder, so
    // Daemon::start, which uses the runtime folder, would wait for the wrong path.
    d.socket = "/run/quernhavend-api";
    if (!daemon_start(d.process, root, home, kNoSystemRegistry) || !wait_for_socket(d.socket))
        return "no daemon: " + d.process.log();
    std::string result;
    // Mismatches are gathered as text because this runs in a forked child, whose gtest failures do
    // not reach the parent's results. The checks go on after a mismatch, so one run reports all of
    // them.
    auto expect = [&](const std::string& what, const std::string& got, const std::string& want) {
        if (got != want) result += what + ": got [" + got + "] want [" + want + "]\n";
    };
    expect("backend", d.command(backend_upsert("b", "B")), "0:");
    expect("tcp", d.command(tcp_endpoint("b", "", 8080)), "0:");
    expect("system socket", d.command(socket_endpoint("b", "b:sys", "/run/app/x.sock")), "0:");
    expect("user socket", d.command(socket_endpoint("b", "b:own", "/run/user/0/y.sock")), "0:");
    // Both sockets are in the one system names file, although the allowlists below split them.
    // Neither socket endpoint has a name, so both carry the backend's name "B".
    expect("names", read_file("/etc/quernssh/endpoints.d/quernhaven"),
           "quernssh-endpoints-v2\ntcp 127.0.0.1 8080\n\nWeb\ntcp localhost 8080\n\nWeb\n"
           "tcp ::1 8080\n\nWeb\nunix /run/app/x.sock\n\nB\nunix /run/user/0/y.sock\n\nB\n");
    // Starting from zero makes a failed stat visible: the first check would see mode 0, and the
    // second would still see the file's mode instead of 0755. The modes are compared as decimal
    // text, so 0644 reads "420" in a failure.
    struct stat st {};
    stat("/etc/quernssh/endpoints.d/quernhaven", &st);
    expect("names mode", std::to_string(st.st_mode & 0777), std::to_string(0644));
    stat("/etc/quernssh/endpoints.d", &st);
    expect("folder mode", std::to_string(st.st_mode & 0777), std::to_string(0755));
    // Each socket is in just one allowlist, depending on its folder: "/run/app/x.sock" becomes
    // "%T/app/x.sock" in the system's, and "/run/user/0/y.sock" becomes "%t/y.sock" in root's own.
    expect("system allowlist", read_file("/etc/quernssh/http-unix.allow"), "%T/app/x.sock\n");
    expect("root's allowlist", read_file("/run/roothome/config/quernssh/http-unix.allow"),
           "%t/y.sock\n");
    // Asked while the daemon still runs and before the backend is removed, so root's registry is
    // not empty when it must give no text opener.
    expect("other user's openers", other_user_query(d), "");
    expect("remove", d.command(encoded(api_backend_remove_encode, ApiIdRequest{"b"})), "0:");
    expect("system allowlist after", read_file("/etc/quernssh/http-unix.allow"), "");
    kill(d.process.pid, SIGTERM);
    d.process.wait_exit(10000);
    return result;
}

} // namespace

TEST(RegistryApiBlackBox, RootScopeFilesInAPrivateMountNamespace) {
    // unshare with CLONE_NEWNS and the mounts need privileges that an ordinary user lacks.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // The checks run in a child so that its mount namespace ends with it and the test process
    // keeps its own view of /etc, /run and /home.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        std::string result = root_scope_checks();
        // The child leaves through _exit because a return would carry on with the rest of the test
        // run in a second process. The exit codes are 0 for no mismatch, 1 for a report and 2 for
        // a failed write.
        if (write(report[1], result.data(), result.size()) < 0) _exit(2);
        _exit(result.empty() ? 0 : 1);
    }
    // The parent's copy of the write end must be closed, or the read loop below would never see
    // the end of the data.
    close(report[1]);
    std::string result;
    char chunk[4096];
    // The pipe is drained before waitpid. A report larger than the pipe's capacity would block the
    // child in write while the parent waited for it to exit.
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;)
        result.append(chunk, size_t(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED is checked first because a child killed by a signal has no meaningful exit status,
    // and it may have sent no report at all.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << result;
    EXPECT_EQ(result, "");
}

TEST(RegistryApiBlackBox, SystemRegistryOpenersFollowTheUsersOwn) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string system_dir = home.root + "/system";
    fs::create_directories(system_dir);
    // The daemon runs as the test user and has to be able to pass through this folder to reach the
    // system registry.
    fs::permissions(home.root, fs::perms(0755));
    std::string system_registry = system_dir + "/registry.qrwa";
    {
        // The model lives in its own block and is closed there, so the registry is written in full
        // before the daemon starts.
        RegistryModel model;
        std::string error;
        ASSERT_TRUE(registry_load(model, system_registry.c_str(), true, error)) << error;
        ASSERT_TRUE(registry_backend_upsert(model, "sys", "System", "", "", false));
        ASSERT_TRUE(registry_frontend_upsert(model, "sys:main", "sys", "System Viewer", 1, 1, 0,
                                             "127.0.0.1", 7000, "/", "", "", false));
        // This opener has its own URL template, in which "{file}" stands for the encoded path. The
        // user's opener below has none.
        ASSERT_TRUE(registry_opener_upsert(model, "public.text", "sys:main", "/v?f={file}", 0, 1));
        ASSERT_TRUE(registry_close(model, true, error)) << error;
    }
    // Only the folder itself changes owner; the system folder and the registry in it stay as they
    // were created.
    give(user, home.root);
    Daemon d;
    d.socket = home.runtime + "/quernhavend-api";
    ASSERT_TRUE(daemon_start(d.process, user, home, {"--system-database", system_registry}));
    ASSERT_TRUE(wait_for_socket(d.socket)) << d.process.log();
    ASSERT_EQ(d.command(backend_upsert("b", "B")), "0:");
    ASSERT_EQ(d.command(tcp_endpoint("b", "", 8080)), "0:");
    // public.data is more general than the system's public.text, and a .txt file matches both. The
    // user's opener must still come first, so the registry decides the order before the type does.
    ASSERT_EQ(d.command(encoded(api_opener_upsert_encode,
                                ApiOpenerUpsertRequest{0, 3, "b", "", "public.data", ""})),
              "0:");
    // No such file exists: the answer comes from the name's extension alone.
    auto query = decoded<ApiFileOpenersAnswer>(
        d.ask(encoded(api_opener_query_encode, ApiOpenerQueryRequest{"/no/such/a.txt", "", ""})),
        api_file_openers_answer_decode);
    ASSERT_EQ(query.failed, 0u) << query.message;
    ASSERT_EQ(query.records.size(), 2u);
    // Without a template the path is added as "?file=" to the endpoint's URL; the system opener's
    // template gives "/v?f=" instead.
    EXPECT_EQ(query.records[0].url, "http://127.0.0.1:8080/?file=%2Fno%2Fsuch%2Fa.txt");
    EXPECT_EQ(query.records[1].service_id, "sys");
    EXPECT_EQ(query.records[1].url, "http://127.0.0.1:7000/v?f=%2Fno%2Fsuch%2Fa.txt");
    EXPECT_EQ(query.records[1].capabilities, 1u);
    // With neither a path nor a content type there is nothing to look up, which is reported as a
    // failure and not as an empty list.
    auto missing = decoded<ApiFileOpenersAnswer>(
        d.ask(encoded(api_opener_query_encode, ApiOpenerQueryRequest{"", "", ""})),
        api_file_openers_answer_decode);
    EXPECT_EQ(missing.failed, 1u);
    EXPECT_EQ(missing.message, "Missing file opener query.");
}

TEST(RegistryApiBlackBox, NamesFileLeavesOutManagedBackendsAndOtherRegistries) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string names = home.config + "/quernssh/endpoints.d/quernhaven";
    {
        Daemon d;
        ASSERT_TRUE(d.start(user, home));
        // The last field ties this backend to a systemd unit. The plain backend registered next
        // differs only in that, so the unit is the reason 8081 is missing from the names file.
        ASSERT_EQ(d.command(encoded(api_backend_upsert_encode,
                                    ApiBackendUpsertRequest{0, "unit", "U", "u.service"})),
                  "0:");
        ASSERT_EQ(d.command(tcp_endpoint("unit", "", 8081)), "0:");
        ASSERT_EQ(d.command(backend_upsert("plain", "P")), "0:");
        ASSERT_EQ(d.command(tcp_endpoint("plain", "", 8082)), "0:");
        EXPECT_EQ(read_file(names), "quernssh-endpoints-v2\ntcp 127.0.0.1 8082\n\nWeb\n"
                                    "tcp localhost 8082\n\nWeb\ntcp ::1 8082\n\nWeb\n")
            << "no state of the systemd unit is known, so its endpoint is not published";
    }
    // The first daemon wrote this file. It is removed so that, if it exists at the end, only the
    // second daemon can have made it.
    fs::remove(names);
    Daemon other;
    other.socket = home.runtime + "/quernhavend-api";
    // The registry goes into the folder of the given database, under its usual name registry.qrwa
    // and not under "x.db".
    ASSERT_TRUE(daemon_start(other.process, user, home,
                             {"--system-database", "", "--database", home.home + "/other/x.db"}));
    ASSERT_TRUE(wait_for_socket(other.socket)) << other.process.log();
    ASSERT_EQ(other.command(backend_upsert("plain", "P")), "0:");
    ASSERT_EQ(other.command(tcp_endpoint("plain", "", 8082)), "0:");
    // Shows that the second daemon did store its endpoints, so the missing names file below is not
    // just the result of failed commands.
    EXPECT_TRUE(fs::exists(home.home + "/other/registry.qrwa"));
    EXPECT_FALSE(fs::exists(names)) << "only the default registry is published";
}

TEST(RegistryApiBlackBox, NamesFileTakesTheUsersOwnEndpointNames) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string state = home.state + "/quernhaven";
    fs::create_directories(state);
    give(user, state);
    // Builds a layout file by hand: the eight characters of the mark without a NUL, 20 zero bytes,
    // the count 2, and then two pairs of key and name.
    ByteBuffer record;
    bytebuf_append(record, "QHLAY002", 8);
    bytebuf_append_zeros(record, 8 + 12);
    layout_append_u32(record, 2);
    // Each part of a key has its length in front, so ids may contain colons:
    // "4:host4:user1:b6:b:main" splits into host, user, b and b:main.
    for (const char* text : {"4:host4:user1:b6:b:main", "My Web", "4:host4:user1:b3:b:x", ""})
        layout_append_string(record, text, std::strlen(text));
    std::string layout = state + "/registry.qrwa.layout";
    std::ofstream(layout, std::ios::binary) << std::string(record.c_str(), record.length);
    give(user, layout);
    std::string names = home.config + "/quernssh/endpoints.d/quernhaven";
    Daemon d;
    ASSERT_TRUE(d.start(user, home));
    ASSERT_EQ(d.command(backend_upsert("b", "B")), "0:");
    ASSERT_EQ(d.command(socket_endpoint("b", "", "/srv/main.sock")), "0:");
    ASSERT_EQ(d.command(socket_endpoint("b", "b:x", "/srv/x.sock")), "0:");
    // "b:main" takes its name from the layout file. "b:x" has an entry there too, but an empty
    // one, so it gets the backend's name "B".
    EXPECT_EQ(read_file(names), "quernssh-endpoints-v2\nunix /srv/main.sock\n\nMy Web\n"
                                "unix /srv/x.sock\n\nB\n")
        << "an empty user-given name is not used";

    // The file is replaced under the running daemon, keeping its mark but not its contents. The
    // next registration makes the daemon write the names file again, and it must read the layout
    // anew to notice.
    std::ofstream(layout, std::ios::binary) << "QHLAY002 broken";
    ASSERT_EQ(d.command(socket_endpoint("b", "b:y", "/srv/y.sock")), "0:");
    // An unreadable layout does not stop publishing: every endpoint is still listed, and "My Web"
    // falls back to "B" because the name read earlier is not kept.
    EXPECT_EQ(read_file(names), "quernssh-endpoints-v2\nunix /srv/main.sock\n\nB\n"
                                "unix /srv/x.sock\n\nB\nunix /srv/y.sock\n\nB\n");
    EXPECT_NE(d.process.log().find("Could not read endpoint names from " + layout +
                                   "; using registered names.\n"),
              std::string::npos)
        << d.process.log();
}
