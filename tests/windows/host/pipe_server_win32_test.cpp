#include "tests/common/temp_folder.h"
#include "tests/windows/host/memory_peer.h"
#include "tests/windows/host/pipe_client_win32.h"
#include "windows/host/host_activity_win32.h"
#include "windows/host/http_reply.h"
#include "windows/host/pipe_server_win32.h"
#include "windows/host/win_util_win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace {

std::string reply_for(int status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + http_status_text(status) +
           "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
           "nosniff\r\n\r\n" +
           body;
}

std::string text_reply(int status, const std::string& body) {
    return reply_for(status, "text/plain; charset=utf-8", body);
}

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\n\r\n";
}

// One name per server, so tests never meet a pipe of another test or process.
std::string unique_pipe_name(const char* suffix = "") {
    static int counter = 0;
    std::string base = "org.quernhaven.Test-" + std::to_string(GetCurrentProcessId()) + "-" +
                       std::to_string(++counter);
    char* name = pipe_user_name(base.c_str());
    std::string out = std::string(name ? name : "") + suffix;
    std::free(name);
    return out;
}

std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

void serve_web(PipeStream& stream, void* context) {
    HttpRequest request{};
    if (http_request_read(stream, request) && http_request_check(stream, request))
        http_serve_web_file(stream, &request, static_cast<const char*>(context));
    http_request_free(request);
}

struct WebServer {
    TempFolder root;
    std::string web;
    std::string name;
    PipeServer* server = nullptr;

    explicit WebServer(const char* suffix = "") {
        web = root.file("web");
        std::filesystem::create_directories(web + "/sub");
        std::ofstream(web + "/index.html", std::ios::binary) << "<p>home</p>";
        std::ofstream(web + "/a.css", std::ios::binary) << "p{}";
        std::ofstream(root.file("secret.txt"), std::ios::binary) << "secret";
        name = unique_pipe_name(suffix);
        server = pipe_server_create(name.c_str(), serve_web, web.data());
    }
    ~WebServer() { pipe_server_destroy(server); }
    std::wstring pipe() const { return wide(name); }
};

} // namespace

