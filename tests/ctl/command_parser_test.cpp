// quernctl's command line, run in-process: every failing line with its exact message and
// status, and what the accepted lines fill in.
#include "ctl/command_parser.h"
#include "ctl/command_runner.h"
#include "tests/ctl/capture.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Checks quernctl's parser by feeding it whole command lines. Failing lines sit in tables of
// FailingLine: check_failures sends each through run, which calls ctl_run_command and captures
// standard error along with the status. Accepted lines go through parse, which calls
// ctl_parse_command directly and leaves the filled CommandRequest for the test to inspect. Several
// tests use one request for a number of parses, which also checks that values from an earlier line
// don't linger.
struct FailingLine {
    std::vector<std::string> arguments; // after the program name
    std::string message;                // printed with a line feed, status 1
};

// The pointers in argv refer to the caller's strings, so those must outlive the call. Status
// starts at -1, which no test expects: if capture_stderr can't make its file it never runs the
// body, and the -1 then fails the check.
int run(const std::vector<std::string>& arguments, std::string& err) {
    std::vector<const char*> argv = {"quernctl"};
    for (const std::string& a : arguments)
        argv.push_back(a.c_str());
    int status = -1;
    err = capture_stderr([&] { status = ctl_run_command(int(argv.size()), argv.data()); });
    return status;
}

// The argument list has no null pointer at its end, so the parser has to go by the count.
bool parse(const std::vector<std::string>& arguments, CommandRequest& out, std::string& error) {
    std::vector<const char*> argv = {"quernctl"};
    for (const std::string& a : arguments)
        argv.push_back(a.c_str());
    return ctl_parse_command(int(argv.size()), argv.data(), out, error);
}

// Supplies a folder that should exist, so that a mount or build context gets past the existence
// check and the test reaches the rule it is after.
std::string temp_folder() {
    return std::filesystem::temp_directory_path().string();
}

void check_failures(const std::vector<FailingLine>& lines) {
    for (const FailingLine& line : lines) {
        std::string joined;
        for (const std::string& a : line.arguments)
            joined += a + " ";
        SCOPED_TRACE(joined);
        std::string err;
        // EXPECT keeps the loop going, so one run reports every failing line in the table.
        EXPECT_EQ(run(line.arguments, err), 1);
        EXPECT_EQ(err, line.message + "\n");
    }
}

// Kept in one place because six of the cases below, from a missing colon to a .. in the container
// path, give this same text.
const char mount_usage[] =
    "Use --mount HOST_FOLDER:/CONTAINER_FOLDER or HOST_FOLDER:/CONTAINER_FOLDER:ro.";
const char env_usage[] =
    "Use --env NAME=VALUE, or --env NAME to copy the variable from this environment.";

