#include "runner_fixture_win32.h"

#include "windows/containers/winctr_process_win32.h"
#include "windows/host/pipe_server_win32.h"
#include "windows/host/win_util_win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <thread>

namespace {

class ProcessRunnerTest : public RunnerFixture {};

std::string run_output(const ByteBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

TEST_F(ProcessRunnerTest, CommandLinesReachTheChildWhole) {
    const char* arguments[] = {"ps", "a b", R"(C:\x y\)", "", "say \"hi\"", nullptr};
    ASSERT_TRUE(process_run(nullptr, arguments, nullptr, PROGRAM_DOCKER, nullptr, nullptr));
    std::string line = last_call();
    EXPECT_NE(line.find(R"("C:\x y\\")"), std::string::npos) << line;
    EXPECT_NE(line.find(" \"\" "), std::string::npos) << line;
    std::vector<std::string> words = winctr_command_line_split(line);
    // Splitting the logged line must give back the program path and every argument unchanged,
    // which covers the embedded quotes too.
    EXPECT_EQ(words,
              (std::vector<std::string>{docker_, "ps", "a b", R"(C:\x y\)", "", "say \"hi\""}));
    ASSERT_TRUE(process_run(nullptr, arguments, nullptr, PROGRAM_WSLC, nullptr, nullptr));
    EXPECT_EQ(winctr_command_line_split(last_call())[0], wslc_);
}

TEST_F(ProcessRunnerTest, PerUserDockerDesktopIsPreferred) {
    std::string folder = local_app_data() + "\\Programs\\DockerDesktop\\resources\\bin";
    ASSERT_TRUE(folders_make(folder));
    std::string own = folder + "\\docker.exe";
    ASSERT_TRUE(CopyFileA(docker_.c_str(), own.c_str(), FALSE));
    const char* arguments[] = {"version", nullptr};
    bool ran = process_run(nullptr, arguments, nullptr, PROGRAM_DOCKER, nullptr, nullptr);
    // This folder lies outside the fixture's root, so the copy is deleted before any assertion can
    // leave the test. Left behind, it would be preferred over docker_ in later tests.
    DeleteFileA(own.c_str());
    ASSERT_TRUE(ran);
    EXPECT_EQ(winctr_command_line_split(last_call())[0], own);
}

// The flood cases sit on both sides of the output limit: 4194304 bytes pass, while 5242880 fail
// and are logged as exit 1 although the child did not choose that code itself.
TEST_F(ProcessRunnerTest, OutcomesAndTheirLogLines) {
    const struct {
        std::vector<const char*> arguments;
        bool ok;
        const char* logged; // "" when nothing is logged
    } cases[] = {
        {{"exit", "0"}, true, ""},
        {{"exit", "3"}, false, "WSL command failed: exit 3, output 0 bytes"},
        {{"flood", "4194304"}, true, ""},
        {{"flood", "5242880"}, false, "WSL command failed: exit 1, output"},
    };
    for (const auto& c : cases) {
        std::vector<const char*> arguments = c.arguments;
        // The argument list has no length, so process_run needs the closing null pointer.
        arguments.push_back(nullptr);
        ByteBuffer output;
        StderrCapture capture(root_ + "\\stderr.txt");
        bool ok = process_run(nullptr, arguments.data(), &output, PROGRAM_DOCKER, nullptr, nullptr);
        // Reading the text also puts standard error back, so this must follow the run and come
        // before the checks that may print.
        std::string logged = capture.text();
        EXPECT_EQ(ok, c.ok) << c.arguments[0] << " " << c.arguments[1];
        if (*c.logged)
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        else
            EXPECT_EQ(logged.find("WSL command failed"), std::string::npos) << logged;
        // Holds for the failing flood as well: the buffer never grows past the limit, even when
        // the child writes more.
        EXPECT_LE(output.length, process_output_limit);
        bytebuf_free(output);
    }
}

TEST_F(ProcessRunnerTest, BuildOutputArrivesMergedAndInPieces) {
    struct Seen {
        uint64_t bytes = 0;
        int calls = 0;
    } seen;
    // The lambda captures nothing, so it converts to a plain function pointer; its counters arrive
    // through the argument pointer instead.
    auto count = [](void* argument, const uint8_t*, uint64_t length) {
        auto* s = static_cast<Seen*>(argument);
        s->bytes += length;
        s->calls += 1;
    };
    const char* build[] = {"build", "-t", "x", ".", nullptr};
    ByteBuffer output;
    ASSERT_TRUE(process_run(nullptr, build, &output, PROGRAM_DOCKER, count, &seen));
    std::string text = run_output(output);
    EXPECT_NE(text.find("build output"), std::string::npos) << text;
    EXPECT_NE(text.find("build error"), std::string::npos) << text;
    // The callback got the new bytes only: together exactly the output.
    EXPECT_EQ(seen.bytes, output.length);
    bytebuf_free(output);

    // Other commands keep standard error apart.
    const char* failing[] = {"stderr", "kept apart", nullptr};
    ASSERT_FALSE(process_run(nullptr, failing, &output, PROGRAM_DOCKER, nullptr, nullptr));
    EXPECT_EQ(run_output(output).find("kept apart"), std::string::npos);
    bytebuf_free(output);
}

TEST_F(ProcessRunnerTest, WithoutAnErrorHandleErrorsGoToTheRuntimeLog) {
    std::string log = local_app_data() + "\\QuernHaven\\container-runtime.log";
    // Text from an earlier run would satisfy the search below, so the log starts out absent.
    DeleteFileA(log.c_str());
    HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, nullptr);
    const char* arguments[] = {"stderr", "engine said no", nullptr};
    bool ok = process_run(nullptr, arguments, nullptr, PROGRAM_DOCKER, nullptr, nullptr);
    // Restored before the checks, so that a failure cannot leave the rest of the process without
    // an error handle.
    SetStdHandle(STD_ERROR_HANDLE, own);
    EXPECT_FALSE(ok);
    EXPECT_NE(read_file_text(log).find("engine said no"), std::string::npos);
}

// Program and verb decide together: build gets 600000 ms with docker but 30000 ms with
// PROGRAM_WSL, and builder is treated like build.
TEST_F(ProcessRunnerTest, TimeLimitsByProgramAndVerb) {
    EXPECT_EQ(process_time_limit(PROGRAM_DOCKER, "ps"), 30000u);
    EXPECT_EQ(process_time_limit(PROGRAM_DOCKER, "build"), 600000u);
    EXPECT_EQ(process_time_limit(PROGRAM_WSLC, "run"), 600000u);
    EXPECT_EQ(process_time_limit(PROGRAM_DOCKER, "builder"), 600000u);
    EXPECT_EQ(process_time_limit(PROGRAM_WSL, "build"), 30000u);
    EXPECT_EQ(process_time_limit(PROGRAM_TAR, "-tzf"), 600000u);
}

TEST_F(ProcessRunnerTest, AHangingCommandEndsAfterItsLimit) {
    const char* arguments[] = {"hang", nullptr};
    StderrCapture capture(root_ + "\\stderr-hang.txt");
    ULONGLONG start = GetTickCount64();
    bool ok = process_run(nullptr, arguments, nullptr, PROGRAM_DOCKER, nullptr, nullptr);
    ULONGLONG took = GetTickCount64() - start;
    std::string logged = capture.text();
    EXPECT_FALSE(ok);
    // The bound is a second under the 30000 ms limit, which leaves room for coarse clock ticks
    // while still proving that the run was not cut short early.
    EXPECT_GE(took, 29000u);
    EXPECT_NE(logged.find("WSL command failed: exit 1, output 0 bytes"), std::string::npos)
        << logged;
}

TEST_F(ProcessRunnerTest, StopEventEndsARunAndTheJobEndsItsChildren) {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ContainerHostContext* context = ctrhost_create(stop, nullptr, nullptr);
    ASSERT_NE(context, nullptr);
    std::thread stopper([&] {
        Sleep(300);
        SetEvent(stop);
    });
    const char* hang[] = {"hang", nullptr};
    ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(process_run(context, hang, nullptr, PROGRAM_DOCKER, nullptr, nullptr));
    // Well below the 30000 ms limit, so only the stop event can explain a return this early.
    EXPECT_LT(GetTickCount64() - start, 20000u);
    stopper.join();

    ProcessRunner runner;
    // The event is manual-reset and still set, yet process_start must leave the child running; the
    // 200 ms wait has to time out.
    ASSERT_TRUE(process_start(context, hang, PROGRAM_DOCKER, &runner));
    EXPECT_EQ(WaitForSingleObject(runner.process, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    // The runner's pipes carry the user's own descriptor.
    PSECURITY_DESCRIPTOR read = nullptr;
    ASSERT_EQ(GetSecurityInfo(runner.output, SE_KERNEL_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &read),
              static_cast<DWORD>(ERROR_SUCCESS));
    LPSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
        read, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
        nullptr));
    // Descriptors are compared in their text form, because the binary layout may differ for equal
    // content. Both descriptors and both strings are released with LocalFree.
    PSECURITY_DESCRIPTOR made = pipe_security_descriptor("quern-wsl-io");
    ASSERT_NE(made, nullptr);
    LPSTR expected = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
        made, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &expected,
        nullptr));
    EXPECT_STREQ(text, expected);
    // The P marks a protected access list, one that takes no inherited entries.
    EXPECT_NE(std::string(text).find("D:P"), std::string::npos) << text;
    LocalFree(expected);
    LocalFree(made);
    LocalFree(text);
    LocalFree(read);
    // Ending the context closes the job, which ends the child that still runs.
    ctrhost_destroy(context);
    // The process handle belongs to the runner, not the context, so it can still be waited on here
    // until process_close.
    EXPECT_EQ(WaitForSingleObject(runner.process, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    process_close(&runner);
    CloseHandle(stop);
}

// Wine's ntdll exports this function and the Windows one does not.
bool under_wine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST_F(ProcessRunnerTest, NoOtherInstanceOfARunnerPipe) {
    if (under_wine()) GTEST_SKIP() << "The first-instance flag is not enforced under Wine.";
    wchar_t before[96];
    // Taking a name uses up a number, which reveals where the counter stands. If this one ends in
    // -5, the runner's input pipe ends in -6, so no other runner may start in between.
    process_pipe_name(before, 96);
    const char* hang[] = {"hang", nullptr};
    ProcessRunner runner;
    ASSERT_TRUE(process_start(nullptr, hang, PROGRAM_DOCKER, &runner));
    // The runner took the next two numbers; its input pipe has the first.
    std::wstring name(before);
    size_t dash = name.rfind(L'-');
    name = name.substr(0, dash + 1) + std::to_wstring(std::stol(name.substr(dash + 1)) + 1);
    HANDLE other =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 2, 0, 0, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    // Closed only after the attempt, since the runner must still hold the pipe name while the
    // second creation is tried.
    process_close(&runner);
}

} // namespace