TEST(PipeServer, ServesTheWebFolder) {
    WebServer web;
    ASSERT_NE(web.server, nullptr) << GetLastError();
    const std::string missing = text_reply(404, "File not found.");
    struct Case {
        std::string request, reply;
    } cases[] = {
        {get("/"), reply_for(200, "text/html; charset=utf-8", "<p>home</p>")},
        {get("/web/a.css"), reply_for(200, "text/css; charset=utf-8", "p{}")},
        {"HEAD /a.css HTTP/1.1\r\n\r\n",
         reply_for(200, "text/css; charset=utf-8", "p{}")
             .substr(0, reply_for(200, "text/css; charset=utf-8", "p{}").size() - 3)},
        {get("/web/../secret.txt"), missing},
        {get("/%2E%2E/secret.txt"), missing},
        {get("/..%5Csecret.txt"), missing},
        {get("/C:/secret.txt"), missing},
        {get("/con"), missing},
        {get("/nul.txt"), missing},
        {get("/web/sub"), text_reply(404, "Windows operation failed (2).")},
        {get("/absent.html"), text_reply(404, "Windows operation failed (2).")},
        {"DELETE / HTTP/1.1\r\n\r\n", text_reply(405, "Unsupported method.")},
        {"GET / HTTP/2\r\n\r\n", text_reply(400, "Invalid HTTP request or body size.")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(test_pipe_exchange(web.pipe(), c.request), c.reply);
}

TEST(PipeServer, DevicesAreNeverServedAsFiles) {
    TempFolder folder;
    // "nul" opens the null device in any folder; it is answered like a missing file. "con"
    // may not open at all here, but it must never be served.
    const std::pair<const char*, bool> devices[] = {
        {"nul", true}, {"NUL.txt", true}, {"con", false}};
    for (auto [device, opens] : devices) {
        MemoryPeer peer({});
        auto stream = memory_stream(peer);
        HttpRequest request{};
        EXPECT_TRUE(http_send_file(*stream, &request, folder.file(device).c_str(), false, false));
        if (opens) {
            EXPECT_EQ(peer.written, text_reply(404, "Windows operation failed (2).")) << device;
        } else {
            EXPECT_EQ(peer.written.find("HTTP/1.1 200"), std::string::npos) << device;
        }
    }
}

TEST(PipeServer, SixtyFourClientsAreServedAndTheNextIsDropped) {
    WebServer web;
    ASSERT_NE(web.server, nullptr);
    std::vector<UniqueHandle> held;
    for (int i = 0; i < PIPE_SERVER_SLOTS; i++) {
        held.push_back(test_pipe_open(web.pipe()));
        ASSERT_TRUE(held.back().valid()) << "client " << i + 1;
    }
    UniqueHandle extra = test_pipe_open(web.pipe());
    ASSERT_TRUE(extra.valid());
    EXPECT_EQ(test_pipe_read_all(extra.get()), "") << "the 65th client gets no byte";
    const std::string home = reply_for(200, "text/html; charset=utf-8", "<p>home</p>");
    for (UniqueHandle& client : held) {
        ASSERT_TRUE(test_pipe_write(client.get(), get("/")));
        EXPECT_EQ(test_pipe_read_all(client.get()), home);
    }
}

TEST(PipeServer, StopEndsPendingReadsAndDestroyWaitsForClients) {
    auto web = std::make_unique<WebServer>();
    ASSERT_NE(web->server, nullptr);
    UniqueHandle silent = test_pipe_open(web->pipe());
    ASSERT_TRUE(silent.valid());
    Sleep(300); // the client thread is now waiting for the request
    EXPECT_EQ(host_activity_count(), 1);
    ULONGLONG before = GetTickCount64();
    pipe_server_destroy(web->server);
    web->server = nullptr;
    // Well before the 35 s that a silent client is otherwise given.
    EXPECT_LT(GetTickCount64() - before, 10000u);
    EXPECT_EQ(host_activity_count(), 0) << "destroy returned before its client ended";
}

TEST(PipeServer, SilentClientLosesItsConnection) {
    WebServer web;
    ASSERT_NE(web.server, nullptr);
    // Measured from before the connection: the server's time-out starts when it accepts.
    ULONGLONG before = GetTickCount64();
    UniqueHandle silent = test_pipe_open(web.pipe());
    ASSERT_TRUE(silent.valid());
    std::string reply = test_pipe_read_all(silent.get(), 60000);
    ULONGLONG waited = GetTickCount64() - before;
    EXPECT_EQ(reply, text_reply(400, "Invalid HTTP request or body size."));
    EXPECT_GE(waited, 30000u);
    EXPECT_LT(waited, 60000u);
}

TEST(PipeServer, AFailedNextInstanceIsRetried) {
    WebServer web;
    ASSERT_NE(web.server, nullptr);
    const std::string home = reply_for(200, "text/html; charset=utf-8", "<p>home</p>");
    pipe_server_failing_instances = 1;
    EXPECT_EQ(test_pipe_exchange(web.pipe(), get("/")), home);
    UniqueHandle next = test_pipe_open(web.pipe(), 2000);
    ASSERT_TRUE(next.valid()) << "no instance listened within 2 s of the failure";
    ASSERT_TRUE(test_pipe_write(next.get(), get("/")));
    EXPECT_EQ(test_pipe_read_all(next.get()), home);
    EXPECT_EQ(pipe_server_failing_instances.load(), 0);
}

namespace {

std::wstring descriptor_text(PSECURITY_DESCRIPTOR descriptor, SECURITY_INFORMATION parts) {
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts,
                                                              &text, nullptr))
        return L"(none)";
    std::wstring out = text;
    LocalFree(text);
    return out;
}

} // namespace

TEST(PipeServer, InstancesCarryTheirDescriptor) {
    struct Case {
        const char* suffix;
        SECURITY_INFORMATION parts;
    } cases[] = {
        {"", OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION},
        {".S-1-5-32-544",
         OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION},
    };
    char* sid = win_current_user_sid();
    ASSERT_NE(sid, nullptr);
    std::wstring user = wide(sid);
    std::free(sid);
    for (const Case& c : cases) {
        std::string name = unique_pipe_name(c.suffix);
        PipeServer* server = pipe_server_create(name.c_str(), serve_web, nullptr);
        ASSERT_NE(server, nullptr) << name;
        UniqueHandle client = test_pipe_open(wide(name));
        ASSERT_TRUE(client.valid()) << name;
        PSECURITY_DESCRIPTOR read_back = nullptr;
        ASSERT_EQ(GetSecurityInfo(client.get(), SE_KERNEL_OBJECT, c.parts, nullptr, nullptr,
                                  nullptr, nullptr, &read_back),
                  ERROR_SUCCESS);
        PSECURITY_DESCRIPTOR made = pipe_security_descriptor(name.c_str());
        ASSERT_NE(made, nullptr);
        std::wstring expected = descriptor_text(made, c.parts);
        EXPECT_EQ(descriptor_text(read_back, c.parts), expected);
        bool admin = *c.suffix != 0;
        EXPECT_EQ(expected.find(admin ? L"O:BAG:BA" : (L"O:" + user).c_str()), 0u);
        EXPECT_NE(expected.find(admin ? L"0x12019b;;;" + user : L";;;" + user), std::wstring::npos);
        LocalFree(read_back);
        LocalFree(made);
        client.reset();
        pipe_server_destroy(server);
    }
}

