// The Windows quernctl.exe against our named-pipe answer server: the same recorded exchanges
// as the Linux build, with the same printed text.
#include "tests/ctl/recorded_container_exchanges.h"
#include "tests/ctl/recorded_exchanges.h"
#include "tests/ctl/win32_programs.h"
#include "tests/support/user_pipe_name_win32.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <windows.h>

namespace {

// Serves one recorded exchange on `pipe` ("-" for the per-user name) and checks both sides.
void check(const RecordedExchange& exchange, const std::string& pipe, const std::wstring& name) {
    SCOPED_TRACE(exchange.label);
    // The server is a separate program, so the expected request and the answer are handed to it as
    // files.
    std::wstring expected = temp_file(L"request"), answer = temp_file(L"answer");
    write_bytes(expected, exchange.request);
    write_bytes(answer, exchange.answer);
    HANDLE server = start(windows_path(QH_PIPE_SERVER_EXE), {widen(pipe), expected, answer});
    ASSERT_NE(server, nullptr);
    // quernctl must not start before the pipe exists, or it could report that Quern Haven is not
    // running.
    wait_for_pipe(name);
    ProgramRun run = run_quernctl(exchange.arguments);
    EXPECT_EQ(run.out, exchange.out);
    EXPECT_EQ(run.err, exchange.err);
    EXPECT_EQ(run.status, DWORD(exchange.status));
    // The server compares the request itself, so its exit code is the only check here of what
    // quernctl sent.
    EXPECT_EQ(finish(server), 0u) << "the server saw another request (3) or a pipe failure (4)";
    DeleteFileW(expected.c_str());
    DeleteFileW(answer.c_str());
    DeleteFileW((expected + L".received").c_str());
}

std::string test_pipe_name() {
    // The process id keeps test runs at the same time off each other's pipe.
    return "\\\\.\\pipe\\qh-ctl-test-" + std::to_string(GetCurrentProcessId());
}

TEST(CtlPipeExchange, RecordedExchangesPrintAsOnLinux) {
    std::string pipe = test_pipe_name();
    // The variable is set in this process for quernctl to inherit. It is cleared at the end
    // because later tests share the environment.
    SetEnvironmentVariableW(L"QUERNHAVEND_API_SOCKET", widen(pipe).c_str());
    for (const RecordedExchange& exchange : recorded_exchanges_common())
        check(exchange, pipe, widen(pipe));
    SetEnvironmentVariableW(L"QUERNHAVEND_API_SOCKET", nullptr);
}

TEST(CtlPipeExchange, ContainerVerbsPrintAsOnLinux) {
    std::string pipe = test_pipe_name();
    SetEnvironmentVariableW(L"QUERNHAVEND_API_SOCKET", widen(pipe).c_str());
    for (const RecordedExchange& exchange : recorded_container_exchanges())
        check(exchange, pipe, widen(pipe));
    SetEnvironmentVariableW(L"QUERNHAVEND_API_SOCKET", nullptr);
}

TEST(CtlPipeExchange, PerUserPipeNameFromTheTokenSid) {
    // A value that isn't a pipe path must be ignored in favour of the per-user name.
    SetEnvironmentVariableW(L"QUERNHAVEND_API_SOCKET", L"/not/a/pipe");
    // The server derives the name on its own; quernctl must find the same pipe.
    RecordedExchange exchange = recorded_exchanges_common()[0];
    std::wstring expected = temp_file(L"request"), answer = temp_file(L"answer");
    write_bytes(expected, exchange.request);
    write_bytes(answer, exchange.answer);
    HANDLE server = start(windows_path(QH_PIPE_SERVER_EXE), {L"-", expected, answer});
    ASSERT_NE(server, nullptr);
    // The name computed here, the server's own and quernctl's must all agree, or the wait or the
    // exchange fails.
    wait_for_pipe(user_pipe_name());
    ProgramRun run = run_quernctl(exchange.arguments);
    EXPECT_EQ(run.out, exchange.out);
    EXPECT_EQ(run.status, 0u) << run.err;
    EXPECT_EQ(finish(server), 0u);
    DeleteFileW(expected.c_str());
    DeleteFileW(answer.c_str());
    SetEnvironmentVariableW(L"QUERNHAVEND_API_SOCKET", nullptr);
}

TEST(CtlPipeExchange, HostNotRunningNamesThePipe) {
    // The upper-case PIPE checks that the prefix is accepted in either case and that the message
    // repeats the name as given.
    std::string pipe = "\\\\.\\PIPE\\qh-ctl-absent-" + std::to_string(GetCurrentProcessId());
    SetEnvironmentVariableW(L"QUERNHAVEND_API_SOCKET", widen(pipe).c_str());
    ProgramRun run = run_quernctl({"backend", "list"});
    EXPECT_EQ(run.err, "Quern Haven is not running (no quernhavend API pipe at " + pipe +
                           "). Start Quern Haven and try again.\n");
    EXPECT_EQ(run.status, 1u);
    SetEnvironmentVariableW(L"QUERNHAVEND_API_SOCKET", nullptr);
}

// No server is started, so each of these commands must be turned down without an answer from one.
TEST(CtlPipeExchange, WindowsOnlyRefusals) {
    ProgramRun run = run_quernctl({"image", "add-app", "x"});
    EXPECT_EQ(run.err, "quernctl image commands prepare Linux container images and are not "
                       "available on Windows.\n");
    EXPECT_EQ(run.status, 1u);
    run = run_quernctl({"bundled-app", "uninstall", "--backend", "b"});
    EXPECT_EQ(run.err,
              "quernctl bundled-app uninstall is not supported by Quern Haven on Windows.\n");
    EXPECT_EQ(run.status, 1u);
    // A UTF-8 argument survives the UTF-16 command line.
    run = run_quernctl({"backend", "list",
                        "--b\xc3\xa4"
                        "ckend"});
    // The literal is split because a hex escape takes every hex digit after it: "\xa4ckend" would
    // read the c as part of the number.
    EXPECT_EQ(run.err, "Unknown argument: --b\xc3\xa4"
                       "ckend\n");
}

} // namespace