// The container lines here leave out --container and still get the message about the bad value, so
// values are checked before anything is found missing. Options belong to a command: --file is
// unknown to opener list but valid for opener query.
TEST(CtlParser, WordsAndOptionValues) {
    // An option with several spellings is reported under one name: --frontend-id and --id both
    // give --endpoint-id. An empty item in a capability list is an error, whereas the comma lists
    // of content-type add drop it. Port 65536 and 1025 CPUs are one above the largest accepted
    // values. 18446744073709551616 is one more than 64 bits can hold and must be refused, not
    // wrapped to 0.
    check_failures({
        {{}, "Usage: quernctl <resource> <action> [options]"},
        {{"backend"}, "Usage: quernctl <resource> <action> [options]"},
        {{"backend", "frob"}, "Unknown quernctl command."},
        {{"relay", "--socket"}, "Unknown quernctl command."},
        {{"container", "start"}, "Unknown quernctl command."},
        {{"image", "frob", "x"}, "Unknown quernctl command."},
        {{"bundled-app", "list"}, "Unknown quernctl command."},
        {{"backend", "upsert", "--backend"}, "Missing value for --backend"},
        {{"app", "upsert", "--frontend-id"}, "Missing value for --endpoint-id"},
        {{"app", "upsert", "--id"}, "Missing value for --endpoint-id"},
        {{"app", "upsert", "--icon-file"}, "Missing value for --icon-path"},
        {{"type", "add", "--type"}, "Missing value for --content-type"},
        {{"container", "upsert", "--created-at-milliseconds"},
         "Missing value for --created-at-milliseconds"},
        {{"backend", "list", "--bogus", "x"}, "Unknown argument: --bogus"},
        {{"opener", "list", "--file", "/x"}, "Unknown argument: --file"},
        {{"backend", "list", "extra"}, "Unknown argument: extra"},
        {{"app", "upsert", "--scheme", "HTTP"}, "Invalid app endpoint scheme."},
        {{"opener", "upsert", "--capabilities", "view,"}, "Invalid opener capabilities."},
        {{"opener", "upsert", "--capabilities", ""}, "Invalid opener capabilities."},
        {{"opener", "upsert", "--capabilities", "view,,edit"}, "Invalid opener capabilities."},
        {{"opener", "upsert", "--capabilities", "read"}, "Invalid opener capabilities."},
        {{"app", "upsert", "--port", "0"}, "Invalid port."},
        {{"app", "upsert", "--port", "65536"}, "Invalid port."},
        {{"app", "upsert", "--port", "+80"}, "Invalid port."},
        {{"app", "upsert", "--port", "80x"}, "Invalid port."},
        {{"app", "upsert", "--port", ""}, "Invalid port."},
        {{"opener", "upsert", "--rank", "2147483648"}, "Invalid rank."},
        {{"opener", "upsert", "--rank", "-1"}, "Invalid rank."},
        {{"bundled-app", "install", "--scope", "global"},
         "Invalid bundled-app scope; use user or system."},
        {{"container", "upsert", "--cpus", "1025"}, "Invalid --cpus value."},
        {{"container", "upsert", "--cpus", "0"}, "Invalid --cpus value."},
        {{"container", "upsert", "--memory-mb", "1073741825"}, "Invalid --memory-mb value."},
        {{"container", "upsert", "--created-at-milliseconds", "18446744073709551616"},
         "Invalid --created-at-milliseconds value."},
    });
}

TEST(CtlParser, ChecksAfterTheOptions) {
    // These rules look at the line as a whole, so they apply once the options are read. An empty
    // --key counts as missing. A container identifier alone is refused because it carries nothing
    // to register, a runtime name needs its provider, and --sealed needs a build context. A build
    // context folder that doesn't exist is refused with its path in the message.
    check_failures({
        {{"bundled-app", "uninstall"}, "Missing bundled-app backend identifier."},
        {{"bundled-app", "install", "--backend", "b"},
         "Missing --stage-root for bundled-app install."},
        {{"resource", "get"}, "Missing resource key."},
        {{"resource", "set", "--key", ""}, "Missing resource key."},
        {{"container", "remove"}, "Missing container identifier."},
        {{"container", "upsert", "--container", "c"},
         "Nothing to register; pass --name, --provider, --build-context, or another container "
         "field."},
        {{"container", "upsert", "--container", "c", "--runtime-name", "r"},
         "Use --provider together with --runtime-name."},
        {{"container", "upsert", "--container", "c", "--build-context", "/x",
          "--quernhaven-build-context"},
         "Use either --build-context or --quernhaven-build-context, not both."},
        {{"container", "upsert", "--container", "c", "--sealed"},
         "--self-modifying and --sealed need --build-context or --quernhaven-build-context."},
        {{"container", "upsert", "--container", "c", "--build-context", "/nonexistent/qh-ctx"},
         "The build context folder does not exist: /nonexistent/qh-ctx"},
        {{"opener", "query"},
         "Usage: quernctl opener query --file PATH [--content-type TYPE]\n"
         "       quernctl opener query --content-type TYPE"},
    });
}

