// "updateApp" of a built-in app through the host's HTTP pipe: the test flavour of the host
// installs Drawer from the update server, then updates it and tells the version it brought.
#include "tests/common/temp_folder.h"
#include "tests/windows/host/pipe_client_win32.h"
#include "tests/windows/host/update_server/update_fixture.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include "common/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <windows.h>

namespace {

namespace fs = std::filesystem;

// Converts UTF-8 for the wide Windows calls. The buffer belongs to the caller and is freed here; a
// failed conversion gives an empty string.
std::wstring wide(const std::string& text) {
    wchar_t* w = win_utf8_to_wide(text.c_str());
    std::wstring out = w ? w : L"";
    std::free(w);
    return out;
}

// The message of a control answer, or why there is none.
std::string control_message(const std::string& raw) {
    size_t end = raw.find("\r\n\r\n");
    // The raw answer is kept in the text, so a failed comparison shows what the host really sent.
    if (raw.rfind("HTTP/1.1 200 ", 0) != 0 || end == std::string::npos) return "(no 200): " + raw;
    std::string body = raw.substr(end + 4);
    // Checked before the loads below, which read the first 12 bytes of the body.
    if (body.size() < 28) return "(short answer)";
    const uint8_t* b = reinterpret_cast<const uint8_t*>(body.data());
    // The message is given as an offset from the start of the body and a length. Bit 0 of the
    // first word tells success.
    uint32_t at = bytebuf_load_u32(b + 4), n = bytebuf_load_u32(b + 8);
    // Added in 64 bits: 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32 bits and pass the check.
    if (uint64_t(at) + n > body.size()) return "(bad reference)";
    return ((bytebuf_load_u32(b) & 1u) ? "" : "(failed) ") + body.substr(at, n);
}

// A real host process with its own state, program and task folders, reached through the current
// user's HTTP pipe. Call start() first and send requests only if it returned true. The destructor
// ends the process.
struct RouteHost {
    TempFolder folder, tasks;
    std::string state = folder.file("state"), program = folder.file("program");
    std::wstring http = wide(win_taken(pipe_user_name("org.quernhaven.QuernHaven")));
    UniqueHandle process;

    ~RouteHost() {
        if (process) {
            TerminateProcess(process.get(), 0);
            // The process must be gone before the members are destroyed, because the temporary
            // folders it uses go with them.
            WaitForSingleObject(process.get(), 10000);
        }
        // Keeps later tests in this process, and the programs they start, from using a folder that
        // no longer exists.
        SetEnvironmentVariableA("QH_TEST_TASKS", nullptr);
    }
    bool start() {
        // Must be set before CreateProcessA, because the host gets its copy of the environment
        // when it starts.
        SetEnvironmentVariableA("QH_TEST_TASKS", tasks.path.string().c_str());
        fs::create_directories(state);
        fs::create_directories(program + "/web");
        // The stream is a temporary, so the page is written and closed by the end of this
        // statement, before the host starts.
        std::ofstream(program + "/web/index.html") << "<html></html>";
        std::string out = folder.file("host.out");
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        // Read sharing lets the loop below read the output while the host still holds it open for
        // writing.
        UniqueHandle o(CreateFileA(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        UniqueHandle null(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherit, OPEN_EXISTING, 0, nullptr));
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = null.get();
        startup.hStdOutput = startup.hStdError = o.get();
        std::string line = "\"" + std::string(QH_QUERNHAVEN_TEST_EXE) + "\" --state \"" + state +
                           "\" --directory \"" + program + "\"";
        PROCESS_INFORMATION info{};
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                            nullptr, &startup, &info))
            return false;
        CloseHandle(info.hThread);
        process.reset(info.hProcess);
        for (ULONGLONG end = GetTickCount64() + 20000; GetTickCount64() < end; Sleep(50)) {
            // This line in the output is the sign that requests can be sent. The host has 20
            // seconds to print it, and an early exit ends the wait at once.
            if (update_fixture::read_file(out).find("Quern Haven is listening.\n") !=
                std::string::npos)
                return true;
            if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return false;
        }
        return false;
    }
    // Opens a new pipe connection for each request. The body is empty because the service and
    // operation travel in the query. Failures come back as text in brackets, so they show up in
    // the comparison.
    std::string control(const std::string& operation) {
        std::string raw =
            "POST /api/control?serviceID=org.quernhaven.Drawer&operation=" + operation +
            " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
        UniqueHandle pipe = test_pipe_open(http);
        if (!pipe || !test_pipe_write(pipe.get(), raw)) return "(no pipe)";
        return control_message(test_pipe_read_all(pipe.get(), 120000));
    }
};

} // namespace

TEST(AppUpdateRoute, UpdateTellsTheVersionItBrought) {
    UPDATE_FIXTURE_REQUIRED();
    std::string served = update_fixture::served("apps\\Drawer\\windows-arm64.tar.gz");
    struct Case {
        const char* archive;
        const char* message;
    } cases[] = {
        {"versioned", "Updated Drawer to 1.2.3."},
        {"good", "Updated Drawer."}, // no version file in the app's folder
    };
    RouteHost host;
    ASSERT_TRUE(host.start());
    // Installed once before the loop, so that both cases replace an existing version.
    ASSERT_EQ(host.control("install"), "Completed.");
    for (const Case& c : cases) {
        std::string archive =
            update_fixture::file(std::string("archives\\") + c.archive + ".tar.gz");
        ASSERT_TRUE(CopyFileA(archive.c_str(), served.c_str(), FALSE)) << c.archive;
        EXPECT_EQ(host.control("updateApp"), c.message) << c.archive;
    }
    EXPECT_EQ(host.control("uninstall"), "Completed.");
    // The served file is shared with the other tests on this server, which expect the good
    // archive.
    std::string good = update_fixture::file("archives\\good.tar.gz");
    CopyFileA(good.c_str(), served.c_str(), FALSE);
}
