// The approval's one-time pipe and its waits, with the elevated start replaced by stand-ins
// for what Wine cannot show: a prompt the user leaves open, a refused start, and a process
// other than the elevated copy on the pipe.
#include "windows/host/admin_approval_win32.h"
#include "windows/host/unique_handle_win32.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <windows.h>

namespace {

UniqueHandle child; // the stand-in's "elevated" process, when it makes one; ended after
UniqueHandle intruder;

// An open prompt: the process handed back is this one, which neither connects nor ends.
DWORD prompt_left_open(const std::wstring&, HANDLE* process) {
    HANDLE self = GetCurrentProcess();
    return DuplicateHandle(self, self, self, process, 0, FALSE, DUPLICATE_SAME_ACCESS)
               ? 0
               : GetLastError();
}

DWORD start_refused(const std::wstring&, HANDLE* process) {
    *process = nullptr;
    return ERROR_ACCESS_DENIED;
}

// The "elevated" copy is a suspended child, while this process opens the pipe first.
DWORD another_client(const std::wstring& parameters, HANDLE* process) {
    size_t open = parameters.find(L'"'), close = parameters.find(L'"', open + 1);
    std::wstring pipe = parameters.substr(open + 1, close - open - 1);
    intruder.reset(CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    std::wstring command = L"\"" + std::wstring(L"" QH_TASK_ACTION_EXE) + L"\"";
    STARTUPINFOW startup{sizeof startup};
    PROCESS_INFORMATION info{};
    if (!intruder || !CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                                     CREATE_SUSPENDED, nullptr, nullptr, &startup, &info))
        return ERROR_INVALID_FUNCTION;
    CloseHandle(info.hThread);
    child.reset(info.hProcess); // the approval closes the handle it is given: it gets a copy
    HANDLE self = GetCurrentProcess();
    return DuplicateHandle(self, info.hProcess, self, process, 0, FALSE, DUPLICATE_SAME_ACCESS)
               ? 0
               : GetLastError();
}

} // namespace

TEST(AdminApproval, FailuresEndTheApprovalWithTheirMessage) {
    struct Case {
        const char* name;
        DWORD (*start)(const std::wstring&, HANDLE*);
        DWORD stop_after_ms; // 0: the host does not stop
        const char* message;
    } cases[] = {
        {"a stop while the prompt is open", prompt_left_open, 300, ADMIN_INCOMPLETE},
        {"a start the system refuses", start_refused, 0, ADMIN_REQUEST_FAILED},
        {"another process on the pipe", another_client, 0, ADMIN_INCOMPLETE},
    };
    DWORD (*saved)(const std::wstring&, HANDLE*) = admin_elevation;
    const std::string form = "operation=installRoot&serviceID=%6F";
    for (const Case& c : cases) {
        UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(stop);
        admin_elevation = c.start;
        std::thread stopper([&] {
            if (c.stop_after_ms == 0) return;
            Sleep(c.stop_after_ms);
            SetEvent(stop.get());
        });
        ULONGLONG begun = GetTickCount64();
        ByteBuffer reply;
        std::string message;
        bool ok = admin_approval_run(reinterpret_cast<const uint8_t*>(form.data()), form.size(),
                                     stop.get(), reply, message);
        ULONGLONG took = GetTickCount64() - begun;
        stopper.join();
        admin_elevation = saved;
        if (child) {
            EXPECT_TRUE(TerminateProcess(child.get(), 0)) << c.name;
            WaitForSingleObject(child.get(), 5000);
        }
        child.reset();
        intruder.reset();
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(reply.length, 0u) << c.name;
        EXPECT_LT(took, 2000u) << c.name; // none of them waits for the 120 s
        bytebuf_free(reply);
    }
}