// None of these lines names a container, yet each reports its list option, so the list values are
// checked before the missing identifier.
TEST(CtlParser, ContainerListOptions) {
    std::string dir = temp_folder();
    // This has no colon either, so the length message shows that the length is checked before the
    // shape of the value.
    std::string long_value(8192, 'a');
    // /srv and /srv/:ro count as one container path, since the mode and the trailing slash are no
    // part of it. Host port 12345678 is eight characters, one over the limit of seven. The bytes
    // ed a0 80 have the shape of a three-byte UTF-8 character but encode U+D800, a surrogate,
    // which UTF-8 forbids. --clear-env clashes with --env in either order, and also with itself.
    check_failures({
        {{"container", "upsert", "--mount", "/data:/"}, mount_usage},
        {{"container", "upsert", "--mount", dir + ":/a/../b"}, mount_usage},
        {{"container", "upsert", "--mount", dir + ":/a//b"}, mount_usage},
        {{"container", "upsert", "--mount", dir + ":srv"}, mount_usage},
        {{"container", "upsert", "--mount", ":/srv"}, mount_usage},
        {{"container", "upsert", "--mount", "/srv"}, mount_usage},
        {{"container", "upsert", "--mount", long_value}, "The --mount value is too long."},
        {{"container", "upsert", "--mount", dir + ":/var/lib/quernhaven/project/"},
         "/var/lib/quernhaven/project is reserved. Use --self-modifying to mount the build "
         "context there."},
        {{"container", "upsert", "--mount", "/nonexistent/qh-m:/srv"},
         "The folder to mount does not exist: /nonexistent/qh-m"},
        {{"container", "upsert", "--mount", dir + ":/srv,x"},
         "Mounted folder paths can't contain commas, quotes, or line breaks."},
        {{"container", "upsert", "--mount", dir + ":/srv", "--mount", dir + ":/srv/:ro"},
         "More than one --mount uses /srv"},
        {{"container", "upsert", "--publish", "8080"}, "Use --publish HOST_PORT:CONTAINER_PORT."},
        {{"container", "upsert", "--publish", "0:80"}, "Use --publish HOST_PORT:CONTAINER_PORT."},
        {{"container", "upsert", "--publish", "12345678:80"},
         "Use --publish HOST_PORT:CONTAINER_PORT."},
        {{"container", "upsert", "--publish", "80:80:80"},
         "Use --publish HOST_PORT:CONTAINER_PORT."},
        {{"container", "upsert", "--publish", "80:70000"},
         "Use --publish HOST_PORT:CONTAINER_PORT."},
        {{"container", "upsert", "--publish", "8080:80", "--publish", "8080:81"},
         "More than one --publish uses host port 8080"},
        {{"container", "upsert", "--env", "1ABC=x"}, env_usage},
        {{"container", "upsert", "--env", "=x"}, env_usage},
        {{"container", "upsert", "--env", "A-B=x"}, env_usage},
        {{"container", "upsert", "--env", "QH_CTL_SURELY_UNSET"},
         "This environment variable isn't set: QH_CTL_SURELY_UNSET"},
        {{"container", "upsert", "--env", "A=1", "--env", "A=2"}, "More than one --env sets A"},
        {{"container", "upsert", "--env", "A=\xff"}, "Environment variable values must be UTF-8."},
        {{"container", "upsert", "--env", "A=\xed\xa0\x80"},
         "Environment variable values must be UTF-8."},
        {{"container", "upsert", "--clear-env", "--env", "A=1"},
         "--clear-env can't be combined with options that add to the same list."},
        {{"container", "upsert", "--env", "A=1", "--clear-env"},
         "--clear-env can't be combined with options that add to the same list."},
        {{"container", "upsert", "--clear-env", "--clear-env"},
         "--clear-env can't be combined with options that add to the same list."},
        {{"container", "upsert", "--publish", "1:1", "--clear-ports"},
         "--clear-ports can't be combined with options that add to the same list."},
        {{"container", "upsert", "--clear-mounts", "--mount", dir + ":/srv"},
         "--clear-mounts can't be combined with options that add to the same list."},
    });
}

