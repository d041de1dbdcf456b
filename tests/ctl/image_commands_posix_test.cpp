// quernctl image, run as the test user on an image root in its home: the files it records,
// their listing, and the replay against an API server.
#include "common/service_unit.h"
#include "tests/ctl/answer_server_posix.h"
#include "tests/ctl/quernctl_run_posix.h"
#include "tests/ctl/recorded_exchanges.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

// Runs quernctl image commands as child processes and compares exit status, both output streams
// and the written files with exact text. The fixture points them at an image root below the test
// home, so a test builds its state by running declarations first and then the commands that depend
// on them. Helpers read the recorded files back and build the expected blocks. The last test
// replays the records to a server with scripted answers and checks the order of the requests it
// received.
std::string read_file(const std::string& path) {
    // A file that cannot be opened gives an empty string, so a missing record shows up as a failed
    // text comparison in the calling test.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Expected once, at the top of a registration file; the recorded commands follow it as blocks.
const char registration_header[] =
    "# Recorded by quernctl image. Quern Haven applies these registrations when the container "
    "starts.\n";

// Builds one recorded command: an empty line, the section name, then one Argument line per word.
// {"log", "add"} becomes "\n[Command]\nArgument=log\nArgument=add\n". Words are written without
// escaping, so a word with spaces stays on one line.
std::string command_block(const std::vector<std::string>& words) {
    std::string text = "\n[Command]\n";
    for (const std::string& word : words)
        text += "Argument=" + word + "\n";
    return text;
}

// Searched for inside the error output instead of compared with its start, because the specific
// error message comes before it.
const char usage_first_line[] = "Usage: quernctl image backend upsert --backend ID [--name NAME] "
                                "[server options] [-- EXECUTABLE [ARGUMENTS...]]\n";

class ImageCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can
        // use user, home and env without checking them.
        if (!test_user_get(user, reason)) GTEST_SKIP() << reason;
        ASSERT_TRUE(test_home_create(user, home, reason)) << reason;
        // SetUp sets just the path. The commands under test have to create the directories they
        // write to.
        root = home.home + "/image";
        // With the root in the environment, most calls can leave out --root; a test that wants
        // another root passes the option.
        env = test_home_environment(user, home, {"QUERNCTL_IMAGE_ROOT=" + root});
    }
    // Takes the words by value, so putting "image" in front leaves the caller's vector unchanged
    // and a test can run the same vector twice.
    ChildResult image(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "image");
        return quernctl_run(user, arguments, env);
    }
    // The backend's ID is the file name, so each backend has its own registration file. A file
    // that does not exist reads as empty text.
    std::string registration(const std::string& backend) {
        return read_file(root + "/etc/quernhaven/registrations.d/" + backend +
                         ".quernregistration");
    }
    std::string service(const std::string& backend) {
        return read_file(root + "/var/lib/quernhaven/services/" + backend + ".quernservice");
    }
    TestUser user;
    TestHome home;
    // Where the image lies on the test machine. Paths inside the recorded files do not carry this
    // prefix, since they are meant for the running container.
    std::string root;
    std::vector<std::string> env;
};

