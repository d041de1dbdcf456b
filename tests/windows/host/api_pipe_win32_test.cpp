// The API pipe with the host's handler, served by a test program and reached by quernctl.exe
// and by raw frames; the QuernSSH files follow the registry.
#include "pipe_client_win32.h"
#include "tests/common/temp_folder.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/registry_request.h"
#include "windows/host/win_util_win32.h"

#include "common/api_messages.h"
#include "common/registry_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <windows.h>

namespace fs = std::filesystem;

namespace {

// The copy is made before the converter's buffer is freed, and a null result gives an empty
// string.
std::wstring wide(const std::string& text) {
    wchar_t* w = win_utf8_to_wide(text.c_str());
    std::wstring out = w ? w : L"";
    std::free(w);
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program with its standard output in a file; its exit status, or 99.
DWORD run(const std::string& command_line, const std::string& output_path) {
    // Without this the output handle would stay private to the test, and the program could not
    // write to it although STARTUPINFOW names it.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle output(CreateFileW(wide(output_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    STARTUPINFOW startup{sizeof startup};
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output.get();
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring command = wide(command_line);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process))
        return 99;
    CloseHandle(process.hThread);
    // 99 stays in place when the program has not ended within 60 seconds, so a start that fails
    // and a program that hangs both fail a comparison with 0.
    DWORD status = 99;
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    return status;
}

// The test server on a pipe of its own, stopped by closing its standard input.
struct ApiServer {
    // The process id keeps test programs that run side by side apart. The name is the same for
    // each server of one program, so a test has to end its server before another one starts.
    std::string pipe = "\\\\.\\pipe\\qh-test-api-" + std::to_string(GetCurrentProcessId());
    TempFolder state;
    UniqueHandle input_write, process;
    // Starts the server with a pipe as its standard input and returns only when its API pipe
    // accepts a client, for at most 20 seconds. That first connection is closed at once without a
    // frame, so the server must get over a client that says nothing.
    bool start() {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE read_end = nullptr, write_end = nullptr;
        if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
        // The test's copy of the read end is needed only until the server has inherited it, and
        // closes when this function returns.
        UniqueHandle input_read(read_end);
        input_write.reset(write_end);
        // Both ends were created inheritable. If the server also got the write end, it would keep
        // its own input open and never see the end of it when the test closes this one.
        SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{sizeof startup};
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input_read.get();
        startup.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::wstring command = L"\"" + wide(QH_API_PIPE_SERVER_EXE) + L"\" " + wide(pipe) + L" " +
                               wide(state.path.generic_string());
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &info))
            return false;
        CloseHandle(info.hThread);
        process.reset(info.hProcess);
        return static_cast<bool>(test_pipe_open(wide(pipe), 20000));
    }
    // The order matters: closing the input tells the server to stop, and only then can the wait
    // succeed. The temporary folder is a member and is destroyed after this body, when the server
    // no longer uses the registry in it.
    ~ApiServer() {
        input_write.reset();
        if (process) WaitForSingleObject(process.get(), 20000);
    }
};

// One raw frame out, everything the server writes back until it closes the pipe.
std::string frame_exchange(const std::string& pipe, const std::string& frame) {
    // The texts in parentheses tell a failed connection or write from an empty reply, which is a
    // valid result: the server closed the pipe without answering.
    UniqueHandle client = test_pipe_open(wide(pipe));
    if (!client) return "(no pipe)";
    DWORD moved = 0;
    if (!frame.empty() && !test_pipe_transfer(client.get(), const_cast<char*>(frame.data()),
                                              DWORD(frame.size()), &moved, true, 10000))
        return "(write failed)";
    std::string reply;
    char chunk[4096];
    // There is no length to go by, so reading goes on until a read fails. Normally that is the
    // server closing its end; a server that stays silent ends it after the 10 seconds of one read.
    while (test_pipe_transfer(client.get(), chunk, sizeof chunk, &moved, false, 10000))
        reply.append(chunk, moved);
    return reply;
}

std::string framed(const std::string& message) {
    std::string out(4, '\0');
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(out.data()), uint32_t(message.size()));
    return out + message;
}

