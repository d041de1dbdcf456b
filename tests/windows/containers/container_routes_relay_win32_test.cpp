// The container routes against a fake WSL distribution (a container of the engine behind the
// wsl.exe stand-in) whose fake app manager listens on the user's app-manager socket and whose
// systemctl is a stand-in script: the relay of "/api/wsl/<id>/..." (a stopped distribution is
// started first) and the app operations through systemctl.
#include "runner_fixture_win32.h"

#include "../host/memory_peer.h"
#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_view.h"
#include "windows/containers/winctr_http_routes.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/host/http_request.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* distribution_id = "6c2d1e3a-8b44-4c55-9d66-77e8f9a0b1c3";
// The same GUID as distribution_id, in the upper-case, braced form of a key name under Lxss.
// Discovery has to match this key to the workspace record that SetUp adds under the lower-case
// form, so the two constants must be changed together.
constexpr const char* lxss_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Lxss\\"
                                 "{6C2D1E3A-8B44-4C55-9D66-77E8F9A0B1C3}";
// The socket path for uid 1000. The same uid stands in the registry value and in the workspace
// record, and the allow file written by SetUp names this path, so all of them have to agree or the
// relay and the fake app manager miss each other.
constexpr const char* manager_socket = "/run/user/1000/org.quernhaven.QuernHaven";

// Turns "/tmp/port" into "Z:\tmp\port". The result opens the right file only where drive Z: is the
// root of the Linux file system.
std::string windows_path_of(const std::string& linux_path) {
    std::string out = "Z:";
    for (char c : linux_path)
        out += c == '/' ? '\\' : c;
    return out;
}