TEST_F(ImageCommands, BackendWithAServerWritesItsServiceFileAndThreeCommands) {
    // Mixes both option forms, "--root PATH" and "--start=eager". Words after -- belong to the
    // server, so --flag must not be read as an option of quernctl.
    ChildResult result =
        image({"backend", "upsert", "--root", root, "--backend", "org.ex.a", "--start=eager",
               "--needs-address", "--", "/usr/bin/srv", "--flag", "two words"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    // Both paths are as the container sees them. The root is put in front only where the test
    // itself opens a file.
    const std::string log = "/var/lib/quernhaven/apps/org.ex.a/backend.log";
    const std::string unit = "/var/lib/quernhaven/services/org.ex.a.quernservice";
    // Of these keys, Start and NeedsAddress come from options given above, and Name, Executable
    // and Argument from the ID and the command. The rest are what the command writes when nothing
    // is said about them.
    const std::string expected_service =
        "[Service]\nFormat=1\nName=org.ex.a\nExecutable=/usr/bin/srv\nArgument=--flag\n"
        "Argument=two words\nWorkingDirectory=/root\nEnvironment=HOME=/root\n"
        "Environment=USER=root\nEnvironment=LOGNAME=root\nEnvironment=XDG_RUNTIME_DIR=/run/user/0\n"
        "EnvironmentPolicy=inherit\nStart=eager\nRestart=on-failure\n"
        "RestartDelayMilliseconds=1000\nStopTimeoutMilliseconds=10000\nLogPath=" +
        log + "\nReady=http\nNeedsAddress=true\n";
    EXPECT_EQ(service("org.ex.a"), expected_service);
    // The whole file is compared, so the order counts as well: the plain backend, its log, then
    // the backend again with its service file. No --name was given, so none is recorded.
    EXPECT_EQ(registration("org.ex.a"),
              registration_header + command_block({"backend", "upsert", "--backend", "org.ex.a"}) +
                  command_block({"log", "add", "--backend", "org.ex.a", "--path", log}) +
                  command_block({"backend", "upsert", "--backend", "org.ex.a", "--service-file",
                                 unit, "--quernhaven-owns", "true"}));
    struct stat st {};
    ASSERT_EQ(stat((root + log).c_str(), &st), 0);
    // The mask removes the file type bits from st_mode and leaves the permissions: the owner may
    // write, others may read.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // WorkingDirectory is /root in the service file, so the command must also have made that
    // directory in the image.
    ASSERT_EQ(stat((root + "/root").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The daemon's unit reader loads what was written.
    ServiceUnit parsed;
    std::string error;
    // Parses the expected text instead of reading the file again; the comparison above has already
    // checked that the two are equal.
    ASSERT_TRUE(svcmgr_parse_unit_text(unit.c_str(), "org.ex.a", expected_service, parsed, error))
        << error;
    // The executable is not part of the arguments, and "two words" comes back as a single one.
    EXPECT_EQ(parsed.arguments, (std::vector<std::string>{"--flag", "two words"}));
}

TEST_F(ImageCommands, EndpointPortsGoIntoTheServersServiceFile) {
    // The port is stored in the server's service file, so without a declared server there is
    // nowhere to put it and the command must fail.
    ChildResult early =
        image({"endpoint", "upsert", "--backend", "org.ex.a", "--name", "Web", "--port", "8080"});
    EXPECT_EQ(early.err, "Declare the server of org.ex.a first: quernctl image backend upsert "
                         "--backend org.ex.a -- COMMAND\n");
    EXPECT_EQ(early.status, 1);
    ASSERT_EQ(
        image({"backend", "upsert", "--backend", "org.ex.a", "--name", "A", "--", "/usr/bin/srv"})
            .status,
        0);
    // Neither a name nor an endpoint ID is given: the backend's name A suffices, and the ID
    // becomes org.ex.a:main, as the recorded block below shows.
    ChildResult result = image({"endpoint", "upsert", "--backend", "org.ex.a", "--port=8080"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string text = service("org.ex.a");
    // Compares from Ready to the end of the file, which proves that the two endpoint keys come
    // last and nothing follows them.
    EXPECT_EQ(text.substr(text.find("Ready=http\n")),
              "Ready=http\nTcpPort=8080\nForwardSocket=/run/user/0/org.ex.a\n");
    // The registration names the forwarded socket and not the port, which is found in the service
    // file alone.
    EXPECT_NE(
        registration("org.ex.a")
            .find(command_block({"endpoint", "upsert", "--backend", "org.ex.a", "--socket-path",
                                 "/run/user/0/org.ex.a", "--endpoint-id", "org.ex.a:main"})),
        std::string::npos);
    // Redeclaring the server keeps the endpoint's keys.
    ASSERT_EQ(
        image({"backend", "upsert", "--backend", "org.ex.a", "--name", "A", "--", "/usr/bin/srv2"})
            .status,
        0);
    // Read again because the second declaration rewrote the file; the earlier copy still names
    // /usr/bin/srv.
    text = service("org.ex.a");
    EXPECT_NE(text.find("Executable=/usr/bin/srv2\n"), std::string::npos);
    EXPECT_NE(text.find("TcpPort=8080\nForwardSocket=/run/user/0/org.ex.a\n"), std::string::npos);
    // A new endpoint ID does not help here: the service file already has TcpPort=8080, and 9090
    // would be a second port for the same server.
    ChildResult other = image({"endpoint", "upsert", "--backend", "org.ex.a", "--endpoint-id",
                               "org.ex.a:admin", "--port", "9090"});
    EXPECT_EQ(other.err, "The server of org.ex.a already provides port 8080. A backend's server "
                         "provides one port.\n");
    EXPECT_EQ(other.status, 1);
}

TEST_F(ImageCommands, ReplacingAnEndpointWithOtherOptionsPrintsANote) {
    // The backend gets a name so that the endpoints below need none of their own.
    ASSERT_EQ(image({"backend", "upsert", "--backend", "b", "--name", "B"}).status, 0);
    std::vector<std::string> first = {"endpoint", "upsert", "--backend", "b", "--url", "/one"};
    ASSERT_EQ(image(first).status, 0);
    // Repeating the identical declaration replaces nothing, so there must be no note.
    ChildResult same = image(first);
    EXPECT_EQ(same.err, "");
    ChildResult changed = image({"endpoint", "upsert", "--backend", "b", "--url", "/two"});
    // The note goes to the error stream, but the replacement still counts as success.
    EXPECT_EQ(changed.status, 0);
    EXPECT_EQ(changed.err, "Note: this replaces the endpoint b:main declared earlier. Give "
                           "another endpoint its own --endpoint-id.\n");
    std::string text = registration("b");
    // The old block must be gone, not just followed by the new one. The check for /two also rules
    // out that the file was missing and read as empty.
    EXPECT_EQ(text.find("/one"), std::string::npos);
    EXPECT_NE(text.find("/two"), std::string::npos);
    // A backend without a name needs the endpoint to bring one.
    ASSERT_EQ(image({"backend", "upsert", "--backend", "c"}).status, 0);
    ChildResult nameless = image({"endpoint", "upsert", "--backend", "c"});
    EXPECT_EQ(nameless.err, "Give the endpoint a --name, or the backend c a --name.\n");
    EXPECT_EQ(nameless.status, 1);
}

TEST_F(ImageCommands, RecordingArgumentErrorsPrintTheUsage) {
    std::vector<std::string> many = {"backend", "upsert", "--backend", "b", "--", "/bin/srv"};
    // The executable is not counted as an argument, so this makes 129 server arguments, one more
    // than allowed.
    many.insert(many.end(), 129, "x");
    // The same command without its last word, which leaves exactly 128 server arguments.
    std::vector<std::string> enough(many.begin(), many.end() - 1);
    // Each message is the expected first line without its line break. Two cases follow from the
    // file format: a backend ID becomes a file name, so b/c would name a folder, and a line break
    // within a value would split its Argument line in two.
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {many, "Too many arguments."},
        {{"backend", "upsert", "--backend", "b", "--", "srv"},
         "Specify the server's absolute executable path after --."},
        {{"backend", "upsert", "--backend", "b", "--service-file", "/s", "--", "/bin/srv"},
         "Use either --service-file or -- COMMAND, not both."},
        {{"backend", "upsert", "--backend", "b", "--start", "eager"},
         "--start, --working-directory, --ready, and --needs-address describe a server: add -- "
         "COMMAND."},
        {{"backend", "upsert", "--backend", "b", "--ready", "soon", "--", "/bin/srv"},
         "--ready must be http or connect."},
        {{"backend", "upsert", "--backend", "b/c"},
         "--backend must contain 1-90 letters, digits, periods, underscores, or hyphens."},
        {{"backend", "upsert", "--backend", "b", "--working-directory", "srv", "--", "/bin/srv"},
         "--working-directory and --root must be absolute paths."},
        {{"backend", "upsert", "--backend", "b", "--name", "two\nlines"},
         "Arguments must not contain line breaks."},
        {{"log", "add", "--backend", "b"}, "log add needs --path."},
        {{"log", "remove", "--backend", "b"}, "Unknown quernctl image command."},
        {{"endpoint", "upsert", "--backend", "b", "--bogus"}, "Unknown argument: --bogus"},
    };
    for (const auto& c : cases) {
        ChildResult result = image(c.arguments);
        // The + 1 keeps the line break in the compared text. If the output has none, npos + 1
        // wraps to 0, the substring is empty and the comparison fails as it should.
        EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), std::string(c.message) + "\n")
            << c.message;
        EXPECT_NE(result.err.find(usage_first_line), std::string::npos) << c.message;
        EXPECT_EQ(result.status, 1) << c.message;
    }
    // 128 server arguments are what the unit reader accepts.
    ChildResult fits = image(enough);
    EXPECT_EQ(fits.status, 0) << fits.err;
    ServiceUnit parsed;
    std::string error;
    // Status 0 alone would show only that the writer accepts 128 arguments. Parsing the file shows
    // that the reader agrees with that limit.
    EXPECT_TRUE(svcmgr_parse_unit_text("b.quernservice", "b", service("b"), parsed, error))
        << error;
}

TEST_F(ImageCommands, AnOverlongRegistrationLineMakesTheFileInvalid) {
    // Recording a line this long still succeeds. The length is refused when a later command reads
    // the file.
    ASSERT_EQ(
        image({"backend", "upsert", "--backend", "b", "--name", std::string(8200, 'n')}).status, 0);
    std::string path = root + "/etc/quernhaven/registrations.d/b.quernregistration";
    // Adding a command to an existing registration file means reading it first, so the overlong
    // line stops this one too.
    ChildResult again = image({"log", "add", "--backend", "b", "--path", "/var/log/b"});
    EXPECT_EQ(again.err, "Could not read " + path + ".\n");
    EXPECT_EQ(again.status, 1);
    // No server is running here. The message is about the file alone, so the read failed before a
    // connection mattered.
    ChildResult apply = image({"apply"});
    EXPECT_EQ(apply.err, "Could not read " + path + ".\n");
    EXPECT_EQ(apply.status, 1);
}

TEST_F(ImageCommands, AddEndpointRecordsTheImageBackendAndItsEndpoint) {
    // The short ID is extended to the backend ID org.quernhaven.image.web, which then appears in
    // the file names, the endpoint ID and the socket path.
    ChildResult result = image({"add-endpoint", "--id", "web", "--name", "Web", "--port", "8080",
                                "--start", "eager", "--", "/bin/busybox", "httpd", "-f"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Added Web to the image.\n");
    std::string text = registration("org.quernhaven.image.web");
    EXPECT_NE(text.find(command_block(
                  {"backend", "upsert", "--backend", "org.quernhaven.image.web", "--name", "Web"})),
              std::string::npos);
    // No URL was given, so "/" is recorded. The port is replaced by the socket path, as with
    // endpoint upsert.
    EXPECT_NE(text.find(command_block(
                  {"endpoint", "upsert", "--backend", "org.quernhaven.image.web", "--endpoint-id",
                   "org.quernhaven.image.web:main", "--name", "Web", "--url", "/", "--socket-path",
                   "/run/user/0/org.quernhaven.image.web"})),
              std::string::npos);
    EXPECT_NE(service("org.quernhaven.image.web").find("Start=eager\n"), std::string::npos);
    // Here --listen is the value of --socket-argument, not an option, so the error is about giving
    // two ways to reach the server.
    ChildResult both = image({"add-app", "--id", "x", "--name", "X", "--port", "1",
                              "--socket-argument", "--listen", "--", "/bin/x"});
    EXPECT_EQ(both.err.substr(0, both.err.find('\n')),
              "Specify exactly one of --port or --socket-argument.");
    EXPECT_EQ(both.status, 1);
}

TEST_F(ImageCommands, CommandDefinitionsAreListedPercentEncoded) {
    // The name holds a space and a percent sign, and the last argument a tab. The definition file
    // keeps all three as they are; the listing has to encode two of them.
    ChildResult added = image(
        {"add-command", "--id", "shell", "--name", "a b%c", "--", "/bin/sh", "-c", "echo\thi"});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, "Added a b%c command to the image.\n");
    EXPECT_EQ(read_file(root + "/etc/quernhaven/commands.d/shell.querncommand"),
              "[Command]\nFormat=1\nID=shell\nName=a b%c\nWorkingDirectory=/root\nUser=root\n"
              "IconPath=\nExecutable=/bin/sh\nArgument=-c\nArgument=echo\thi\n");
    std::string folder = root + "/etc/quernhaven/commands.d/";
    // Written by hand to show what the reader tolerates: an unknown key, Mine, and a missing
    // IconPath do not keep the command out of the list.
    std::ofstream(folder + "a-extra.querncommand")
        << "[Command]\nFormat=1\nID=a-extra\nName=Extra\nWorkingDirectory=/\nUser=u\n"
           "Executable=/bin/true\nMine=kept\n";
    // A name of 256 characters is too long, so this definition must be left out of the list.
    std::ofstream(folder + "long.querncommand")
        << "[Command]\nFormat=1\nID=long\nName=" << std::string(256, 'n')
        << "\nWorkingDirectory=/\nUser=u\nExecutable=/bin/true\n";
    // The next two have valid-looking contents or beginnings but the wrong file names: one has
    // nothing before the extension, the other has .bak after it. Neither may be listed.
    std::ofstream(folder + ".querncommand") << "[Command]\nFormat=1\nID=x\nName=x\n"
                                               "WorkingDirectory=/\nUser=u\nExecutable=/bin/x\n";
    std::ofstream(folder + "b.querncommand.bak") << "[Command]\n";
    ChildResult listed = image({"list-commands"});
    // Definitions that are left out do not make the listing fail.
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Sorted, not in the order of creation: shell was added first. Tabs separate the fields, so a
    // tab in a value becomes %09 and a percent sign %25, while a space stays. The two tabs after
    // the user enclose the empty icon path.
    EXPECT_EQ(listed.out, "1\ta-extra\tExtra\t/\tu\t\t/bin/true\n"
                          "1\tshell\ta b%25c\t/root\troot\t\t/bin/sh\t-c\techo%09hi\n");
}

TEST_F(ImageCommands, PatternCharactersInTheRootAreNotExpanded) {
    // As a pattern this matches names that begin with img and end in a, and so not its own literal
    // name, which ends in a bracket. Expanding it would therefore both lose "one" and list "two".
    std::string odd = home.home + "/img*[a]";
    ASSERT_EQ(
        image({"add-command", "--root", odd, "--id", "one", "--name", "One", "--", "/bin/true"})
            .status,
        0);
    // A sibling that the pattern "img*[a]" would match must not be listed.
    ASSERT_EQ(image({"add-command", "--root", home.home + "/imgXa", "--id", "two", "--name", "Two",
                     "--", "/bin/true"})
                  .status,
              0);
    ChildResult listed = image({"list-commands", "--root", odd});
    EXPECT_EQ(listed.out, "1\tone\tOne\t/root\troot\t\t/bin/true\n");
    // A root that does not exist gives an empty list.
    EXPECT_EQ(image({"list-commands", "--root", home.home + "/none"}).out, "");
    EXPECT_EQ(image({"list-commands", "--all"}).err,
              "Unknown image list-commands argument: --all\n");
}

TEST_F(ImageCommands, ApplyRunsTheThreePassesInOrder) {
    // Nothing has been recorded yet, so apply has nothing to send and ends quietly, even without a
    // server.
    ChildResult nothing = image({"apply"});
    EXPECT_EQ(nothing.status, 0);
    EXPECT_EQ(nothing.out + nothing.err, "");
    ASSERT_EQ(
        image({"backend", "upsert", "--backend", "org.ex.a", "--name", "A", "--", "/usr/bin/srv"})
            .status,
        0);
    ASSERT_EQ(image({"endpoint", "upsert", "--backend", "org.ex.a", "--port", "8080"}).status, 0);
    std::string socket_path = home.runtime + "/api.sock";
    // The two answers differ in the u32, 0 or 1, and in the second text, which quernctl prints
    // when a command is refused.
    std::vector<uint8_t> ok = TestMessage().u16(100).u32(0).ref("").ref("").finish();
    std::vector<uint8_t> refused =
        TestMessage().u16(100).u32(1).ref("").ref("Backend not registered.\n").finish();
    // Declared outside the block so that the requests outlive the server that collected them.
    std::vector<std::vector<uint8_t>> requests;
    ChildResult result;
    {
        AnswerServer server;
        // One answer per expected request. The second one, for the log, is the refusal.
        ASSERT_TRUE(server.start_sequence(socket_path, user, {ok, refused, ok, ok}));
        // This environment is built afresh and lacks QUERNCTL_IMAGE_ROOT, so the root must be
        // given as an option.
        result = quernctl_run(
            user, {"image", "apply", "--root", root},
            test_home_environment(user, home, {"QUERNHAVEND_API_SOCKET=" + socket_path}));
        requests = server.requests;
    }
    EXPECT_EQ(result.err, "Backend not registered.\nRegistration failed: "
                          "org.ex.a.quernregistration, log add\n");
    // One refused command is enough for status 1, although the other three were accepted.
    EXPECT_EQ(result.status, 1);
    // Four requests show that the refusal did not stop the replay. The check must be fatal,
    // because requests[0] and requests[3] are read below.
    ASSERT_EQ(requests.size(), 4u);
    // The plain backend, then its log and endpoint, then the backend with its service file.
    std::vector<uint16_t> types;
    // Puts the type together from the first two bytes, low byte first: 10 and 0 give 10.
    for (const auto& request : requests)
        types.push_back(static_cast<uint16_t>(request[0] | request[1] << 8));
    // The backend command, type 10, comes at both ends. Between them are 16 for the log and 13 for
    // the endpoint.
    EXPECT_EQ(types, (std::vector<uint16_t>{10, 16, 13, 10}));
    std::string last(requests[3].begin(), requests[3].end());
    EXPECT_NE(last.find("/var/lib/quernhaven/services/org.ex.a.quernservice"), std::string::npos);
    // The first pass registers the backend without its service file, which is held back until the
    // log and endpoint have been sent.
    std::string first(requests[0].begin(), requests[0].end());
    EXPECT_EQ(first.find(".quernservice"), std::string::npos);
}

} // namespace