const std::string pipe_a = "\\\\.\\pipe\\my-app";

} // namespace

TEST(ApiPipeWin32, QuernctlRegistersAndTheFilesFollow) {
    // These files lie in the program's base folder and not in a temporary one, so what an earlier
    // run left must go before the server starts.
    std::string base = sshpub_base_folder(false);
    std::error_code ignored;
    fs::remove_all(base + "/QuernSSH", ignored);
    ApiServer server;
    ASSERT_TRUE(server.start());
    // The command line tool inherits this variable and so talks to the test's server and not to a
    // host that may be running. It has to be set before the first run and is removed again at the
    // end.
    SetEnvironmentVariableW(L"QUERNHAVEND_API_SOCKET", wide(server.pipe).c_str());
    std::string allow = base + "/QuernSSH/http-pipe.allow";
    fs::create_directories(base + "/QuernSSH");
    // A line written by hand, with a Windows line end. It must survive each sync byte for byte.
    std::ofstream(allow, std::ios::binary) << "\\\\.\\pipe\\hand\r\n";
    std::string ctl = std::string("\"") + QH_QUERNCTL_EXE + "\" ";
    std::string out = server.state.file("out.txt");
    ASSERT_EQ(run(ctl + "backend upsert --backend org.ex.a --windows-task \\MyApp", out), 0u);
    ASSERT_EQ(
        run(ctl + "endpoint upsert --backend org.ex.a --name \"My App\" --socket-path " + pipe_a,
            out),
        0u);
    ASSERT_EQ(run(ctl + "endpoint list", out), 0u);
    // The table escapes the backslashes of the pipe path.
    EXPECT_NE(read_file(out).find("org.ex.a:main\torg.ex.a\tMy App\t3\t1\t\t0\t"
                                  "\\\\\\\\.\\\\pipe\\\\my-app\t"),
              std::string::npos)
        << read_file(out);

    // The registered pipe is added behind the foreign line, with a plain newline, and the foreign
    // line keeps its own line end.
    EXPECT_EQ(read_file(allow), "\\\\.\\pipe\\hand\r\n" + pipe_a + "\n");
    RegistryModel model;
    std::string error;
    ASSERT_TRUE(registry_load(model, server.state.file("registry.qrwa").c_str(), false, error));
    ResourceRow* record = registry_resource_find(&model, "quernhaven.allowlist-entries");
    ASSERT_NE(record, nullptr);
    // Each text in the record follows its length in four bytes, lowest first: \\.\pipe\my-app has
    // 15 characters, hence 0x0f. The explicit counts 5 and 4 keep the zero bytes, at which a plain
    // literal would end.
    EXPECT_EQ(std::string(record->data.begin(), record->data.end()),
              std::string("u\x0f\0\0\0", 5) + pipe_a + std::string("\x0f\0\0\0", 4) + pipe_a);
    registry_clear(model);
    // The backend's task \MyApp is not running (no task runs under Wine): its frontend is
    // left out of the endpoint names.
    EXPECT_EQ(read_file(base + "/QuernSSH/endpoints.d/quernhaven"), "quernssh-endpoints-v2\n");

    ASSERT_EQ(run(ctl + "endpoint remove --backend org.ex.a --socket-path " + pipe_a, out), 0u);
    // Removing the endpoint takes away only the line the registry put there.
    EXPECT_EQ(read_file(allow), "\\\\.\\pipe\\hand\r\n");
    SetEnvironmentVariableW(L"QUERNHAVEND_API_SOCKET", nullptr);
}