// The service-manager options differ by platform, so each build checks its own half. Giving two
// values is refused on both, even when the same option is repeated.
TEST(CtlParser, ServiceManagerOptionsOfThisPlatform) {
#ifdef _WIN32
    check_failures({
        {{"backend", "upsert", "--unit", "a.service"},
         "--unit is not supported on Windows. Use --windows-task."},
        {{"backend", "upsert", "--systemd-unit", "a.service"},
         "--systemd-unit is not supported on Windows. Use --windows-task."},
        {{"backend", "upsert", "--quernservice", "a"},
         "--quernservice is not supported on Windows. Use --windows-task."},
        {{"backend", "upsert", "--launchd-plist", "a"},
         "--launchd-plist is not supported on Windows. Use --windows-task."},
        {{"backend", "upsert", "--windows-task", "\\A", "--windows-task", "\\B"},
         "Specify only one service-manager value."},
        {{"bundled-app", "install", "--backend", "b", "--stage-root", "C:\\stage"},
         "quernctl bundled-app install is not supported by Quern Haven on Windows."},
    });
    CommandRequest request;
    std::string error;
    ASSERT_TRUE(parse({"backend", "upsert", "--windows-task", "\\Quern\\A"}, request, error));
    EXPECT_EQ(request.backend_flags, ctl_backend_windows_task);
    EXPECT_EQ(request.service_path, "\\Quern\\A");
#else
    check_failures({
        {{"backend", "upsert", "--windows-task", "\\A"},
         "--windows-task is only supported on Windows."},
        {{"backend", "upsert", "--unit", "a.service", "--launchd-plist", "/p"},
         "Specify only one service-manager value."},
        {{"backend", "upsert", "--unit", "a.service", "--unit", "b.service"},
         "Specify only one service-manager value."},
        {{"backend", "upsert", "--systemd-unit"}, "Missing value for --unit"},
    });
    CommandRequest request;
    std::string error;
    ASSERT_TRUE(parse(
        {"backend", "upsert", "--quernservice", "/s/a.quernservice", "--quernhaven-owns", "1"},
        request, error));
    EXPECT_EQ(request.type, 10);
    EXPECT_EQ(request.backend_flags, ctl_backend_service_file | ctl_backend_owned);
    EXPECT_EQ(request.service_path, "/s/a.quernservice");
    // TRUE is accepted without an error but doesn't turn ownership on, while 1 does above. The
    // zero also shows that the service-file bit of the previous line is gone.
    ASSERT_TRUE(parse({"backend", "upsert", "--quernhaven-owns", "TRUE"}, request, error));
    EXPECT_EQ(request.backend_flags, 0);
#endif
}

TEST(CtlParser, AcceptedLinesFillTheRequest) {
    CommandRequest request;
    std::string error;
    // The path is stored as typed, without a leading slash; ctl_endpoint_prepare adds that later.
    // --frontend-id fills the same field as --endpoint-id.
    ASSERT_TRUE(parse({"app", "upsert", "--path", "x", "--frontend-id", "f"}, request, error));
    EXPECT_EQ(request.type, 13);
    EXPECT_EQ(request.endpoint_path, "x");
    EXPECT_EQ(request.endpoint_id, "f");
    ASSERT_TRUE(parse({"endpoint", "remove", "--port", "65535"}, request, error));
    EXPECT_EQ(request.type, 14);
    EXPECT_EQ(request.port, 65535u);
    // --path depends on the resource: here it fills log_path, and endpoint_path must be empty
    // again although the first line set it to x.
    ASSERT_TRUE(parse({"log", "add", "--path", "/l"}, request, error));
    EXPECT_EQ(request.log_path, "/l");
    EXPECT_EQ(request.endpoint_path, "");
    // viewer stands for bit 1, the one that prints as view, and edit is 2, so the list gives 1 | 2
    // = 3. The rank is the largest accepted; one more is refused in WordsAndOptionValues.
    ASSERT_TRUE(parse({"opener", "upsert", "--capabilities", "viewer,edit", "--rank", "2147483647",
                       "--type", "public.text"},
                      request, error));
    EXPECT_EQ(request.capabilities, 3u);
    EXPECT_EQ(request.rank, 2147483647);
    EXPECT_EQ(request.content_type, "public.text");
    ASSERT_TRUE(parse({"opener", "upsert", "--capabilities", "editor"}, request, error));
    EXPECT_EQ(request.capabilities, 2u);
    ASSERT_TRUE(parse({"bundled-app", "uninstall", "--backend", "b"}, request, error));
    EXPECT_EQ(request.type, 27);
    EXPECT_EQ(request.action_word, "uninstall");
    EXPECT_EQ(request.bundled_app_scope, "user");
    ASSERT_TRUE(parse({"type", "list", "--icons"}, request, error));
    EXPECT_EQ(request.type, 21);
    EXPECT_TRUE(request.icons);
}