TEST(PipeServer, PipeClientToolRelaysOneExchange) {
    WebServer web;
    ASSERT_NE(web.server, nullptr);
    TempFolder folder;
    std::string in = folder.file("request"), out = folder.file("reply");
    std::ofstream(in, std::ios::binary) << get("/web/a.css");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle input(CreateFileW(wide(in).c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                                   OPEN_EXISTING, 0, nullptr));
    UniqueHandle output(CreateFileW(wide(out).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                    CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(input.valid() && output.valid());
    STARTUPINFOW startup{sizeof startup};
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = output.get();
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring command = L"\"" + wide(QH_PIPE_CLIENT_EXE) + L"\" " + web.pipe();
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &process));
    CloseHandle(process.hThread);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    DWORD status = 99;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    output.reset();
    EXPECT_EQ(status, 0u);
    std::ifstream reply(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reply), {}),
              reply_for(200, "text/css; charset=utf-8", "p{}"));
}

TEST(HostActivity, IdleWaitFollowsTheCounter) {
    UniqueHandle stop(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    host_wait_idle(stop.get(), 3600000); // signalled: returns at once
    ResetEvent(stop.get());
    host_activity_mark(true);
    struct Waiter {
        HANDLE stop;
        HANDLE done;
    } waiter{stop.get(), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* w = static_cast<Waiter*>(p);
            host_wait_idle(w->stop, 200);
            SetEvent(w->done);
            return 0;
        },
        &waiter, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(waiter.done, 1500), static_cast<DWORD>(WAIT_TIMEOUT))
        << "returned while an activity was in progress";
    host_activity_mark(false);
    EXPECT_EQ(WaitForSingleObject(waiter.done, 10000), WAIT_OBJECT_0);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(waiter.done);
}

namespace {
bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
} // namespace

TEST(PipeServer, ANameAlreadyServedFails) {
    if (under_wine()) GTEST_SKIP() << "Wine does not enforce the first-instance flag";
    WebServer web;
    ASSERT_NE(web.server, nullptr);
    EXPECT_EQ(pipe_server_create(web.name.c_str(), serve_web, nullptr), nullptr);
}

TEST(PipeServer, OtherUsersAreRefused) {
    GTEST_SKIP() << "needs a second account on Windows; Wine runs every process as one user";
}

TEST(PipeServer, FilePreviewAndDownloadForms) {
    TempFolder folder;
    std::ofstream(folder.file("long.log"), std::ios::binary) << std::string(300000, 'l');
    std::ofstream(folder.file("p.png"), std::ios::binary) << "\x89PNG";
    struct Case {
        const char* name;
        const char* method;
        bool preview, download;
        std::string head_part;
        size_t body;
    } cases[] = {
        {"long.log", "GET", true, false,
         "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 262144\r\n", 262144},
        {"long.log", "GET", false, false,
         "Content-Type: application/octet-stream\r\nContent-Length: 300000\r\n", 300000},
        {"p.png", "GET", true, false, "Content-Type: image/png\r\nContent-Length: 4\r\n", 4},
        {"p.png", "HEAD", false, true,
         "Content-Disposition: attachment; filename*=UTF-8''%70%2E%70%6E%67\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        MemoryPeer peer({});
        auto stream = memory_stream(peer);
        HttpRequest request{};
        request.method = const_cast<char*>(c.method);
        EXPECT_TRUE(
            http_send_file(*stream, &request, folder.file(c.name).c_str(), c.preview, c.download));
        size_t end = peer.written.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.name;
        EXPECT_NE(peer.written.find(c.head_part), std::string::npos) << c.name;
        EXPECT_EQ(peer.written.size() - end - 4, c.body) << c.name;
    }
}
