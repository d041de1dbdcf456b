// The host's update check and uninstall against the update server fixture: the exact request
// of a check, the versions it accepts, the check operation's text with the apps behind their
// cached version, and an uninstall with a signed uninstaller.
#include "common/byte_buffer.h"
#include "common/registry_store.h"
#include "tests/common/temp_folder.h"
#include "tests/windows/host/update_server/update_fixture.h"
#include "windows/host/host_settings.h"
#include "windows/host/host_uninstall.h"
#include "windows/host/host_update_win32.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/task_xml.h"
#include "windows/host/test_task_engine_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/update_check_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <windows.h>
#include <zlib.h>

namespace {

namespace fs = std::filesystem;
using update_fixture::read_file;

// Both paths are fixed at build time. The probe carries out an update or uninstall in a process of
// its own, and the limited launcher takes the probe's command line as its arguments.
const std::string kProbe = QH_UPDATE_PROBE_EXE;
const std::string kLimited = QH_LIMITED_LAUNCHER_EXE;

// Creates the parent folders first, so a case may name a nested path that does not exist yet.
// Binary mode keeps line ends as given, which matters for answers such as "1.10.0\r\n".
void write_text(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Builds the "major.minor.build" text that a check must send as osVersion. RtlGetVersion is looked
// up at run time in ntdll and reports the system's version whatever the executable's manifest
// says. If the lookup or the call fails, the result is "unknown".
std::string os_version() {
    using Query = LONG(WINAPI*)(OSVERSIONINFOW*);
    auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW info{};
    // The size has to be set before the call, because the function reads it to tell which
    // structure it was given.
    info.dwOSVersionInfoSize = sizeof info;
    if (!query || query(&info) != 0) return "unknown";
    return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
}

// Drops the log's final newline first, so that the last break found is the one before the last
// line: "A\nB\n" becomes "A\nB" and gives "B". A log of one line is returned whole, and an empty
// log gives an empty string.
std::string last_request() {
    std::string log = read_file(update_fixture::file("requests.log"));
    if (!log.empty() && log.back() == '\n') log.pop_back();
    size_t line = log.rfind('\n');
    return line == std::string::npos ? log : log.substr(line + 1);
}

// Reads a text out of a reply. Eight bytes at the given position hold its offset, counted from the
// start of the reply, and its length. Those eight bytes are read unchecked, so the reply must
// reach at least that far.
std::string field(const ByteBuffer& reply, size_t at) {
    uint32_t offset = bytebuf_load_u32(reply.data + at);
    uint32_t length = bytebuf_load_u32(reply.data + at + 4);
    // The length is compared with what is left after the offset, because a 32-bit sum could wrap:
    // offset 30 plus length 0xFFFFFFF0 would come out as 14 and pass. The first test keeps the
    // subtraction from going below zero.
    if (offset > reply.length || length > reply.length - offset) return "<bad reference>";
    return std::string(reinterpret_cast<const char*>(reply.data) + offset, length);
}

// These names are appended to the fixture's Windows path, hence the backslashes; the requests for
// the same files use forward slashes.
const std::string kLatest = "latest\\windows-version.txt";
const std::string kDrawerVersion = "apps\\Drawer\\version.txt";

// The server's answers of a case, removed again afterwards.
struct Served {
    // Holds full paths, not the names given to put. A test that copies a binary into the served
    // folder adds its path here by hand to have it removed as well.
    std::vector<std::string> files;
    void put(const std::string& name, const std::string& text) {
        write_text(update_fixture::served(name), text);
        files.push_back(update_fixture::served(name));
    }
    // Runs at the end of a case and also when an ASSERT leaves the test early, so one case's
    // answers do not reach the next. The error code overload keeps a failed removal from throwing
    // out of the destructor.
    ~Served() {
        std::error_code ignored;
        for (const std::string& f : files)
            fs::remove(f, ignored);
    }
};

} // namespace

TEST(UpdateCheckServer, RequestCarriesTheHeartbeatAndOnlyStrictVersionsCount) {
    UPDATE_FIXTURE_REQUIRED();
    struct Case {
        const char* answer;
        bool ok;
        const char* latest; // stored afterwards
    } cases[] = {
        {"1.10.0\r\n", true, "1.10.0"}, {"1.2.3a", false, "1.10.0"}, {"65536.0.0", false, "1.10.0"},
        {"1. 2.3", false, "1.10.0"},    {"0.9.1 \n", true, "0.9.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Lives for one round of the loop, so after the last case the version file is gone again.
        // The request after the loop relies on that to get its 404.
        Served served;
        served.put(kLatest, c.answer);
        char message[256] = "";
        EXPECT_EQ(update_check_request("extra", message, sizeof message), c.ok) << message;
        if (!c.ok) EXPECT_STREQ(message, "The update server returned an invalid version.");
        EXPECT_EQ(update_latest_version(), c.latest);
        // Compares the whole request line, so the order and spelling of the parameters are fixed
        // too. The "extra" passed to the check comes back as the heartbeat value.
        EXPECT_EQ(last_request(),
                  "GET /quern-haven/latest/windows-version.txt?heartbeat=extra&os=windows&"
                  "osVersion=" +
                      os_version() + "&arch=x86_64&serviceManager=task-scheduler&appVersion=" +
                      host_setting_version + " HTTP/1.1");
    }
    char message[256] = "";
    EXPECT_FALSE(update_check_request("extra", message, sizeof message));
    EXPECT_STREQ(message, "The update server returned HTTP 404.");
}

// Flags are 5 when a newer host version is offered, 1 when the check succeeds without one and 0
// when it fails; waiting app updates do not change them. The host's own version must be at least
// 1.0.0 and below 1.10.0 for the table to hold.
TEST(UpdateCheckServer, CheckOperationNamesTheAppsBehindTheirCachedVersion) {
    UPDATE_FIXTURE_REQUIRED();
    TempFolder folder;
    HostState state;
    host_state_init(state);
    state.state_folder = _strdup(folder.path.string().c_str());
    state.registry_path = _strdup(folder.file("registry.qrwa").c_str());
    state.service_name = _strdup("");
    RegistryModel model;
    std::string error;
    ASSERT_TRUE(registry_load(model, state.registry_path, true, error)) << error;
    ASSERT_TRUE(registry_backend_upsert(model, "org.quernhaven.Drawer", "Drawer", "", "", false));
    ASSERT_TRUE(registry_close(model, true, error)) << error;
    std::string drawer = folder.file("apps/org.quernhaven.Drawer");
    // The "current" file names the folder of the active app version, and the "version" file in
    // that folder holds the installed version. The loop rewrites only the latter.
    write_text(drawer + "/current", "00000000000000aa");
    struct Case {
        const char* latest;
        const char* drawer_latest; // served for Drawer; null: none (the cache stays)
        const char* installed;
        uint32_t flags;
        const char* text;
    } cases[] = {
        {"1.10.0", "2.0.0", "1.5.0", 5,
         "A newer version of Quern Haven is available. App updates are available: Drawer."},
        {"1.0.0", "2.0.0", "2.0.0", 1, "Quern Haven is up to date."},
        {"1.0.0", nullptr, "1.9.0", 1,
         "Quern Haven is up to date. App updates are available: Drawer."},
        {"0.1", "2.0.0", "1.0.0", 0, "The update server returned an invalid version."},
    };
    // The cached Drawer version carries over between cases. In the third nothing is served for
    // Drawer, so the 2.0.0 cached before stays and the installed 1.9.0 is reported as behind. In
    // the second, 2.0.0 equals the cache and is not named. In the last, the host version "0.1" is
    // invalid, so the text is the error alone although 1.0.0 is behind as well.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Served served;
        served.put(kLatest, c.latest);
        if (c.drawer_latest) served.put(kDrawerVersion, c.drawer_latest);
        write_text(drawer + "/00000000000000aa/version", std::string(c.installed) + "\n");
        ByteBuffer reply;
        // True means that the operation was answered, not that the check succeeded: the last case
        // returns true as well, with its failure in the flags and the text.
        ASSERT_TRUE(host_update_operation(reply, state, "checkUpdate"));
        // Has to come before the reads below. The flags take bytes 0 to 3 and the two references
        // end at byte 20, within the 28 required here.
        ASSERT_GE(reply.length, 28u);
        EXPECT_EQ(bytebuf_load_u32(reply.data), c.flags);
        EXPECT_EQ(field(reply, 4), c.text);
        EXPECT_EQ(field(reply, 12), host_setting_version);
        // The same line is expected after each case, including the one without an answer for
        // Drawer and the one whose host check fails.
        EXPECT_EQ(read_file(folder.file("app-versions")), "org.quernhaven.Drawer\t2.0.0\n");
        // A check must leave the host running even when it reports a newer version with flags 5.
        EXPECT_FALSE(host_update_answer_stops_host("checkUpdate", reply));
        bytebuf_free(reply);
    }
    host_state_free(state);
}

namespace {

// Makes an uninstall log that is nothing but a header: zeros, the identifier at the start, flags
// set to 1 and a checksum.
std::vector<uint8_t> admin_log() {
    std::vector<uint8_t> h(UNINSTALL_HEADER_SIZE, 0);
    std::memcpy(h.data(), UNINSTALL_LOG_ID, std::strlen(UNINSTALL_LOG_ID));
    bytebuf_store_u32(h.data() + UNINSTALL_HEADER_FLAGS_AT, 1);
    // Written last, because the checksum covers the bytes before its own field. A change to those
    // bytes after this step would make the header invalid.
    bytebuf_store_u32(h.data() + UNINSTALL_HEADER_CRC_AT,
                      static_cast<uint32_t>(crc32(0L, h.data(), UNINSTALL_HEADER_CRC_AT)));
    return h;
}

// The current time as one number in units of 100 ns, joined from the two 32-bit halves of a
// FILETIME.
uint64_t now_units() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// Runs the probe through the limited launcher and collects its output and errors from one file.
// The result is 98 if the process could not start, 99 if it did not end within 60 seconds, and
// otherwise its exit code. With 98 the out string is left as it was.
DWORD run_limited(const std::string& args, const TempFolder& folder, std::string& out) {
    std::string out_path = folder.file("probe.out");
    // The child can write to the file only if the handle is inheritable and CreateProcessW is told
    // to inherit handles; both are set here.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    wchar_t* w = win_utf8_to_wide(out_path.c_str());
    UniqueHandle o(CreateFileW(w, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    std::free(w);
    STARTUPINFOW startup{sizeof startup};
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = o.get();
    startup.hStdError = o.get();
    std::string command = "\"" + kLimited + "\" \"" + kProbe + "\" " + args;
    // CreateProcessW may change the command line in place, so it gets a writable buffer of its
    // own, freed after the call.
    wchar_t* line = win_utf8_to_wide(command.c_str());
    PROCESS_INFORMATION info{};
    BOOL started =
        CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    std::free(line);
    if (!started) return 98;
    CloseHandle(info.hThread);
    UniqueHandle process(info.hProcess);
    DWORD code = 99;
    if (WaitForSingleObject(process.get(), 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.get(), &code);
    o.reset();
    out = read_file(out_path);
    return code;
}

} // namespace

// The refused program has to come first: both cases share one task folder, and the task written
// for the accepted one would otherwise still be there when the refused case looks for none.
TEST(UninstallServer, SignedUninstallerIsScheduledAndTheHostStops) {
    UPDATE_FIXTURE_REQUIRED();
    TempFolder tasks;
    // The probe inherits this variable, which leads its tasks to the temporary folder, where each
    // is kept as an XML file. The ops pointer set next affects this process alone and serves the
    // removal at the end.
    SetEnvironmentVariableA("QH_TEST_TASKS", tasks.path.string().c_str());
    task_session_ops = &test_task_engine_ops;
    std::string sid = win_taken(win_current_user_sid());
    std::string task = "\\QuernHaven-Uninstall-" + sid;
    struct Case {
        const char* program;
        const char* out;
        bool scheduled;
    } cases[] = {
        {"other.exe",
         "0\nThe Windows uninstaller does not have a trusted Quern Haven signature.\n\n\n0\n",
         false},
        {"trusted.exe",
         "1\nUninstalling Quern Haven. This connection will close shortly.\n\n\n10\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        TempFolder program, state;
        ASSERT_TRUE(CopyFileA(update_fixture::file(std::string("programs\\") + c.program).c_str(),
                              program.file("unins000.exe").c_str(), FALSE));
        // The log is placed beside the uninstaller under the matching name, so the probe finds the
        // pair in the program folder passed to it.
        std::vector<uint8_t> log = admin_log();
        std::ofstream(program.file("unins000.dat"), std::ios::binary)
            .write(reinterpret_cast<const char*>(log.data()),
                   static_cast<std::streamsize>(log.size()));
        std::string before, after, out;
        // 50000000 units of 100 ns are 5 seconds. Taking the time before and after the run gives
        // the two limits between which the task's start must lie, however long the probe took.
        uninstall_utc_text(now_units() + 50000000ull, before);
        ASSERT_EQ(run_limited("uninstallQuernHaven \"" + program.path.string() + "\" \"" +
                                  state.path.string() + "\"",
                              program, out),
                  0u);
        uninstall_utc_text(now_units() + 50000000ull, after);
        EXPECT_EQ(out, c.out);
        std::string dat = read_file(program.file("unins000.dat"));
        // The flags must have gone from 1 to 0 with the file size unchanged, and that also when
        // the uninstaller's signature is refused.
        ASSERT_EQ(dat.size(), UNINSTALL_HEADER_SIZE);
        EXPECT_EQ(bytebuf_load_u32(reinterpret_cast<const uint8_t*>(dat.data()) +
                                   UNINSTALL_HEADER_FLAGS_AT),
                  0u);
        // The task's file name lacks the leading backslash of its path. A file that does not exist
        // reads as empty, which is how the refused case shows that no task was made.
        std::string xml = read_file(tasks.file(task.substr(1) + ".xml"));
        EXPECT_EQ(!xml.empty(), c.scheduled);
        if (!c.scheduled) continue;
        std::string start, command;
        ASSERT_TRUE(task_xml_element_text(xml, "StartBoundary", start));
        // Comparing as text is enough, because both are UTC times written from the year down to
        // the second.
        EXPECT_GE(start, before);
        EXPECT_LE(start, after);
        ASSERT_TRUE(task_xml_element_text(xml, "Command", command));
        std::string want = program.file("unins000.exe");
        for (char& ch : want)
            if (ch == '/') ch = '\\';
        EXPECT_EQ(command, want);
    }
    // The removal must come before the pointer is put back, or it would go to the real scheduler.
    // The pointer and the variable belong to the whole process, so later tests depend on both
    // being restored.
    task_scheduler_op(task.c_str(), "remove", nullptr, nullptr);
    task_session_ops = &task_com_ops;
    SetEnvironmentVariableA("QH_TEST_TASKS", nullptr);
}

namespace {

std::string local_app_data() {
    return win_taken(win_known_folder(FOLDERID_LocalAppData));
}

// The probe elevated (as Wine makes every process) or through the limited launcher.
DWORD run_probe(bool limited, const std::string& args, const TempFolder& folder, std::string& out) {
    // Both ways use the same output file and the same codes 98 and 99, so a caller can treat them
    // alike.
    if (limited) return run_limited(args, folder, out);
    std::string out_path = folder.file("probe.out");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    wchar_t* w = win_utf8_to_wide(out_path.c_str());
    UniqueHandle o(CreateFileW(w, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    std::free(w);
    STARTUPINFOW startup{sizeof startup};
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = o.get();
    startup.hStdError = o.get();
    wchar_t* line = win_utf8_to_wide(("\"" + kProbe + "\" " + args).c_str());
    PROCESS_INFORMATION info{};
    BOOL started =
        CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    std::free(line);
    if (!started) return 98;
    CloseHandle(info.hThread);
    UniqueHandle process(info.hProcess);
    DWORD code = 99;
    if (WaitForSingleObject(process.get(), 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.get(), &code);
    o.reset();
    out = read_file(out_path);
    return code;
}

} // namespace

// A newer release whose installer cannot be staged leaves no staged files and no task, and an
// earlier staging folder is cleared once the update task is known not to run.
TEST(UpdateApplyServer, RefusedStagingLeavesNothingBehind) {
    UPDATE_FIXTURE_REQUIRED();
    TempFolder tasks;
    SetEnvironmentVariableA("QH_TEST_TASKS", tasks.path.string().c_str());
    SetEnvironmentVariableA("QH_PROBE_UPDATE_HOST", "localhost");
    // This is the user's real local application data folder, not a temporary one, so each case
    // fills it and clears it again.
    std::string staging = local_app_data() + "\\QuernHavenUpdates";
    std::string installer = "latest\\quern-haven-windows-x64-setup.exe";
    // The cases stop at successive points. The elevated one is refused before staging, the second
    // finds no installer to download, and the third gets a signed program whose version does not
    // match the advertised 1.10.0.
    struct Case {
        const char* what;
        bool limited;
        const char* program; // served as the installer; null: none
        const char* text;
    } cases[] = {
        {"elevated", false, "trusted.exe",
         "Update Quern Haven from your ordinary Windows user session."},
        {"no installer", true, nullptr, "The update server returned HTTP 404."},
        {"no version resource", true, "trusted.exe",
         "The signed installer version does not match the advertised Windows release."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Served served;
        served.put(kLatest, "1.10.0\n");
        if (c.program) {
            ASSERT_TRUE(
                CopyFileA(update_fixture::file(std::string("programs\\") + c.program).c_str(),
                          update_fixture::served(installer).c_str(), FALSE));
            // The installer is copied rather than written with put, so its path is added by hand
            // to be removed with the other answers.
            served.files.push_back(update_fixture::served(installer));
        }
        fs::create_directories(staging + "\\{OLDER}");
        write_text(staging + "\\{OLDER}\\setup.exe", "old");
        TempFolder program, state;
        std::string out;
        ASSERT_EQ(
            run_probe(c.limited,
                      "update \"" + program.path.string() + "\" \"" + state.path.string() + "\"",
                      program, out),
            0u);
        // The lines are the flags, the text, the host's version and the advertised one. A last
        // line of 0 is expected only from the limited runs.
        EXPECT_EQ(out,
                  std::string("0\n") + c.text + "\n1.2.3\n1.10.0\n" + (c.limited ? "0\n" : ""));
        // Only an unelevated apply gets as far as the staging folder.
        EXPECT_EQ(fs::exists(staging + "\\{OLDER}"), !c.limited);
        // A refused attempt may leave its new folder behind, but that folder must be empty. The
        // older one is passed over here because the elevated case keeps it.
        if (fs::exists(staging)) {
            for (const auto& entry : fs::directory_iterator(staging))
                if (entry.path().filename() != "{OLDER}")
                    EXPECT_TRUE(fs::is_empty(entry.path())) << entry.path().string();
        }
        EXPECT_FALSE(fs::exists(
            tasks.file("QuernHaven-Update-" + win_taken(win_current_user_sid()) + ".xml")));
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    }
    SetEnvironmentVariableA("QH_PROBE_UPDATE_HOST", nullptr);
    SetEnvironmentVariableA("QH_TEST_TASKS", nullptr);
}

// The whole apply: the signed installer of the advertised version is staged with a copy of the
// caller, the update task runs that copy with --apply-update, which runs the installer silently,
// reports the result in the default state folder, starts the host's task again and deletes the
// installer.
TEST(UpdateApplyServer, SignedInstallerIsStagedRunAndReported) {
    UPDATE_FIXTURE_REQUIRED();
    const char* signed_installer = std::getenv("QH_UPDATE_INSTALLER");
    if (!signed_installer || !*signed_installer) GTEST_SKIP() << "no signed installer stand-in";
    // Turns a Linux path into the one seen through Z:, for example "/a/b.exe" into "Z:\a\b.exe".
    std::string installer_path = std::string("Z:") + signed_installer;
    for (char& ch : installer_path)
        if (ch == '/') ch = '\\';
    TempFolder tasks, host_task;
    SetEnvironmentVariableA("QH_TEST_TASKS", tasks.path.string().c_str());
    SetEnvironmentVariableA("QH_PROBE_UPDATE_HOST", "localhost");
    task_session_ops = &test_task_engine_ops;
    std::string sid = win_taken(win_current_user_sid());
    std::string host_exe = host_task.file("host.exe");
    ASSERT_TRUE(CopyFileA(QH_TASK_ACTION_EXE, host_exe.c_str(), FALSE));
    for (char& ch : host_exe)
        if (ch == '/') ch = '\\';
    // The host's task must exist before the update, since the last stage of the apply starts it
    // again. Its action is the copied program, whose record.txt later shows that it ran.
    ASSERT_EQ(task_scheduler_op(("\\QuernHaven-" + sid).c_str(), "register-core",
                                task_xml_app(sid, host_exe, "C:\\", false).c_str(), nullptr),
              S_OK);
    std::string result = local_app_data() + "\\QuernHaven\\update-result.txt";
    std::string staging = local_app_data() + "\\QuernHavenUpdates";
    std::error_code ignored;
    // An old result file would end the wait below at once and pass for this run's result, so it is
    // removed first, together with any earlier staging folder.
    fs::remove(result, ignored);
    fs::remove_all(staging, ignored);
    Served served;
    served.put(kLatest, "1.10.0\n");
    std::string served_installer =
        update_fixture::served("latest\\quern-haven-windows-x64-setup.exe");
    ASSERT_TRUE(CopyFileA(installer_path.c_str(), served_installer.c_str(), FALSE));
    served.files.push_back(served_installer);

    TempFolder program, state;
    std::string out;
    ASSERT_EQ(
        run_limited("update \"" + program.path.string() + "\" \"" + state.path.string() + "\"",
                    program, out),
        0u);
    EXPECT_EQ(out,
              "5\nInstalling update. Quern Haven will reconnect shortly.\n1.2.3\n1.10.0\n10\n");
    std::string xml = read_file(tasks.file("QuernHaven-Update-" + sid + ".xml"));
    std::string command, arguments;
    ASSERT_TRUE(task_xml_element_text(xml, "Command", command)) << xml;
    ASSERT_TRUE(task_xml_element_text(xml, "Arguments", arguments));
    EXPECT_EQ(arguments, "--apply-update");
    // The task's command is the staged copy of the caller, so its parent is the folder of this
    // staging, directly below the updates folder and with a name that starts with a brace.
    fs::path staged = fs::path(command).parent_path();
    EXPECT_EQ(staged.parent_path().string(), staging);
    EXPECT_EQ(staged.filename().string().front(), '{');

    // The staged copy waits 1500 ms before it runs the installer.
    for (ULONGLONG end = GetTickCount64() + 30000;
         GetTickCount64() < end && read_file(result).empty();)
        Sleep(100);
    // The wait ends as soon as the file has content. After 30 seconds without any, this comparison
    // fails with an empty string.
    EXPECT_EQ(read_file(result), "Update installed successfully.");
    std::string log = read_file((staged / "installer.log").string());
    std::string tail = "\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-\n";
    // Needed before the subtraction below, which would wrap round for a log shorter than the
    // expected end. Only the opening quote and the switches are compared, as the folder between
    // them differs from run to run.
    ASSERT_GE(log.size(), tail.size()) << log;
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    EXPECT_EQ(log.front(), '"');
    for (ULONGLONG end = GetTickCount64() + 10000;
         GetTickCount64() < end && read_file(host_task.file("record.txt")).empty();)
        Sleep(100);
    EXPECT_FALSE(read_file(host_task.file("record.txt")).empty()) << "the host's task started";
    for (ULONGLONG end = GetTickCount64() + 10000;
         GetTickCount64() < end && fs::exists(staged / "setup.exe");)
        Sleep(100);
    // The installer is deleted after the result is written, hence a wait of its own of up to 10
    // seconds. The copy of the caller stays in the folder.
    EXPECT_FALSE(fs::exists(staged / "setup.exe"));
    EXPECT_TRUE(fs::exists(staged / "QuernHaven.exe"));

    // Both tasks are removed while the test engine is still selected.
    task_scheduler_op(("\\QuernHaven-" + sid).c_str(), "remove", nullptr, nullptr);
    task_scheduler_op(("\\QuernHaven-Update-" + sid).c_str(), "remove", nullptr, nullptr);
    task_session_ops = &task_com_ops;
    fs::remove(result, ignored);
    fs::remove_all(staging, ignored);
    SetEnvironmentVariableA("QH_PROBE_UPDATE_HOST", nullptr);
    SetEnvironmentVariableA("QH_TEST_TASKS", nullptr);
}

// Once the host's stop event is set no further app download starts: the cache keeps what it had.
TEST(UpdateCheckServer, AppVersionsRefreshStartsNoDownloadAfterTheStop) {
    UPDATE_FIXTURE_REQUIRED();
    TempFolder folder;
    HostState state;
    host_state_init(state);
    state.state_folder = _strdup(folder.path.string().c_str());
    state.service_name = _strdup("");
    // A manual-reset event that starts unset. Once set it stays so for each wait that looks at it,
    // until ResetEvent is called.
    state.stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Served served;
    served.put(kDrawerVersion, "3.0.0\n");
    const std::string cached = "org.quernhaven.Drawer\t2.0.0\norg.quernhaven.Lens\t0.1.0\n";
    write_text(folder.file("app-versions"), cached);

    // The log's size marks where this test begins. An unchanged size after the refresh shows that
    // not even a request was sent.
    size_t before = read_file(update_fixture::file("requests.log")).size();
    SetEvent(state.stop_event);
    app_versions_refresh(state);
    EXPECT_EQ(read_file(update_fixture::file("requests.log")).size(), before);
    EXPECT_EQ(read_file(folder.file("app-versions")), cached);

    // Without the stop the same refresh asks for every app and takes Drawer's new version.
    ResetEvent(state.stop_event);
    app_versions_refresh(state);
    EXPECT_EQ(read_file(folder.file("app-versions")),
              "org.quernhaven.Drawer\t3.0.0\norg.quernhaven.Lens\t0.1.0\n");
    // Looks only at requests made since the mark. Prompter is not in the cache, so a request for
    // it shows that the refresh does not take its list of apps from there. Lens has no served
    // answer here and keeps 0.1.0.
    std::string log = read_file(update_fixture::file("requests.log")).substr(before);
    EXPECT_NE(log.find("GET /quern-haven/apps/Prompter/version.txt HTTP/1.1"), std::string::npos)
        << log;
    CloseHandle(state.stop_event);
    host_state_free(state);
}

// While an update or uninstall holds the busy flag nothing else is prepared; no server needed.
TEST(UpdateBusy, OperationsRefusedWhileBusy) {
    TempFolder folder;
    HostState state;
    host_state_init(state);
    state.state_folder = _strdup(folder.path.string().c_str());
    state.service_name = _strdup("");
    // Takes the flag as a running update would, so the four calls below must be refused.
    ASSERT_TRUE(update_busy_take());
    struct Case {
        const char* operation;
        const char* text;
    } cases[] = {
        {"update", "An update is already running."},
        {"updateQuernHaven", "An update is already running."},
        {"reinstall", "An update is already running."},
        {"uninstallQuernHaven", "An update or uninstall is already in progress."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        ByteBuffer reply;
        // Uninstalling has its own entry point, while the other names go through the update
        // operation. Both return true for a refusal and put it in the reply.
        ASSERT_TRUE(std::strcmp(c.operation, "uninstallQuernHaven") == 0
                        ? host_uninstall(reply, state)
                        : host_update_operation(reply, state, c.operation));
        EXPECT_EQ(bytebuf_load_u32(reply.data), 0u);
        EXPECT_EQ(field(reply, 4), c.text);
        EXPECT_FALSE(host_update_answer_stops_host(c.operation, reply));
        bytebuf_free(reply);
    }
    // Taking the flag must still fail here. Had one of the refused calls cleared it on its way
    // out, this would succeed.
    EXPECT_FALSE(update_busy_take()) << "a refused call leaves another's flag alone";
    update_busy_clear();
    ByteBuffer reply;
    // With the flag free the same "reinstall" gets a different answer, so the busy test comes
    // before the test of the name.
    ASSERT_TRUE(host_update_operation(reply, state, "reinstall"));
    EXPECT_EQ(field(reply, 4), "This update operation is not supported.");
    bytebuf_free(reply);
    // Succeeds only if the unsupported operation did not keep the flag. It is cleared again
    // because it outlives this test.
    EXPECT_TRUE(update_busy_take());
    update_busy_clear();
    host_state_free(state);
}
