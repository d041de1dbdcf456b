// The Windows quernctl.exe against our named-pipe answer server: the same recorded exchanges
// as the Linux build, with the same printed text.
#include "tests/ctl/recorded_exchanges.h"
#include "tests/support/user_pipe_name_win32.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <windows.h>

namespace {

// Build paths are Linux paths; Wine sees the Linux root as drive Z:.
std::wstring windows_path(const char* path) {
    std::wstring out;
    if (path[0] == '/') out = L"Z:";
    for (const char* at = path; *at; at++)
        out += *at == '/' ? L'\\' : wchar_t(*at);
    return out;
}

std::wstring widen(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    return out;
}

// One argument as the system's command-line splitter reads it back.
std::wstring quote(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            slashes++;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

std::wstring temp_file(const std::wstring& name) {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + L"qh-ctl-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
}

void write_bytes(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    FILE* file = _wfopen(path.c_str(), L"wb");
    ASSERT_NE(file, nullptr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

std::string read_text(const std::wstring& path) {
    std::string text;
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (!file) return text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    std::fclose(file);
    return text;
}

HANDLE start(const std::wstring& program, const std::vector<std::wstring>& arguments,
             HANDLE out = nullptr, HANDLE err = nullptr) {
    std::wstring line = quote(program);
    for (const std::wstring& a : arguments)
        line += L" " + quote(a);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (out) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = err;
    }
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process))
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

DWORD finish(HANDLE process) {
    DWORD code = 259;
    if (WaitForSingleObject(process, 30000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process, &code);
    else
        TerminateProcess(process, 99);
    CloseHandle(process);
    return code;
}

HANDLE inheritable_file(const std::wstring& path) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

struct ProgramRun {
    DWORD status;
    std::string out, err;
};

ProgramRun run_quernctl(const std::vector<std::string>& arguments) {
    std::wstring out_path = temp_file(L"out"), err_path = temp_file(L"err");
    HANDLE out = inheritable_file(out_path), err = inheritable_file(err_path);
    std::vector<std::wstring> wide;
    for (const std::string& a : arguments)
        wide.push_back(widen(a));
    HANDLE process = start(windows_path(QH_QUERNCTL_EXE), wide, out, err);
    CloseHandle(out);
    CloseHandle(err);
    ProgramRun run{process ? finish(process) : 255, read_text(out_path), read_text(err_path)};
    DeleteFileW(out_path.c_str());
    DeleteFileW(err_path.c_str());
    return run;
}

void wait_for_pipe(const std::wstring& name) {
    for (int i = 0; i < 500; i++) {
        if (WaitNamedPipeW(name.c_str(), 0) || GetLastError() != ERROR_FILE_NOT_FOUND) return;
        Sleep(20);
    }
}

// Serves one recorded exchange on `pipe` ("-" for the per-user name) and checks both sides.
void check(const RecordedExchange& exchange, const std::string& pipe, const std::wstring& name) {
    SCOPED_TRACE(exchange.label);
    std::wstring expected = temp_file(L"request"), answer = temp_file(L"answer");
    write_bytes(expected, exchange.request);
    write_bytes(answer, exchange.answer);
    HANDLE server = start(windows_path(QH_PIPE_SERVER_EXE), {widen(pipe), expected, answer});
    ASSERT_NE(server, nullptr);
    wait_for_pipe(name);
    ProgramRun run = run_quernctl(exchange.arguments);
    EXPECT_EQ(run.out, exchange.out);
    EXPECT_EQ(run.err, exchange.err);
    EXPECT_EQ(run.status, DWORD(exchange.status));
    EXPECT_EQ(finish(server), 0u) << "the server saw another request (3) or a pipe failure (4)";
    DeleteFileW(expected.c_str());
    DeleteFileW(answer.c_str());
    DeleteFileW((expected + L".received").c_str());
}

std::string test_pipe_name() {
    return "\\\\.\\pipe\\qh-ctl-test-" + std::to_string(GetCurrentProcessId());
}

TEST(CtlPipeExchange, RecordedExchangesPrintAsOnLinux) {
    std::string pipe = test_pipe_name();
    SetEnvironmentVariableW(L"QUERNHAVEND_API_SOCKET", widen(pipe).c_str());
    for (const RecordedExchange& exchange : recorded_exchanges_common())
        check(exchange, pipe, widen(pipe));
    SetEnvironmentVariableW(L"QUERNHAVEND_API_SOCKET", nullptr);
}

TEST(CtlPipeExchange, PerUserPipeNameFromTheTokenSid) {
    SetEnvironmentVariableW(L"QUERNHAVEND_API_SOCKET", L"/not/a/pipe");
    // The server derives the name on its own; quernctl must find the same pipe.
    RecordedExchange exchange = recorded_exchanges_common()[0];
    std::wstring expected = temp_file(L"request"), answer = temp_file(L"answer");
    write_bytes(expected, exchange.request);
    write_bytes(answer, exchange.answer);
    HANDLE server = start(windows_path(QH_PIPE_SERVER_EXE), {L"-", expected, answer});
    ASSERT_NE(server, nullptr);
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
    std::string pipe = "\\\\.\\PIPE\\qh-ctl-absent-" + std::to_string(GetCurrentProcessId());
    SetEnvironmentVariableW(L"QUERNHAVEND_API_SOCKET", widen(pipe).c_str());
    ProgramRun run = run_quernctl({"backend", "list"});
    EXPECT_EQ(run.err, "Quern Haven is not running (no quernhavend API pipe at " + pipe +
                           "). Start Quern Haven and try again.\n");
    EXPECT_EQ(run.status, 1u);
    SetEnvironmentVariableW(L"QUERNHAVEND_API_SOCKET", nullptr);
}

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
    EXPECT_EQ(run.err, "Unknown argument: --b\xc3\xa4"
                       "ckend\n");
}

} // namespace