TEST(CtlParser, ContainerRegistrationFields) {
    CommandRequest request;
    std::string error;
    // One option sets two container flags but a single mask bit, the one for the build context.
    ASSERT_TRUE(parse({"container", "upsert", "--container", "c", "--quernhaven-build-context"},
                      request, error));
    EXPECT_EQ(request.field_mask, ctl_field_build_context);
    EXPECT_EQ(request.container_flags,
              ctl_container_owns_build_context | ctl_container_self_modifying);
    // --sealed takes the self-modifying flag away again, even with --self-modifying on the same
    // line.
    ASSERT_TRUE(parse({"container", "upsert", "--container", "c", "--self-modifying", "--sealed",
                       "--quernhaven-build-context"},
                      request, error));
    EXPECT_EQ(request.container_flags, ctl_container_owns_build_context);
    std::string dir = temp_folder();
    ASSERT_TRUE(parse({"container",
                       "upsert",
                       "--container",
                       "c",
                       "--build-context",
                       dir,
                       "--self-modifying",
                       "--name",
                       "N",
                       "--provider",
                       "docker",
                       "--runtime-name",
                       "r",
                       "--quernhaven-owns-runtime",
                       "yes",
                       "--cpus",
                       "1024",
                       "--memory-mb",
                       "1073741824",
                       "--created-at-milliseconds",
                       "18446744073709551615"},
                      request, error))
        << error;
    // 0x7f is seven bits: name, provider, build context, runtime ownership, CPUs, memory and
    // creation time. --runtime-name and --self-modifying add none of their own.
    EXPECT_EQ(request.field_mask, 0x7fu);
    EXPECT_EQ(request.container_flags, ctl_container_owns_runtime | ctl_container_self_modifying);
    EXPECT_EQ(request.cpus, 1024u);
    EXPECT_EQ(request.memory_mb, 1073741824u);
    EXPECT_EQ(request.created_at_milliseconds, UINT64_MAX);
    EXPECT_FALSE(request.build_context_resolved.empty());
    // Answering no sets the mask bit and leaves the flag at 0, so an explicit no differs from
    // leaving the option out.
    ASSERT_TRUE(parse({"container", "upsert", "--container", "c", "--quernhaven-owns-runtime", "no",
                       "--name", "N"},
                      request, error));
    EXPECT_EQ(request.field_mask, ctl_field_owns_runtime | ctl_field_name);
    EXPECT_EQ(request.container_flags, 0u);
}

