// The host's update and uninstall operations in processes of their own: the uninstall's log
// header and refusals (unelevated through the limited launcher), the update operations'
// refusals without an update source, and the staged copy's --apply-update job on the test
// task engine.
#include "tests/common/temp_folder.h"
#include "windows/host/host_uninstall.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/task_xml.h"
#include "windows/host/test_task_engine_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include "common/byte_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <windows.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

// Paths of the helper programs, fixed at build time. kAction is copied under the names
// unins000.exe, setup.exe and host.exe wherever a test needs an unsigned program.
const std::string kProbe = QH_UPDATE_PROBE_EXE;
const std::string kLimited = QH_LIMITED_LAUNCHER_EXE;
const std::string kTestFlavour = QH_QUERNHAVEN_TEST_EXE;
const std::string kAction = QH_TASK_ACTION_EXE;

// The converted buffer belongs to the caller and is freed here; a failed conversion becomes an
// empty string.
std::wstring wide(const std::string& text) {
    wchar_t* w = win_utf8_to_wide(text.c_str());
    std::wstring out = w ? w : L"";
    std::free(w);
    return out;
}

// A missing file reads as an empty string, so callers that care about existence check it
// separately. Binary mode keeps line endings as they were written.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The exit code and standard output of one command line.
DWORD run(const std::string& command, const TempFolder& folder, std::string& out) {
    std::string out_path = folder.file("run.out");
    // The handle must be inheritable and CreateProcessW must be told to inherit handles; without
    // either, the child could not write to run.out.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle o(CreateFileW(wide(out_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    STARTUPINFOW startup{sizeof startup};
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = o.get();
    startup.hStdError = o.get();
    // CreateProcessW may write into its command line, so it gets a writable buffer of its own.
    std::wstring line = wide(command);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info))
        return 98;
    CloseHandle(info.hThread);
    UniqueHandle process(info.hProcess);
    // 98 means the process did not start; 99 stays when it ran past 60 seconds and was ended, or
    // when no exit code could be read.
    DWORD code = 99;
    if (WaitForSingleObject(process.get(), 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.get(), &code);
    else
        TerminateProcess(process.get(), 99);
    // Closes this process's own handle to the output before the file is read back.
    o.reset();
    out = read_file(out_path);
    return code;
}

// Does no escaping: the path must not contain a quote or end in a backslash, which would escape
// the closing quote.
std::string quoted(const std::string& path) {
    return "\"" + path + "\"";
}

// The test engine's tasks in a folder of the test, for the test and the children alike.
struct EngineTasks {
    TempFolder folder;
    EngineTasks() {
        // run passes no environment block of its own, so children inherit this variable and use
        // the same task folder as the test.
        SetEnvironmentVariableW(L"QH_TEST_TASKS", wide(folder.path.string()).c_str());
        task_session_ops = &test_task_engine_ops;
    }
    ~EngineTasks() {
        // The destructor body runs before the folder member is destroyed, so the real task
        // operations are back in place before the task files go away.
        task_session_ops = &task_com_ops;
        SetEnvironmentVariableW(L"QH_TEST_TASKS", nullptr);
    }
};

// The 64 bytes of 0x5A after the header stand for the rest of a log. Comparing the whole file
// later shows that a header rewrite leaves them alone. The CRC is stored last because it covers
// the flags.
std::vector<uint8_t> log_header(uint32_t flags) {
    std::vector<uint8_t> h(UNINSTALL_HEADER_SIZE + 64, 0x5A);
    std::memset(h.data(), 0, UNINSTALL_HEADER_SIZE);
    std::memcpy(h.data(), UNINSTALL_LOG_ID, std::strlen(UNINSTALL_LOG_ID));
    std::memcpy(h.data() + 192, "Quern Haven", 11);
    bytebuf_store_u32(h.data() + UNINSTALL_HEADER_FLAGS_AT, flags);
    bytebuf_store_u32(h.data() + UNINSTALL_HEADER_CRC_AT,
                      static_cast<uint32_t>(crc32(0L, h.data(), UNINSTALL_HEADER_CRC_AT)));
    return h;
}

// One byte less than a full header, so there is no complete header to check.
std::vector<uint8_t> short_log() {
    std::vector<uint8_t> h = log_header(1);
    h.resize(UNINSTALL_HEADER_SIZE - 1);
    return h;
}

const char* const kMissing = "The Windows uninstaller is missing. Run the Quern Haven installer "
                             "to repair this installation, then try again.";