// Takes the folder of the running test program and looks for the bridge below it, so the working
// directory of the test run does not matter. A program at C:\t\tests.exe gives
// C:\t\container-bootstrap\bin\quernhaven-socket-bridge.
std::string bootstrap_bridge() {
    char module[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string path(module, n);
    return path.substr(0, path.find_last_of('\\')) +
           "\\container-bootstrap\\bin\\quernhaven-socket-bridge";
}

// Overview records with references from each record's start.
struct Builder {
    std::string bytes;
    // The fixed part starts zero-filled, so a field that is never written reads as zero. The
    // referenced texts are appended behind it.
    explicit Builder(size_t fixed) : bytes(fixed, '\0') {}
    // Copied with memcpy because the position inside the string need not be aligned for a
    // uint32_t. The four bytes at the position must already exist.
    void u32(size_t at, uint32_t value) { std::memcpy(&bytes[at], &value, 4); }
    // Writes the offset and the length, then appends the value. The offset is the size before the
    // append, so this order matters: in a 124-byte record the first id "org.test.Notes" gets
    // offset 124 and length 14, and the next value starts at 138.
    void ref(size_t at, const std::string& value) {
        u32(at, static_cast<uint32_t>(bytes.size()));
        u32(at + 4, static_cast<uint32_t>(value.size()));
        bytes += value;
    }
};

// Fills only the id, the unit, the scope and the state of a record; the rest of the 124 bytes
// stays zero. Its offsets count from its own start, so the finished record can be placed anywhere
// in the document without being rewritten.
std::string app_record(const std::string& id, const std::string& unit, const std::string& scope) {
    Builder app(124);
    app.ref(0, id);
    app.ref(16, unit);
    app.ref(32, scope);
    app.ref(40, "running");
    return app.bytes;
}

// The fixed part holds one reference (8 bytes), the number of apps (4 bytes) and one reference for
// each app, which makes 12 + 8 * 2 = 28 bytes for two apps. The references to the records begin at
// byte 12.
std::string overview_of(const std::vector<std::string>& apps) {
    Builder doc(12 + 8 * apps.size());
    doc.ref(0, "");
    doc.u32(8, static_cast<uint32_t>(apps.size()));
    for (size_t i = 0; i < apps.size(); ++i)
        doc.ref(12 + 8 * i, apps[i]);
    return doc.bytes;
}

// Logs its user and arguments; refuses any command line that names a socket unit, as
// systemctl does for a unit that does not exist.
const char* systemctl_script = "#!/bin/sh\n"
                               "echo \"$(id -u) $*\" >> /tmp/systemctl.log\n"
                               "case \"$*\" in *.socket*) exit 5;; esac\n";

// Builds the bytes of one app operation on the distribution: the arguments are encoded first and
// then carried as a block inside the request. All buffers and the argument object are freed here;
// the caller gets its own copy.
std::string container_message(uint16_t operation, const char* service, const char* scope) {
    ValueNode* arguments = value_new_object();
    value_object_set_text(arguments, "serviceID", service);
    // A null scope leaves the member out, so the host has to take the scope from the app manager's
    // list.
    if (scope) value_object_set_text(arguments, "serviceScope", scope);
    ApiContainerRequest request;
    request.operation = operation;
    request.container_id = distribution_id;
    ByteBuffer bytes;
    EXPECT_TRUE(qrwv_encode(arguments, bytes));
    value_free(arguments);
    request.arguments.assign(reinterpret_cast<const char*>(bytes.data), bytes.length);
    ByteBuffer out;
    EXPECT_TRUE(api_container_request_encode(out, request));
    std::string text(reinterpret_cast<const char*>(out.data), out.length);
    bytebuf_free(out);
    bytebuf_free(bytes);
    return text;
}

// Runs the host code against a real Linux container that plays the distribution. The members stay
// null or empty until SetUp reaches them, and TearDown reads that as a sign of how far SetUp came.
class RelayTest : public RunnerFixture {
  protected:
    void SetUp() override {
        RunnerFixture::SetUp();
        const char* port_file = std::getenv("QH_RELAY_PORT_FILE");
        const char* image = std::getenv("QH_DOCKER_IMAGE");
        // The conditions outside the test's control lead to a skip, while a step that fails once
        // they hold is a failure.
        if (!port_file || !image || !std::getenv("QH_DOCKER_HOST"))
            GTEST_SKIP() << "No Docker engine for the relay (the test command starts one).";
        std::string port = read_file_text(windows_path_of(port_file));
        if (port.empty()) GTEST_SKIP() << "The relay helper of the Linux build is not running.";
        if (GetFileAttributesA(bootstrap_bridge().c_str()) == INVALID_FILE_ATTRIBUTES)
            GTEST_SKIP() << "No static bridge at " << bootstrap_bridge();
        SetEnvironmentVariableA("QH_STANDIN_RELAY", port.c_str());
        char system[MAX_PATH];
        GetSystemDirectoryA(system, MAX_PATH);
        ASSERT_TRUE(CopyFileA(standin_windows_path().c_str(),
                              (std::string(system) + "\\wsl.exe").c_str(), FALSE));
        // A manual-reset event: once TearDown sets it, it stays set for every waiter.
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        context_ = ctrhost_create(stop_, nullptr, nullptr);
        ASSERT_NE(context_, nullptr);
        context_->endpoints_writer = [](const char*, const char*) { return true; };
        std::string os = docker({"info", "--format", "{{.OSType}}"});
        // Compares only the start of the text, so the line end after "linux" does no harm.
        if (os.rfind("linux", 0) != 0) GTEST_SKIP() << "The relay reaches no engine: " << os;
        // The process id and the tick count keep runs that share an engine apart. The name is
        // stored before the container is created, so TearDown also removes one whose start failed
        // halfway.
        distribution_ = "qh-relay-" + std::to_string(GetCurrentProcessId()) + "-" +
                        std::to_string(GetTickCount64());
        bool ok = false;
        // The sleep keeps the container alive for ten minutes, which is also the longest a test
        // may take. If the test process dies, the container stops by itself.
        docker({"run", "--detach", "--name", distribution_.c_str(), image, "sleep", "600"}, &ok);
        ASSERT_TRUE(ok);
        // The test image is bare: the folders of a distribution are made first.
        shell("mkdir -p /usr/local/bin /usr/bin /home/wsl/.config/quernssh /run/user/1000");
        copy_in(windows_path_of(QH_FAKE_APP_MANAGER_LINUX), "/usr/local/bin/app-manager");
        copy_in(bootstrap_bridge(), "/usr/local/bin/quernhaven-socket-bridge");
        std::string script = root_ + "\\systemctl";
        // Binary mode keeps the plain line feeds; with a carriage return after "#!/bin/sh" Linux
        // would look for an interpreter of another name.
        FILE* file = std::fopen(script.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs(systemctl_script, file);
        std::fclose(file);
        copy_in(script, "/usr/bin/systemctl");
        // The change of owner comes after the files are made, because the app manager runs as uid
        // 1000 and must create its socket in /run/user/1000 and its logs in /home/wsl.
        shell("chmod 0755 /usr/bin/systemctl && echo /run/user/1000/org.quernhaven.QuernHaven > "
              "/home/wsl/.config/quernssh/http-unix.allow && chown -R 1000:1000 /home/wsl "
              "/run/user/1000 && chmod 0700 /run/user/1000 && chmod 0600 "
              "/home/wsl/.config/quernssh/http-unix.allow");
        // One app in each scope: the operations test needs Notes to be listed under "system" only
        // and Web under "user".
        overview_set(overview_of({app_record("org.test.Notes", "notes.service", "system"),
                                  app_record("org.test.Web", "web.service", "user")}));
        // A detached exec returns as soon as the program is launched, so success here does not
        // mean that the socket exists yet.
        docker({"exec", "--detach", "--user", "1000", distribution_.c_str(),
                "/usr/local/bin/app-manager", manager_socket, "/home/wsl/overview",
                "/home/wsl/requests.log", "/home/wsl/last-request"},
               &ok);
        ASSERT_TRUE(ok);
        // Waits for the socket with up to 100 tries and 100 ms between them, about ten seconds
        // plus the time of the calls. The last result stays in ok for the check after the loop.
        for (int i = 0; i < 100; ++i) {
            docker({"exec", distribution_.c_str(), "test", "-S", manager_socket}, &ok);
            if (ok) break;
            Sleep(100);
        }
        ASSERT_TRUE(ok);
        // The distribution is registered as WSL keeps it, so that the discovery pass after
        // every successful operation keeps it too.
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, lxss_key, 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        // Widening each char by itself is correct because the name is plain ASCII.
        std::wstring name(distribution_.begin(), distribution_.end());
        RegSetValueExW(key, L"DistributionName", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(name.c_str()),
                       DWORD((name.size() + 1) * sizeof(wchar_t)));
        const DWORD uid = 1000;
        RegSetValueExW(key, L"DefaultUid", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&uid), 4);
        RegCloseKey(key);
        // The record is completed before the lock is released, so no other thread that takes the
        // lock sees it half filled.
        EnterCriticalSection(&context_->workspace_lock);
        WorkspaceRecord* w =
            ctrhost_workspace_add(context_, WORKSPACE_WSL_DISTRIBUTION, distribution_id);
        w->name = _strdup(distribution_.c_str());
        w->user = _strdup("wsl");
        w->uid = 1000;
        w->present = 1;
        // Marked as stopped, which makes the relay start the distribution first.
        w->running = 0;
        LeaveCriticalSection(&context_->workspace_lock);
    }
    // Also runs after a skip or a failure in SetUp, hence the checks. The container is removed
    // while the context and the relay variable still exist, since docker() needs both; the event
    // is set before the context is destroyed and closed only afterwards.
    void TearDown() override {
        RegDeleteTreeA(HKEY_CURRENT_USER, lxss_key);
        if (context_) {
            if (!distribution_.empty()) docker({"rm", "-f", distribution_.c_str()});
            SetEvent(stop_);
            ctrhost_destroy(context_);
        }
        SetEnvironmentVariableA("QH_STANDIN_RELAY", nullptr);
        if (stop_) CloseHandle(stop_);
    }
    // Runs docker through the host's own process runner and returns its output. The arguments are
    // taken by value because the closing null is added to them. Without ok, a failure goes
    // unnoticed by the caller.
    std::string docker(std::vector<const char*> arguments, bool* ok = nullptr) {
        arguments.push_back(nullptr);
        ByteBuffer output;
        bool ran =
            process_run(context_, arguments.data(), &output, PROGRAM_DOCKER, nullptr, nullptr);
        if (ok) *ok = ran;
        std::string text(output.c_str(), output.length);
        bytebuf_free(output);
        return text;
    }
    void copy_in(const std::string& from, const std::string& to) {
        bool ok = false;
        std::string target = distribution_ + ":" + to;
        docker({"cp", from.c_str(), target.c_str()}, &ok);
        ASSERT_TRUE(ok) << from;
    }
    // A failed assertion marks the test as failed but returns only from this helper, not from its
    // caller.
    void shell(const std::string& script) {
        bool ok = false;
        std::string out = docker({"exec", distribution_.c_str(), "sh", "-c", script.c_str()}, &ok);
        ASSERT_TRUE(ok) << out;
    }
    // A file inside the distribution; empty when it does not exist.
    std::string inside(const char* path) {
        // The "|| true" makes a missing file an empty output instead of a failed command.
        std::string script = std::string("cat ") + path + " 2>/dev/null || true";
        return docker({"exec", distribution_.c_str(), "sh", "-c", script.c_str()});
    }
    void overview_set(const std::string& bytes) {
        std::string file = root_ + "\\overview";
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        copy_in(file, "/home/wsl/overview");
        // The file arrives after SetUp's change of owner, so it is made readable for uid 1000
        // here.
        shell("chmod 0644 /home/wsl/overview");
    }
    // Counts the logged command lines that contain the text; a line with two matches counts once.
    int count(const char* text) const {
        int n = 0;
        for (const std::string& line : calls())
            n += line.find(text) != std::string::npos;
        return n;
    }

    HANDLE stop_ = nullptr;
    ContainerHostContext* context_ = nullptr;
    std::string distribution_;
};

TEST_F(RelayTest, AStoppedDistributionIsStartedAndTheRequestRelayedByteForByte) {
    // The request only points into these strings, so they must live until the route returns.
    std::string method = "POST", path = std::string("/api/wsl/") + distribution_id + "/control",
                query = "serviceID=org.test.Notes&operation=restart", body = "scope=user";
    HttpRequest http{};
    http.method = method.data();
    http.path = path.data();
    http.query = query.data();
    http.body.data = reinterpret_cast<uint8_t*>(body.data());
    http.body.length = body.size();
    MemoryPeer peer({});
    auto stream = memory_stream(peer);
    ctrhost_http_route(context_, *stream, http);
    http.body.data = nullptr; // borrowed

    // The keep-alive and the start command ran before the request reached the app manager.
    EXPECT_EQ(count(("--distribution " + distribution_ + " --exec /bin/cat").c_str()), 1);
    EXPECT_EQ(count(("--distribution " + distribution_ + " --exec /bin/true").c_str()), 1);
    // The prefix "/api/wsl/<id>" has become "/api" and the query is kept as it was. The length 10
    // is that of "scope=user".
    EXPECT_EQ(inside("/home/wsl/last-request"),
              "POST /api/control?serviceID=org.test.Notes&operation=restart HTTP/1.1\r\n"
              "Host: localhost\r\nConnection: close\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 10\r\n\r\n"
              "scope=user");
    // The app manager's answer reaches the client unchanged.
    EXPECT_EQ(peer.written, "HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\nConnection: "
                            "close\r\n\r\nno such page");
}

TEST_F(RelayTest, AppOperationsRunSystemctlInTheDistribution) {
    struct Case {
        uint16_t operation; // restartApp 22, startApp 20, stopApp 21
        const char* service;
        const char* scope;
        int status;
        const char* wsl_user;           // "--user root" in the wsl.exe command line, or none
        std::vector<std::string> lines; // the systemctl stand-in's log
    } cases[] = {
        // The socket unit does not exist: the second command, without it, decides.
        {22,
         "org.test.Notes",
         "system",
         0,
         "--user root",
         {"0 --system restart notes.service notes.socket", "0 --system restart notes.service"}},
        {20, "org.test.Web", nullptr, 0, nullptr, {"1000 --user start web.service"}},
        // The app is listed in the other scope only.
        {21, "org.test.Notes", "user", 1, nullptr, {}},
    };
    for (const Case& c : cases) {
        shell("rm -f /tmp/systemctl.log");
        DeleteFileA(log_.c_str());
        ByteBuffer reply;
        std::string bytes = container_message(c.operation, c.service, c.scope);
        ASSERT_TRUE(ctrhost_pipe_request(context_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size(), reply));
        ApiContainerAnswer answer;
        std::string error;
        ASSERT_TRUE(api_container_answer_decode(reply.data, reply.length, answer, error)) << error;
        bytebuf_free(reply);
        EXPECT_EQ(answer.status, uint32_t(c.status)) << c.service << " " << answer.message;
        if (c.status != 0) {
            EXPECT_EQ(answer.message, "The Linux app could not complete this operation.");
        }
        // With no expected lines this stays empty, which matches what inside() gives for a log
        // that was never written.
        std::string expected;
        for (const std::string& line : c.lines)
            expected += line + "\n";
        EXPECT_EQ(inside("/tmp/systemctl.log"), expected) << c.service;
        EXPECT_EQ(count("/usr/bin/systemctl"), int(c.lines.size())) << c.service;
        // Every systemctl call for a system app must go through root. For the user app, the uid
        // 1000 at the start of its log line shows who ran it.
        if (c.wsl_user) {
            EXPECT_EQ(count(c.wsl_user), int(c.lines.size())) << c.service;
        }
    }
}

} // namespace
