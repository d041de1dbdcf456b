// Unit files as the daemon reads them from disk: the parser's rules and messages, the folder
// load, the sockets created at load, the refusal of files other users could change as root.
#include "daemon/service_unit_load.h"

#include "common/sys_calls.h"
#include "tests/common/temp_folder.h"
#include "tests/support/test_user_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const std::string base = "[Service]\nFormat=1\nExecutable=/bin/true\n";

std::string repeat_lines(const std::string& line, int n) {
    std::string text;
    for (int i = 0; i < n; i++)
        text += line + "\n";
    return text;
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
    // The temporary stream is closed at the end of this statement, so the text is complete before
    // the mode is set. The chmod makes the mode exact, whatever the umask or the mode of a file
    // that was there before.
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

std::string replace_path(std::string text, const std::string& path) {
    // Each search begins at the start of the text again, so `path` must not contain "%P" itself or
    // the loop would not end.
    for (size_t at; (at = text.find("%P")) != std::string::npos;)
        text.replace(at, 2, path);
    return text;
}

using UnitCheck = void (*)(const ServiceUnit& unit);

struct ParseCase {
    const char* what;
    // A std::string and not a C string, since one row has a NUL inside its value: "Name=a", a zero
    // byte, "b" and a newline, 9 bytes in all, which a C string would cut after the "a".
    std::string text;
    const char* error; // "%P" stands for the file's path; absent when the file is accepted
    // Called for accepted files alone. The rows that expect an error leave it null.
    UnitCheck check;
};

// clang-format off
const ParseCase parse_cases[] = {
    {"defaults", base, nullptr, [](const ServiceUnit& u) {
        EXPECT_EQ(u.identifier, "demo");
        // The text has no Name, so the identifier given by the caller is used for it.
        EXPECT_EQ(u.name, "demo");
        EXPECT_EQ(u.executable, "/bin/true");
        EXPECT_FALSE(u.working_directory || u.log_path || u.forward_socket || u.ready_socket);
        EXPECT_EQ(u.environment_policy, ServiceEnvPolicy::Clean);
        EXPECT_EQ(u.start, ServiceStartMode::Manual);
        EXPECT_EQ(u.restart, ServiceRestart::OnFailure);
        EXPECT_EQ(u.restart_delay_ms, 1000u);
        EXPECT_EQ(u.stop_timeout_ms, 10000u);
        // The kind of readiness check has a default even when there is nothing to check, as here,
        // where no port or socket is named.
        EXPECT_EQ(u.ready, ServiceReadyKind::Http);
        EXPECT_EQ(u.tcp_port, 0u);
        EXPECT_FALSE(u.essential || u.needs_address);
    }},
    {"every service key, CRLF lines, comments, a second [Service]",
     "# comment\r\n; other\r\n\r\n[Service]\r\n  Format = 1 \r\nName=Demo # not a comment\r\n"
     "Executable=/usr/bin/demo\r\nArgument=\r\nArgument= -x \r\nWorkingDirectory=/srv\r\n"
     "Environment=A=b=c\r\nPassEnvironment=1HOME\r\nEnvironmentPolicy=inherit\r\nStart=eager\r\n"
     "[Service]\r\nRestart=always\r\nRestartDelayMilliseconds=3600000\r\n"
     "StopTimeoutMilliseconds=0\r\nLogPath=/var/log/d\r\nEssential=TRUE\r\nNeedsAddress=1\r\n"
     "TcpPort=65535\r\nForwardSocket=/run/f.sock\r\nReady=connect\r\n",
     nullptr, [](const ServiceUnit& u) {
        // A comment takes a whole line that begins with # or ;. Further along in a line the sign
        // is part of the value.
        EXPECT_EQ(u.name, "Demo # not a comment");
        EXPECT_EQ(u.executable, "/usr/bin/demo");
        // An empty Argument is kept as an empty string and not dropped, so the positions of later
        // arguments do not shift. Blanks around a value are removed: " -x " becomes "-x".
        EXPECT_EQ(u.arguments, (std::vector<std::string>{"", "-x"}));
        EXPECT_EQ(u.working_directory.value_or(""), "/srv");
        // The key ends at the first "=", and the rest, "A=b=c", is one entry whose name is A and
        // whose value is "b=c".
        EXPECT_EQ(u.environment, (std::vector<std::string>{"A=b=c"}));
        // Looser than Environment: a name that begins with a digit passes here, while a row
        // further down refuses "1A=x" for Environment.
        EXPECT_EQ(u.pass_environment, (std::vector<std::string>{"1HOME"}));
        EXPECT_EQ(u.environment_policy, ServiceEnvPolicy::Inherit);
        EXPECT_EQ(u.start, ServiceStartMode::Eager);
        EXPECT_EQ(u.restart, ServiceRestart::Always);
        // The highest delay accepted; 3600001 is refused in a later row.
        EXPECT_EQ(u.restart_delay_ms, 3600000u);
        EXPECT_EQ(u.stop_timeout_ms, 0u);
        EXPECT_EQ(u.log_path.value_or(""), "/var/log/d");
        // Written as "TRUE" and "1" in the text. Booleans ignore case, unlike keys and
        // enumerations, and "yes" is refused.
        EXPECT_TRUE(u.essential && u.needs_address);
        EXPECT_EQ(u.tcp_port, 65535u);
        EXPECT_EQ(u.forward_socket.value_or(""), "/run/f.sock");
        EXPECT_EQ(u.ready, ServiceReadyKind::Connect);
    }},
    {"sockets with defaults", base + "Start=socket\n[Socket.api]\nPath=/run/a.sock\n"
     "[Socket.web-2.x_y]\nType=tcp\nPort=8080\nBacklog=65535\nMode=0644\n", nullptr,
     [](const ServiceUnit& u) {
        // Stops the check before the indexing below if the count is wrong. The sockets keep the
        // order of their sections in the file.
        ASSERT_EQ(u.sockets.size(), 2u);
        EXPECT_EQ(u.sockets[0].name, "api");
        EXPECT_EQ(u.sockets[0].type, ServiceSocketType::Unix);
        EXPECT_EQ(u.sockets[0].path, "/run/a.sock");
        EXPECT_EQ(u.sockets[0].mode, 0600u);
        EXPECT_EQ(u.sockets[0].backlog, 64u);
        EXPECT_EQ(u.sockets[0].address, "");
        // Parsing does not open anything. A descriptor appears when the sockets are bound, which
        // the folder load does and a plain parse does not.
        EXPECT_FALSE(u.sockets[0].listen_fd.valid());
        EXPECT_EQ(u.sockets[1].name, "web-2.x_y");
        EXPECT_EQ(u.sockets[1].type, ServiceSocketType::Tcp);
        // A TCP socket without an Address listens on the loopback address, so a unit has to ask
        // before it can be reached from other machines.
        EXPECT_EQ(u.sockets[1].address, "127.0.0.1");
        EXPECT_EQ(u.sockets[1].port, 8080u);
        // Mode is read as octal, which is why the row with 0800 is refused: 8 is not an octal
        // digit.
        EXPECT_EQ(u.sockets[1].mode, 0644u);
        EXPECT_EQ(u.sockets[1].backlog, 65535u);
    }},
    {"128 arguments", base + repeat_lines("Argument=a", 128), nullptr,
     [](const ServiceUnit& u) { EXPECT_EQ(u.arguments.size(), 128u); }},
    {"ReadySocket alone", base + "ReadySocket=/run/r.sock\n", nullptr,
     [](const ServiceUnit& u) { EXPECT_EQ(u.ready_socket.value_or(""), "/run/r.sock"); }},
    {"line of 8190 bytes", base + "#" + std::string(8189, 'x') + "\n", nullptr,
     [](const ServiceUnit&) {}},
    {"lines across read chunks", base + repeat_lines("#" + std::string(4000, 'c'), 20) + "Name=far",
     nullptr, [](const ServiceUnit& u) { EXPECT_EQ(u.name, "far"); }},
    {"last line without newline", base + "Name=last", nullptr,
     [](const ServiceUnit& u) { EXPECT_EQ(u.name, "last"); }},

    {"no Format", "[Service]\nExecutable=/bin/true\n",
     "%P: [Service] requires Format=1 and Executable"},
    {"no Executable", "[Service]\nFormat=1\n", "%P: [Service] requires Format=1 and Executable"},
    {"Format 2", "[Service]\nFormat=2\nExecutable=/bin/true\n",
     "%P:2: invalid, duplicate, or unknown key Format"},
    {"Format checked first", "[Service]\nTcpPort=1\n",
     "%P: [Service] requires Format=1 and Executable"},
    {"two Restart lines", base + "Restart=never\nRestart=always\n",
     "%P:5: invalid, duplicate, or unknown key Restart"},
    {"129 arguments", base + repeat_lines("Argument=a", 129),
     "%P:132: invalid, duplicate, or unknown key Argument"},
    {"129 environment entries", base + repeat_lines("Environment=A=1", 129),
     "%P:132: invalid, duplicate, or unknown key Environment"},
    {"Environment name with a digit first", base + "Environment=1A=x\n",
     "%P:4: invalid, duplicate, or unknown key Environment"},
    {"Environment with empty name", base + "Environment==x\n",
     "%P:4: invalid, duplicate, or unknown key Environment"},
    {"Environment without =", base + "Environment=A\n",
     "%P:4: invalid, duplicate, or unknown key Environment"},
    {"PassEnvironment with .", base + "PassEnvironment=A.B\n",
     "%P:4: invalid, duplicate, or unknown key PassEnvironment"},
    {"PassEnvironment with -", base + "PassEnvironment=A-B\n",
     "%P:4: invalid, duplicate, or unknown key PassEnvironment"},
    {"relative Executable", "[Service]\nFormat=1\nExecutable=bin/true\n",
     "%P:3: invalid, duplicate, or unknown key Executable"},
    {"empty Name", base + "Name=\n", "%P:4: invalid, duplicate, or unknown key Name"},
    {"keys are case-sensitive", base + "format=1\n",
     "%P:4: invalid, duplicate, or unknown key format"},
    {"enumerations are case-sensitive", base + "Start=Eager\n",
     "%P:4: invalid, duplicate, or unknown key Start"},
    {"boolean yes", base + "Essential=yes\n", "%P:4: invalid, duplicate, or unknown key Essential"},
    {"delay above the limit", base + "RestartDelayMilliseconds=3600001\n",
     "%P:4: invalid, duplicate, or unknown key RestartDelayMilliseconds"},
    {"negative time-out", base + "StopTimeoutMilliseconds=-1\n",
     "%P:4: invalid, duplicate, or unknown key StopTimeoutMilliseconds"},
    {"number with a tail", base + "StopTimeoutMilliseconds=10s\n",
     "%P:4: invalid, duplicate, or unknown key StopTimeoutMilliseconds"},
    {"TcpPort 0", base + "TcpPort=0\n", "%P:4: invalid, duplicate, or unknown key TcpPort"},
    {"TcpPort 65536", base + "TcpPort=65536\n", "%P:4: invalid, duplicate, or unknown key TcpPort"},
    {"ForwardSocket of 108 bytes", base + "ForwardSocket=/" + std::string(107, 'f') + "\n",
     "%P:4: invalid, duplicate, or unknown key ForwardSocket"},
    {"TcpPort without ForwardSocket", base + "TcpPort=80\n",
     "%P: TcpPort and ForwardSocket go together, without ReadySocket"},
    {"ForwardSocket without TcpPort", base + "ForwardSocket=/run/f\n",
     "%P: TcpPort and ForwardSocket go together, without ReadySocket"},
    {"TcpPort, ForwardSocket and ReadySocket",
     base + "TcpPort=80\nForwardSocket=/run/f\nReadySocket=/run/r\n",
     "%P: TcpPort and ForwardSocket go together, without ReadySocket"},
    {"Start=socket without sockets", base + "Start=socket\n",
     "%P: Start=socket requires at least one [Socket.name] section"},
    {"duplicate socket section", base + "[Socket.a]\nPath=/a\n[Socket.a]\n",
     "%P:6: invalid or duplicate socket section"},
    {"invalid socket name", base + "[Socket.a b]\n", "%P:4: invalid or duplicate socket section"},
    {"129 socket sections", [] {
        std::string text = base;
        for (int i = 0; i < 129; i++)
            text += "[Socket.s" + std::to_string(i) + "]\nPath=/s\n";
        return text;
     }(), "%P:260: invalid or duplicate socket section"},
    {"tcp socket with only Type", base + "[Socket.web]\nType=tcp\n",
     "%P: socket web is missing its Path or Port"},
    {"unix socket without Path", base + "[Socket.api]\nPort=1\n",
     "%P: socket api is missing its Path or Port"},
    {"Mode 0800", base + "[Socket.a]\nPath=/a\nMode=0800\n",
     "%P:6: invalid, duplicate, or unknown key Mode"},
    {"Mode 1000", base + "[Socket.a]\nPath=/a\nMode=1000\n",
     "%P:6: invalid, duplicate, or unknown key Mode"},
    {"Backlog 0", base + "[Socket.a]\nPath=/a\nBacklog=0\n",
     "%P:6: invalid, duplicate, or unknown key Backlog"},
    {"Type twice", base + "[Socket.a]\nType=unix\nType=unix\n",
     "%P:6: invalid, duplicate, or unknown key Type"},
    {"relative socket Path", base + "[Socket.a]\nPath=a\n",
     "%P:5: invalid, duplicate, or unknown key Path"},
    {"service key in a socket section", base + "[Socket.a]\nPath=/a\nName=x\n",
     "%P:6: invalid, duplicate, or unknown key Name"},
    {"[Socket.]", base + "[Socket.]\n", "%P:4: unknown section [Socket.]"},
    {"unknown section", "[Unit]\n", "%P:1: unknown section [Unit]"},
    {"empty section", "[]\n", "%P:1: malformed section"},
    {"unclosed section", "[Service\n", "%P:1: malformed section"},
    {"key before a section", "Format=1\n", "%P:1: expected Key=Value inside a section"},
    {"line without =", base + "Format\n", "%P:4: expected Key=Value inside a section"},
    {"empty key", base + " = 1\n", "%P:4: empty key"},
    {"line of 8191 bytes", base + "#" + std::string(8190, 'x') + "\n", "%P:4: line is too long"},
    {"last line of 8191 bytes", base + "#" + std::string(8190, 'x'), "%P:4: line is too long"},
    {"overlong line past a read chunk", base + repeat_lines("#" + std::string(8000, 'c'), 8) +
     std::string(9000, 'x') + "\n", "%P:12: line is too long"},
    {"NUL inside a value", base + std::string("Name=a\0b\n", 9), "%P:4: line holds a NUL byte"},
};
// clang-format on

class ServiceUnitTest : public ::testing::Test {
  protected:
    // Declared before `folder`, whose path is made from it; members are initialised in the order
    // of their declaration.
    TempFolder tmp;
    std::string folder = tmp.file("services");
    void SetUp() override { ASSERT_EQ(mkdir(folder.c_str(), 0755), 0); }
    std::string unit_file(const std::string& id) { return folder + "/" + id + ".quernservice"; }
};

TEST_F(ServiceUnitTest, ParseTable) {
    // One path for all rows, rewritten each time. The parser puts this path in front of its
    // messages, and it is what "%P" is replaced with.
    const std::string path = unit_file("demo");
    for (const ParseCase& c : parse_cases) {
        SCOPED_TRACE(c.what);
        write_file(path, c.text);
        // A new unit for each row, so that no field set by one row can make the next one pass.
        ServiceUnit unit;
        std::string error;
        bool ok = svcmgr_parse_unit(path.c_str(), "demo", unit, error);
        if (c.error) {
            EXPECT_FALSE(ok);
            // The whole message is compared, with its line number. For the overlong line past a
            // read chunk that is 3 lines of `base`, 8 long comments and the bad line itself, so
            // 12: the count has to go on across chunks.
            EXPECT_EQ(error, replace_path(c.error, path));
            EXPECT_TRUE(unit.identifier.empty() && unit.sockets.empty()); // nothing half-parsed
        } else {
            // Must stop here on failure, since the check would otherwise look at a unit that was
            // not filled in.
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(unit.unit_path, path);
            c.check(unit);
        }
        // The text parser used by the fuzzer agrees with the file reader.
        ServiceUnit again;
        std::string again_error;
        // Both ways must give the same result and the same message. The text parser gets the same
        // path, so its messages begin alike.
        EXPECT_EQ(svcmgr_parse_unit_text(path.c_str(), "demo", c.text, again, again_error), ok);
        EXPECT_EQ(again_error, error);
    }
}

TEST_F(ServiceUnitTest, MissingFileNamesIt) {
    ServiceUnit unit;
    std::string error;
    EXPECT_FALSE(svcmgr_parse_unit(unit_file("none").c_str(), "none", unit, error));
    // A failed open is reported as the path followed by the system's own error text, without a
    // line number.
    EXPECT_EQ(error, unit_file("none") + ": No such file or directory");
}

TEST(ServiceUnitNames, IdentifiersAndFileNames) {
    EXPECT_TRUE(svcmgr_is_valid_identifier(".a-b_c.9"));
    // The limit is 255 characters, and that length is still accepted.
    EXPECT_TRUE(svcmgr_is_valid_identifier(std::string(255, 'a')));
    EXPECT_FALSE(svcmgr_is_valid_identifier(std::string(256, 'a')));
    EXPECT_FALSE(svcmgr_is_valid_identifier(""));
    EXPECT_FALSE(svcmgr_is_valid_identifier("a b"));
    EXPECT_FALSE(svcmgr_is_valid_identifier("a/b"));
    EXPECT_TRUE(svcmgr_is_service_file_name("a.quernservice"));
    // Nothing stands before the suffix, so the identifier would be empty. A leading dot is no
    // obstacle in itself, as ".a-b_c.9" shows above.
    EXPECT_FALSE(svcmgr_is_service_file_name(".quernservice"));
    EXPECT_FALSE(svcmgr_is_service_file_name("a.quernservice~"));
}

std::vector<std::string> ids_of(const std::vector<ServiceUnit>& table) {
    std::vector<std::string> ids;
    for (const ServiceUnit& unit : table)
        ids.push_back(unit.identifier);
    return ids;
}

TEST_F(ServiceUnitTest, FolderLoadSortsSkipsOtherNamesAndSetsStartState) {
    // Written in another order than the expected one, so the result does not simply repeat the
    // order of creation.
    write_file(unit_file("b"), base);
    write_file(unit_file("a"), base + "Start=eager\n");
    write_file(unit_file(".c"), base);
    write_file(folder + "/notes.txt", "not a unit");
    write_file(folder + "/.quernservice", "not a unit either");
    std::vector<ServiceUnit> table;
    std::string error;
    ASSERT_TRUE(svcmgr_load_units(folder.c_str(), table, error)) << error;
    // Sorted by byte value, where "." comes before the letters. The text file and the name with an
    // empty identifier are passed over without an error, though neither holds a valid unit.
    EXPECT_EQ(ids_of(table), (std::vector<std::string>{".c", "a", "b"}));
    // The load itself sets the start state: an eager unit is already wanted and "starting" before
    // a supervisor has seen the table.
    EXPECT_TRUE(table[1].wanted);
    EXPECT_STREQ(table[1].state, "starting");
    EXPECT_FALSE(table[2].wanted);
    EXPECT_STREQ(table[2].state, "stopped");
    EXPECT_EQ(table[2].unit_path, unit_file("b"));
}

TEST_F(ServiceUnitTest, FolderLoadTakesAtMost128Units) {
    for (int i = 0; i < 128; i++)
        write_file(unit_file("u" + std::to_string(1000 + i)), base);
    std::vector<ServiceUnit> table;
    std::string error;
    ASSERT_TRUE(svcmgr_load_units(folder.c_str(), table, error)) << error;
    EXPECT_EQ(table.size(), 128u);
    // The 129th unit. One too many fails the whole load; the table is not cut down to the first
    // 128.
    write_file(unit_file("u2000"), base);
    std::vector<ServiceUnit> again;
    EXPECT_FALSE(svcmgr_load_units(folder.c_str(), again, error));
    // rfind with position 0 tests for a prefix. It leaves open which of the unit files the message
    // names.
    EXPECT_EQ(error.rfind("invalid service filename u", 0), 0u) << error;
    EXPECT_TRUE(again.empty());
}

TEST_F(ServiceUnitTest, FolderLoadFailsWholeOnABadUnit) {
    // Filled beforehand to show that a failed load leaves the caller's table as it was, neither
    // emptied nor added to.
    std::vector<ServiceUnit> table(1);
    table[0].identifier = "kept";
    std::string error;
    write_file(unit_file("a b"), base);
    EXPECT_FALSE(svcmgr_load_units(folder.c_str(), table, error));
    EXPECT_EQ(error, "invalid service filename a b.quernservice");
    // Otherwise the next load could stop at this name again and would not reach the units written
    // below.
    unlink(unit_file("a b").c_str());

    // The first unit's socket was made before the second failed; it does not outlive the load.
    const std::string socket_path = tmp.file("a.sock");
    // Named "a" so that it sorts before the bad unit "b". Its text is valid, so its socket is
    // already there when the load has to be undone.
    write_file(unit_file("a"), base + "[Socket.s]\nPath=" + socket_path + "\n");
    write_file(unit_file("b"), base + "Restart=sometimes\n");
    EXPECT_FALSE(svcmgr_load_units(folder.c_str(), table, error));
    EXPECT_EQ(error, unit_file("b") + ":4: invalid, duplicate, or unknown key Restart");
    EXPECT_EQ(ids_of(table), (std::vector<std::string>{"kept"}));
    EXPECT_NE(access(socket_path.c_str(), F_OK), 0);
}

TEST_F(ServiceUnitTest, FolderLoadCreatesAMissingFolder) {
    // Two levels are absent, "new" and "services" inside it, so the load has to create the parent
    // as well.
    const std::string missing = tmp.file("new/services");
    std::vector<ServiceUnit> table;
    std::string error;
    ASSERT_TRUE(svcmgr_load_units(missing.c_str(), table, error)) << error;
    struct stat st;
    ASSERT_EQ(stat(missing.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(table.empty());
}

bool connects(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // Tells a live listener from a socket file that was left behind: both exist on disk, but the
    // second refuses the connection. No accept is needed for success.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

TEST_F(ServiceUnitTest, UnixSocketsListenFromLoadWithTheirModeAndGoWithTheUnit) {
    const std::string path = tmp.file("run/deep/api.sock");
    write_file(unit_file("s"), base + "[Socket.api]\nPath=" + path + "\nMode=0660\n");
    mode_t old_mask = umask(0); // the file mode must not depend on the process's umask
    {
        // Lives in its own block so that it is destroyed before the last check of the test, with
        // the sockets it owns.
        std::vector<ServiceUnit> table;
        std::string error;
        bool ok = svcmgr_load_units(folder.c_str(), table, error);
        // umask can be read only by setting it, and returns the previous value. A load that
        // changes the mask to create its socket has to put it back, since the mask belongs to the
        // whole process.
        EXPECT_EQ(umask(0), 0u); // left as it was
        ASSERT_TRUE(ok) << error;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        ASSERT_EQ(stat(tmp.file("run/deep").c_str(), &st), 0);
        // With a umask of 0 the folder shows exactly the mode the load asked for: parents made for
        // a socket can be written by their owner alone.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        // Borrowed: the unit still owns the descriptor, so it must not be closed here.
        const int fd = table[0].sockets[0].listen_fd.get();
        // Close-on-exec keeps the listener from passing into every started process by itself, and
        // the non-blocking flag keeps an accept from hanging when a client has already left.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(connects(path));
    }
    umask(old_mask);
    EXPECT_NE(access(path.c_str(), F_OK), 0); // freeing the unit removed the socket file
}

TEST_F(ServiceUnitTest, UnixSocketReplacesAStaleSocketButNoOtherFile) {
    const std::string path = tmp.file("stale.sock");
    { // the file a crashed daemon leaves behind
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
    // Sets the scene: closing the descriptor ended the listener but left its file, which would
    // make a plain bind to the path fail.
    EXPECT_FALSE(connects(path));
    ASSERT_EQ(access(path.c_str(), F_OK), 0);
    // The type is left at its default, Unix, so a path is all that has to be set.
    ServiceSocket socket;
    socket.path = path;
    std::string error;
    ASSERT_TRUE(svcmgr_bind_socket(socket, error)) << error;
    EXPECT_TRUE(connects(path));

    const std::string plain = tmp.file("plain");
    write_file(plain, "data");
    ServiceSocket refused;
    refused.path = plain;
    EXPECT_FALSE(svcmgr_bind_socket(refused, error));
    EXPECT_EQ(error, "refusing to replace non-socket path " + plain);
    // The refusal must come before any unlink. Otherwise a wrong Path in a unit could delete a
    // file that has nothing to do with the service.
    EXPECT_EQ(access(plain.c_str(), F_OK), 0);
}

TEST_F(ServiceUnitTest, UnixSocketPathLimitAndFailedUnitClosesEarlierSockets) {
    ServiceSocket long_path;
    // 1 + 107 = 108 characters. The address field holds 108 bytes with the closing NUL, so 107 is
    // the longest path that fits, and a longer one is refused instead of being cut to another
    // name.
    long_path.path = "/" + std::string(107, 'p');
    std::string error;
    EXPECT_FALSE(svcmgr_bind_socket(long_path, error));
    EXPECT_EQ(error, "Unix socket path is too long: " + long_path.path);

    const std::string first = tmp.file("first.sock"), plain = tmp.file("plain");
    write_file(plain, "data");
    write_file(unit_file("two"),
               base + "[Socket.a]\nPath=" + first + "\n[Socket.b]\nPath=" + plain + "\n");
    ServiceUnit unit;
    // The parse succeeds, since it does not look at what is at the paths. The conflict appears
    // when the sockets are bound.
    ASSERT_TRUE(svcmgr_parse_unit(unit_file("two").c_str(), "two", unit, error)) << error;
    EXPECT_FALSE(svcmgr_bind_unit_sockets(unit, error));
    EXPECT_EQ(error, "refusing to replace non-socket path " + plain);
    // The first socket was bound before the second failed. Undoing it means closing the descriptor
    // and removing the file, but the parsed unit keeps its entries.
    EXPECT_FALSE(unit.sockets[0].listen_fd.valid());
    EXPECT_NE(access(first.c_str(), F_OK), 0);
}

uint16_t free_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, and getsockname reads the choice back. The socket
    // is closed before the port is used, so that the unit can bind it.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

TEST_F(ServiceUnitTest, TcpSocketsListenOnTheirAddress) {
    const uint16_t port = free_tcp_port();
    write_file(unit_file("t"),
               base + "[Socket.web]\nType=tcp\nPort=" + std::to_string(port) + "\n");
    std::vector<ServiceUnit> table;
    std::string error;
    ASSERT_TRUE(svcmgr_load_units(folder.c_str(), table, error)) << error;
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(client);

    // The table above is still alive and listens on this port, which is what makes the second bind
    // fail.
    ServiceSocket taken;
    taken.type = ServiceSocketType::Tcp;
    taken.address = "127.0.0.1";
    taken.port = port;
    EXPECT_FALSE(svcmgr_bind_socket(taken, error));
    EXPECT_EQ(error, "bind 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    // The address must be numeric; names are not looked up. The port is still taken, so this
    // message also shows that the address is checked before the bind.
    taken.address = "localhost";
    EXPECT_FALSE(svcmgr_bind_socket(taken, error));
    EXPECT_EQ(error, "invalid IPv4 socket address localhost");
}

TEST_F(ServiceUnitTest, SingleReadChecksTheIdentifier) {
    ServiceUnit unit;
    std::string error;
    // Refused before a path is built from it: "../x" would otherwise lead out of the services
    // folder.
    EXPECT_FALSE(svcmgr_read_unit(folder.c_str(), "../x", unit, error));
    EXPECT_EQ(error, "invalid service identifier");
    write_file(unit_file("one"), base);
    ASSERT_TRUE(svcmgr_read_unit(folder.c_str(), "one", unit, error)) << error;
    EXPECT_EQ(unit.identifier, "one");
    EXPECT_FALSE(unit.sockets.size());
}

TEST_F(ServiceUnitTest, RemovingTheFile) {
    std::string error;
    write_file(unit_file("gone"), base);
    ASSERT_TRUE(svcmgr_remove_unit_file(folder.c_str(), "gone", error)) << error;
    EXPECT_NE(access(unit_file("gone").c_str(), F_OK), 0);
    // A file that is already gone counts as success, so a removal can be repeated.
    EXPECT_TRUE(svcmgr_remove_unit_file(folder.c_str(), "gone", error)) << error;
    // With the folder and the suffix of 13 characters the path exceeds 4096 bytes. It is refused
    // as a whole, because a shortened path could name a different file.
    EXPECT_FALSE(svcmgr_remove_unit_file(folder.c_str(), std::string(4090, 'x').c_str(), error));
    EXPECT_EQ(error, "The managed portable service path is too long.");
    const std::string not_folder = tmp.file("file");
    write_file(not_folder, "");
    // The parent is a plain file, so the error is "Not a directory". That is not taken as "already
    // gone" and is reported, unlike the repeated removal above.
    EXPECT_FALSE(svcmgr_remove_unit_file(not_folder.c_str(), "x", error));
    EXPECT_EQ(error, "Failed to remove " + not_folder + "/x.quernservice: Not a directory");
}

// As root, code from a unit file runs as root: only root may be able to change the file and
// the folder that holds it.
class ServiceUnitRootTest : public ServiceUnitTest {
  protected:
    TestUser user;
    // The folder is made first, then the test is skipped unless it runs as root, since giving a
    // file to another user needs that right. A skip in SetUp keeps the body from running.
    void SetUp() override {
        ServiceUnitTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        std::string reason;
        ASSERT_TRUE(test_user_get(user, reason)) << reason;
    }
    std::string refusal(const std::string& path) {
        return path +
               ": refusing a unit file that is not owned by root or is writable by group or others";
    }
};

TEST_F(ServiceUnitRootTest, RefusesUnitFilesOtherUsersCanChange) {
    const std::string path = unit_file("u");
    ServiceUnit unit;
    std::string error;
    write_file(path, base, 0600);
    EXPECT_TRUE(svcmgr_parse_unit(path.c_str(), "u", unit, error)) << error;
    write_file(path, base, 0664);
    EXPECT_FALSE(svcmgr_parse_unit(path.c_str(), "u", unit, error));
    EXPECT_EQ(error, refusal(path));
    // Writable by others but not by the group, so the two bits have to be tested one by one and
    // not as a pair.
    write_file(path, base, 0602);
    EXPECT_FALSE(svcmgr_parse_unit(path.c_str(), "u", unit, error));
    EXPECT_EQ(error, refusal(path));
    write_file(path, base, 0600);
    // The mode is back at 0600, so the owner is now the single reason for the refusal: an owner
    // can change his file whatever its mode.
    ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
    EXPECT_FALSE(svcmgr_parse_unit(path.c_str(), "u", unit, error));
    EXPECT_EQ(error, refusal(path));
    std::vector<ServiceUnit> table;
    EXPECT_FALSE(svcmgr_load_units(folder.c_str(), table, error));
    EXPECT_EQ(error, refusal(path));

    // Not root: a user's own files are its own business.
    SysCalls saved = sys_calls;
    // Replaces the call through which the parser learns its user. The file is the one just
    // refused, so the acceptance comes from the changed user id alone.
    sys_calls.geteuid = [] { return uid_t(1001); };
    bool ok = svcmgr_parse_unit(path.c_str(), "u", unit, error);
    // Put back before the result is checked, since the table is global and later code needs the
    // real call.
    sys_calls = saved;
    EXPECT_TRUE(ok) << error;
}

TEST_F(ServiceUnitRootTest, RefusesAServicesFolderOtherUsersCanChange) {
    write_file(unit_file("u"), base);
    const std::string expected = "refusing services directory " + folder +
                                 ": not owned by root or writable by group or others";
    std::vector<ServiceUnit> table;
    ServiceUnit unit;
    std::string error;
    // Write access to the folder is enough to swap a unit file for another, so the folder is
    // refused even though the file in it is in order.
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    EXPECT_FALSE(svcmgr_load_units(folder.c_str(), table, error));
    EXPECT_EQ(error, expected);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    // The mode was set right again just before, so this tests the owner alone.
    ASSERT_EQ(chown(folder.c_str(), user.uid, user.gid), 0);
    EXPECT_FALSE(svcmgr_load_units(folder.c_str(), table, error));
    EXPECT_EQ(error, expected);
    // Reading a single unit goes through the same check of the folder, so it does not offer a way
    // past the refusal.
    EXPECT_FALSE(svcmgr_read_unit(folder.c_str(), "u", unit, error));
    EXPECT_EQ(error, expected);
    ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
    // With the owner restored the same folder loads, which shows that the folder, and not the unit
    // file, caused the refusals.
    EXPECT_TRUE(svcmgr_load_units(folder.c_str(), table, error)) << error;
    EXPECT_EQ(table.size(), 1u);
}

} // namespace