TEST(CtlParser, ContainerListsAreParsed) {
    std::string dir = temp_folder();
#ifdef _WIN32
    _putenv_s("QH_CTL_COPIED", "copied value");
#else
    setenv("QH_CTL_COPIED", "copied value", 1);
#endif
    CommandRequest request;
    std::string error;
    // On Windows the folder can begin with a drive, as in C:\Temp:/srv:ro, so the host part can't
    // simply end at the first colon.
    ASSERT_TRUE(parse({"container", "upsert",         "--container", "c",
                       "--mount",   dir + ":/srv:ro", "--mount",     dir + ":/data/",
                       "--mount",   dir + ":/x:rw",   "--publish",   "8080:80",
                       "--publish", "0009090:000443", "--env",       "QH_CTL_COPIED",
                       "--env",     "B=x=y",          "--env",       "E="},
                      request, error))
        << error;
    // Each list is tested for presence before its size, because an absent list and an empty one
    // are different results; the end of this test expects both.
    ASSERT_TRUE(request.mounts);
    ASSERT_EQ(request.mounts->size(), 3u);
    EXPECT_EQ((*request.mounts)[0].guest_path, "/srv");
    EXPECT_TRUE((*request.mounts)[0].read_only);
    EXPECT_EQ((*request.mounts)[1].guest_path, "/data");
    EXPECT_FALSE((*request.mounts)[1].read_only);
    EXPECT_FALSE((*request.mounts)[2].read_only);
    ASSERT_TRUE(request.published_ports);
    ASSERT_EQ(request.published_ports->size(), 2u);
    EXPECT_EQ((*request.published_ports)[0].host_port, 8080u);
    EXPECT_EQ((*request.published_ports)[0].container_port, 80u);
    // Only the host part has a length limit (7); the container port is just a number.
    EXPECT_EQ((*request.published_ports)[1].host_port, 9090u);
    EXPECT_EQ((*request.published_ports)[1].container_port, 443u);
    ASSERT_TRUE(request.environment);
    ASSERT_EQ(request.environment->size(), 3u);
    EXPECT_EQ((*request.environment)[0].value, "copied value");
    // The split is at the first equals sign, so later ones belong to the value.
    EXPECT_EQ((*request.environment)[1].value, "x=y");
    EXPECT_EQ((*request.environment)[2].value, "");
    // The three lists have no mask bits, and giving them alone still counts as something to
    // register.
    EXPECT_EQ(request.field_mask, 0u);

    // --clear-mounts leaves a list that is present and empty, while the untouched lists are
    // absent. Those two were filled by the line before, so this also shows that parsing resets
    // them.
    ASSERT_TRUE(
        parse({"container", "upsert", "--container", "c", "--clear-mounts"}, request, error));
    ASSERT_TRUE(request.mounts);
    EXPECT_TRUE(request.mounts->empty());
    EXPECT_FALSE(request.published_ports);
    EXPECT_FALSE(request.environment);
}

TEST(CtlParser, OpenerQueryFileIsMadeAbsolute) {
    CommandRequest request;
    std::string error;
    ASSERT_TRUE(parse({"opener", "query", "--type", "public.text"}, request, error));
    EXPECT_FALSE(request.file_given);
    // The expected paths are built from the current folder, since a relative --file is resolved
    // against it. The test creates none of these files.
    std::string cwd = std::filesystem::current_path().string();
#ifdef _WIN32
    ASSERT_TRUE(parse({"opener", "query", "--file", "notes.txt"}, request, error));
    EXPECT_EQ(request.file_resolved, cwd + "\\notes.txt");
#else
    // The ./ is removed, not kept in the middle of the result.
    ASSERT_TRUE(parse({"opener", "query", "--file", "./notes.txt"}, request, error));
    EXPECT_EQ(request.file_resolved, cwd + "/notes.txt");
    ASSERT_TRUE(parse({"opener", "query", "--file", "."}, request, error));
    EXPECT_EQ(request.file_resolved, cwd);
    ASSERT_TRUE(parse({"opener", "query", "--file", "/abs/f"}, request, error));
    EXPECT_EQ(request.file_resolved, "/abs/f");
    // getenv returns null when HOME is unset, and a string can't be built from null; the empty
    // string then skips the check.
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    if (!home.empty()) {
        ASSERT_TRUE(parse({"opener", "query", "--file", "~/f"}, request, error));
        EXPECT_EQ(request.file_resolved, home + "/f");
    }
    // Only a ~ directly before a slash means the home folder here; ~user is an ordinary name in
    // the current folder.
    ASSERT_TRUE(parse({"opener", "query", "--file", "~user/f"}, request, error));
    EXPECT_EQ(request.file_resolved, cwd + "/~user/f");
#endif
}

} // namespace