const char* const kRecord =
    "Quern Haven could not prepare its uninstall record, so Windows might ask for approval on "
    "this PC. Uninstall it from Windows Settings > Apps while signed in to this PC.";
const char* const kUntrusted =
    "The Windows uninstaller does not have a trusted Quern Haven signature.";

std::string local_app_data() {
    std::string base = win_taken(win_known_folder(FOLDERID_LocalAppData));
    for (char& c : base)
        if (c == '\\') c = '/';
    return base;
}

} // namespace

TEST(HostUninstall, HeaderIsFixedOnlyWhenValidAndNothingIsScheduledUnsigned) {
    EngineTasks engine;
    // The cases show the order of the checks. A missing uninstaller is reported even when the log
    // is good, and a bad log is reported before the signature is looked at. Only a valid header
    // gets as far as the signature refusal, and by then a set flag has already been cleared on
    // disk: 3 becomes 2, while 2 stays as it is.
    struct Case {
        const char* what;
        bool uninstaller;
        std::vector<uint8_t> log; // empty: no log
        size_t flip;              // byte flipped after the CRC was made, or SIZE_MAX
        const char* text;
        bool rewritten; // the log then holds the fixed header
    } cases[] = {
        {"no uninstaller", false, log_header(1), SIZE_MAX, kMissing, false},
        {"no log", true, {}, SIZE_MAX, kRecord, false},
        {"bad crc", true, log_header(1), 100, kRecord, false},
        {"short log", true, short_log(), SIZE_MAX, kRecord, false},
        {"flag set", true, log_header(3), SIZE_MAX, kUntrusted, true},
        {"flag clear", true, log_header(2), SIZE_MAX, kUntrusted, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder program, state;
        if (c.uninstaller) fs::copy_file(kAction, program.file("unins000.exe"));
        // Flipping a byte after log_header has stored the CRC makes the two disagree.
        if (c.flip != SIZE_MAX) c.log[c.flip] ^= 1;
        if (!c.log.empty()) write_file(program.file("unins000.dat"), c.log);
        std::string out;
        ASSERT_EQ(run(quoted(kLimited) + " " + quoted(kProbe) + " uninstallQuernHaven " +
                          quoted(program.path.string()) + " " + quoted(state.path.string()),
                      program, out),
                  0u);
        // The last "0" line appears only when the probe runs through the limited launcher; the
        // direct run in the next test ends without it.
        EXPECT_EQ(out, std::string("0\n") + c.text + "\n\n\n0\n");
        if (c.log.empty()) continue;
        // Without a rewrite the file must equal what was written, flipped byte included. With one,
        // the expected bytes come from applying the same fix to the header part alone, so the tail
        // must match unchanged.
        std::vector<uint8_t> want = c.log;
        if (c.rewritten)
            ASSERT_EQ(uninstall_header_fix(want.data(), UNINSTALL_HEADER_SIZE),
                      UninstallHeader::changed);
        std::string got = read_file(program.file("unins000.dat"));
        EXPECT_EQ(got, std::string(want.begin(), want.end()));
    }
    // Asked once after all cases, in the task folder shared with the children: not one of the
    // refusals may have left an uninstall task behind.
    int state = 0;
    std::string task = "\\QuernHaven-Uninstall-" + win_taken(win_current_user_sid());
    EXPECT_EQ(task_scheduler_op(task.c_str(), "query", nullptr, &state), TASK_HR_NOT_FOUND);
}

// The probe is started without the limited launcher and so keeps the rights of the test process,
// which must be elevated for this answer. The log carries a valid header with the flag set, one
// that the limited run would rewrite; finding it unchanged shows that the refusal comes before the
// header fix.
TEST(HostUninstall, ElevatedCallerIsSentToItsOwnSession) {
    TempFolder program, state;
    fs::copy_file(kAction, program.file("unins000.exe"));
    write_file(program.file("unins000.dat"), log_header(1));
    std::string out;
    ASSERT_EQ(run(quoted(kProbe) + " uninstallQuernHaven " + quoted(program.path.string()) + " " +
                      quoted(state.path.string()),
                  program, out),
              0u);
    EXPECT_EQ(out, "0\nUninstall Quern Haven from your ordinary Windows user session.\n\n\n");
    std::vector<uint8_t> before = log_header(1);
    EXPECT_EQ(read_file(program.file("unins000.dat")), std::string(before.begin(), before.end()));
}

TEST(HostUpdate, OperationsWithoutAnUpdateSourceAnswerWithTheirRefusal) {
    // The known operations fail while preparing the check; the unknown name gets a text of its
    // own.
    struct Case {
        const char* operation;
        const char* text;
    } cases[] = {
        {"checkUpdate", "Could not prepare the update check."},
        {"checkQuernHavenUpdate", "Could not prepare the update check."},
        {"update", "Could not prepare the update check."},
        {"updateQuernHaven", "Could not prepare the update check."},
        {"reinstall", "This update operation is not supported."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        TempFolder program, state;
        std::string out;
        ASSERT_EQ(run(quoted(kLimited) + " " + quoted(kProbe) + " " + c.operation + " " +
                          quoted(program.path.string()) + " " + quoted(state.path.string()),
                      program, out),
                  0u);
        EXPECT_EQ(out, std::string("0\n") + c.text + "\n1.2.3\n\n0\n");
        // The refusal must come before any version folder is created in the state folder.
        EXPECT_FALSE(fs::exists(state.file("app-versions")));
    }
}

// The staged copy's job: whatever happens to the installer, the result is written to the
// default state folder and the host's task is started again.
TEST(HostApplyUpdate, FailedInstallerStillRestartsTheHost) {
    EngineTasks engine;
    // This is the user's real local data folder, not a temporary one, so the file is removed
    // before each case and again at the end.
    std::string result = local_app_data() + "/QuernHaven/update-result.txt";
    std::string sid = win_taken(win_current_user_sid());
    TempFolder host_task;
    fs::copy_file(kAction, host_task.file("host.exe"));
    std::string host_exe = host_task.file("host.exe");
    // The path is written into the task XML with backslashes.
    for (char& c : host_exe)
        if (c == '/') c = '\\';
    // Registers the task that the job is expected to start again. Its program leaves a line in
    // record.txt beside host.exe for each start, which is how starts are counted below.
    ASSERT_EQ(task_scheduler_op(("\\QuernHaven-" + sid).c_str(), "register-core",
                                task_xml_app(sid, host_exe, "C:\\", false).c_str(), nullptr),
              S_OK);
    struct Case {
        const char* what;
        bool limited;
        bool setup; // an unsigned "setup.exe" is staged
        const char* launcher_out;
    } cases[] = {
        {"no installer", true, false, "1\n"},
        {"unsigned installer", true, true, "1\n"},
    };
    int starts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder staged;
        fs::copy_file(kTestFlavour, staged.file("QuernHaven.exe"));
        if (c.setup) fs::copy_file(kAction, staged.file("setup.exe"));
        std::error_code ignored;
        // A result left by the previous case would satisfy the comparison below, since both cases
        // expect the same text. The error code overload keeps a missing file from throwing.
        fs::remove(result, ignored);
        std::string out;
        ASSERT_EQ(
            run(quoted(kLimited) + " " + quoted(staged.file("QuernHaven.exe")) + " --apply-update",
                staged, out),
            0u);
        EXPECT_EQ(out, c.launcher_out);
        EXPECT_EQ(read_file(result),
                  "Update failed (installer exit code 1). Try checking for updates again.");
        // The staged installer is gone after a failed attempt; in the case without one this holds
        // from the start.
        EXPECT_FALSE(fs::exists(staged.file("setup.exe")));
        // The record file is shared by the cases and keeps growing, so the second case expects two
        // lines.
        starts++;
        // The host's task ran its program once per apply.
        for (ULONGLONG end = GetTickCount64() + 10000; GetTickCount64() < end; Sleep(50)) {
            std::string record = read_file(host_task.file("record.txt"));
            if (static_cast<int>(std::count(record.begin(), record.end(), '\n')) >= starts) break;
        }
        // The wait ends at the expected count or above it; the exact comparison then also catches
        // a start too many.
        std::string record = read_file(host_task.file("record.txt"));
        EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), starts);
        // Ends the running task so that the next case starts it afresh.
        task_scheduler_op(("\\QuernHaven-" + sid).c_str(), "end", nullptr, nullptr);
    }

    // An elevated copy does nothing at all.
    TempFolder staged;
    fs::copy_file(kTestFlavour, staged.file("QuernHaven.exe"));
    fs::copy_file(kAction, staged.file("setup.exe"));
    // A known text shows whether the elevated copy touches the result file. Both this text and
    // setup.exe must still be there afterwards, unlike in the limited runs above.
    std::ofstream(result, std::ios::binary) << "earlier";
    std::string out;
    EXPECT_EQ(run(quoted(staged.file("QuernHaven.exe")) + " --apply-update", staged, out), 1u);
    EXPECT_EQ(read_file(result), "earlier");
    EXPECT_TRUE(fs::exists(staged.file("setup.exe")));
    // The exit code is 1 here as well, so the printed text is what tells a rejected option from
    // the elevated refusal.
    EXPECT_EQ(run(quoted(staged.file("QuernHaven.exe")) + " --apply-update --pipe", staged, out),
              1u);
    EXPECT_EQ(out, "Unsupported Quern Haven option.\n");
    std::error_code ignored;
    fs::remove(result, ignored);
    task_scheduler_op(("\\QuernHaven-" + sid).c_str(), "remove", nullptr, nullptr);
}