TEST(ApiPipeWin32, RawFrames) {
    ApiServer server;
    ASSERT_TRUE(server.start());
    // One byte is too short for a message type, so the server closes the pipe and sends nothing.
    EXPECT_EQ(frame_exchange(server.pipe, std::string("\x01\0\0\0x", 5)), "");
    std::string directory = frame_exchange(server.pipe, framed(std::string("\x22\0", 2)));
    // The four bytes of the frame's length come before the 48 bytes of the document. Positions
    // inside the document move by four as well: its mark is at 4 and the number behind it at 8.
    ASSERT_EQ(directory.size(), 52u);
    EXPECT_EQ(directory.substr(4, 4), "QHED");
    EXPECT_EQ(bytebuf_load_u32(reinterpret_cast<const uint8_t*>(directory.data()) + 8), 1u);

    // One byte more than the directory request, so it goes to the registry request function, which
    // does not know it. The decoder wants the bare message, hence the step over the four length
    // bytes.
    std::string refused = frame_exchange(server.pipe, framed(std::string("\x22\0\0", 3)));
    ApiCommandAnswer answer;
    std::string error;
    ASSERT_GT(refused.size(), 4u);
    ASSERT_TRUE(api_command_answer_decode(reinterpret_cast<const uint8_t*>(refused.data()) + 4,
                                          refused.size() - 4, answer, error));
    EXPECT_EQ(answer.status, 1u);
    EXPECT_EQ(answer.message, registry_request_unsupported);

    // The test server has no container host, but the client still gets an answer of the container
    // type and not a closed pipe.
    ByteBuffer container;
    ASSERT_TRUE(api_container_request_encode(container, ApiContainerRequest{}));
    std::string reply = frame_exchange(
        server.pipe,
        framed(std::string(reinterpret_cast<char*>(container.data), container.length)));
    bytebuf_free(container);
    ApiContainerAnswer decoded;
    ASSERT_GT(reply.size(), 4u);
    ASSERT_TRUE(api_container_answer_decode(reinterpret_cast<const uint8_t*>(reply.data()) + 4,
                                            reply.size() - 4, decoded, error));
    EXPECT_EQ(decoded.status, 1u);
    EXPECT_EQ(decoded.message, "WSL discovery is unavailable.");
}

// The exported function answers as the core does, and refuses what the core refuses.
TEST(ApiPipeWin32, ExportedRequestFunction) {
    using Request = int (*)(const char*, const uint8_t*, size_t, uint8_t**, size_t*);
    using Free = void (*)(uint8_t*);
    // A null name means the running program itself, so the lookup only succeeds when this test
    // program exports both functions by name. Comparing them with the linked ones shows that the
    // export leads to the same code.
    HMODULE self = GetModuleHandleW(nullptr);
    auto request = reinterpret_cast<Request>(
        reinterpret_cast<void*>(GetProcAddress(self, "QuernHavenRegistryRequest")));
    auto release = reinterpret_cast<Free>(
        reinterpret_cast<void*>(GetProcAddress(self, "QuernHavenRegistryFree")));
    ASSERT_EQ(request, &QuernHavenRegistryRequest);
    ASSERT_EQ(release, &QuernHavenRegistryFree);
    TempFolder folder;
    std::string path = folder.file("registry.qrwa");
    // The function is called with a path of backslashes only, the usual form for a caller on
    // Windows.
    for (char& ch : path)
        if (ch == '/') ch = '\\';
    ByteBuffer message;
    // The colon makes the task path invalid, so the command is refused. The call still returns 1,
    // because it did produce an answer; the refusal is in the answer's message.
    ASSERT_TRUE(api_backend_upsert_encode(message, {8, "org.ex.a", "A", "\\My:App"}));
    uint8_t* answer = nullptr;
    size_t length = 0;
    ASSERT_EQ(request(path.c_str(), message.data, message.length, &answer, &length), 1);
    ApiCommandAnswer decoded;
    std::string error;
    ASSERT_TRUE(api_command_answer_decode(answer, length, decoded, error));
    // The answer was allocated by the function and must go back through the matching exported
    // release, as the caller may use another heap.
    release(answer);
    EXPECT_EQ(decoded.message, "--windows-task needs a full Task Scheduler path, such as \\MyApp.");
    // Zero means there is no answer at all, here for a message cut to one byte, which is shorter
    // than its type, and for a missing place to store the answer.
    EXPECT_EQ(request(path.c_str(), message.data, 1, &answer, &length), 0);
    EXPECT_EQ(request(path.c_str(), message.data, message.length, nullptr, &length), 0);
    bytebuf_free(message);
}