namespace {

// Joins the two halves of the file time into one count of 100 ns units.
uint64_t now_units() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// A stamp file written `age` units ago (a negative age lies in the future); 0 for none.
void stamp_set(const std::string& path, int64_t age) {
    // Creates the file first, because the open below accepts only an existing one.
    std::ofstream(path, std::ios::binary).flush();
    // Unsigned arithmetic wraps, so subtracting a negative age adds it: an age of -48 hours gives
    // a time 48 hours ahead.
    uint64_t when = now_units() - static_cast<uint64_t>(age);
    FILETIME time{static_cast<DWORD>(when), static_cast<DWORD>(when >> 32)};
    UniqueHandle file(CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    SetFileTime(file.get(), nullptr, nullptr, &time);
}

// The stamp's age in hours, rounded; -1 when it is missing.
int64_t stamp_hours(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return -1;
    uint64_t when = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                    data.ftLastWriteTime.dwLowDateTime;
    // The difference is turned into a signed number before the division; a stamp 48 hours ahead
    // would otherwise read as a huge age instead of -48. Rounding absorbs the seconds the child
    // needed, so 2 hours and a little still gives 2. A stamp one hour ahead would also give -1,
    // the value for a missing file, so cases must avoid it.
    double units = static_cast<double>(static_cast<int64_t>(now_units() - when));
    return std::llround(units / 36000000000.0);
}

} // namespace

// The background check writes the stamps of its level before it asks the server (here it
// cannot: no update source), and never runs under a service name.
TEST(HostUpdateSchedule, StampsOfTheDueLevelAreWrittenOutsideServiceMode) {
    // One hour in 100 ns units. In the first case the week stamp is 8 days old and due: week and
    // day are both renewed to 0, although the day stamp was only 2 hours old, while the month
    // stamp keeps its 72 hours. A missing stamp counts as due, and one in the future does not.
    constexpr int64_t kHour = 36000000000ll;
    struct Case {
        const char* what;
        const char* operation;
        int64_t day, week, month;                // ages; INT64_MIN: no stamp
        int64_t want_day, want_week, want_month; // hours afterwards; -1 missing
    } cases[] = {
        {"week due", "schedule", 2 * kHour, 8 * 24 * kHour, 3 * 24 * kHour, 0, 0, 72},
        {"none due", "schedule", 2 * kHour, 2 * kHour, 2 * kHour, 2, 2, 2},
        {"future is fresh", "schedule", -48 * kHour, -48 * kHour, -48 * kHour, -48, -48, -48},
        {"first run", "schedule", INT64_MIN, INT64_MIN, INT64_MIN, 0, 0, 0},
        {"service", "schedule-service", INT64_MIN, INT64_MIN, INT64_MIN, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder program, state;
        const char* names[3] = {"day", "week", "month"};
        int64_t ages[3] = {c.day, c.week, c.month};
        int64_t wants[3] = {c.want_day, c.want_week, c.want_month};
        // An age of INT64_MIN leaves the file out, which is how a first run looks.
        for (int i = 0; i < 3; i++)
            if (ages[i] != INT64_MIN)
                stamp_set(state.file(std::string("last-update-check-") + names[i]), ages[i]);
        std::string out;
        ASSERT_EQ(run(quoted(kProbe) + " " + c.operation + " " + quoted(program.path.string()) +
                          " " + quoted(state.path.string()),
                      program, out),
                  0u);
        // run has waited for the probe to end, so the stamps are final when they are read.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(stamp_hours(state.file(std::string("last-update-check-") + names[i])),
                      wants[i])
                << names[i];
    }
}
