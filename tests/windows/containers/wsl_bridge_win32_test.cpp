// A fake WSL distribution (a container of the engine behind the wsl.exe stand-in) with a fake
// app manager on the user's app-manager socket: the backends fetch, its failures, and the
// host's intercept of the app registry on the app manager's forwarded pipe.
#include "runner_fixture_win32.h"

#include "common/hash.h"
#include "common/value_tree.h"
#include "windows/containers/winctr_bridge_win32.h"
#include "windows/containers/winctr_forward_win32.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/host/quernssh_files_win32.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns an absolute Linux path into one on drive Z:, so /tmp/port becomes Z:\tmp\port. The files
// open only where Z: stands for the Linux root.
std::string windows_path_of(const std::string& linux_path) {
    std::string out = "Z:";
    for (char c : linux_path)
        out += c == '/' ? '\\' : c;
    return out;
}

// The bridge is looked up beside the test program: for C:\t\test.exe the result begins with
// C:\t\container-bootstrap. The path is built from the returned length n and cut at its last
// backslash.
std::string bootstrap_bridge() {
    char module[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string path(module, n);
    return path.substr(0, path.find_last_of('\\')) +
           "\\container-bootstrap\\bin\\quernhaven-socket-bridge";
}

// Overview records with references from each record's start.
struct Builder {
    // Starts as a zeroed block of fixed size that holds the fields; the referenced bytes are
    // appended behind it. Fields that are never set stay zero.
    std::string bytes;
    explicit Builder(size_t fixed) : bytes(fixed, '\0') {}
    // The four bytes must lie inside the fixed block or bytes already appended, as nothing here
    // grows the string. They are copied in the machine's own byte order.
    void u32(size_t at, uint32_t value) { std::memcpy(&bytes[at], &value, 4); }
    // Writes an offset and a length, four bytes each, then appends the value. The offset has to be
    // taken before the append: in a fresh 124-byte record, a 12-byte id gets offset 124 and length
    // 12, and the next value starts at 136.
    void ref(size_t at, const std::string& value) {
        u32(at, static_cast<uint32_t>(bytes.size()));
        u32(at + 4, static_cast<uint32_t>(value.size()));
        bytes += value;
    }
};

// Builds from the inside out, because a record is copied into its parent as plain bytes and must
// be finished by then. Offsets count from each record's own start, so the copy needs no adjusting.
// The endpoint goes into a list with a count of 1, and the list into the app at 68.
std::string one_app(const std::string& id, const std::string& name, const std::string& url,
                    const std::string& socket) {
    Builder endpoint(64);
    endpoint.ref(0, name);
    endpoint.ref(8, url);
    endpoint.ref(16, socket);
    endpoint.ref(52, "web");
    Builder list(12);
    list.u32(0, 1);
    list.ref(4, endpoint.bytes);
    Builder app(124);
    app.ref(0, id);
    app.ref(32, "user");
    app.ref(40, "running");
    app.ref(68, list.bytes);
    return app.bytes;
}

// The head is 12 bytes, with the number of apps at 8, followed by one 8-byte reference for each
// app. With two apps the references sit at 12 and 20, and the first app's bytes start at 28.
std::string overview_of(const std::vector<std::string>& apps) {
    Builder doc(12 + 8 * apps.size());
    doc.ref(0, "");
    doc.u32(8, static_cast<uint32_t>(apps.size()));
    for (size_t i = 0; i < apps.size(); ++i)
        doc.ref(12 + 8 * i, apps[i]);
    return doc.bytes;
}

// Follows the reference at a given position and returns the bytes, which may be a record whose own
// references can be followed in turn. A record too short for the reference, or a range past its
// end, gives an empty string. The sum is made in 64 bits: offset 4294967295 with length 2 would
// wrap to 1 in 32 bits and pass the check.
std::string ref_text(const std::string& record, size_t at) {
    uint32_t offset = 0, length = 0;
    if (record.size() < at + 8) return "";
    std::memcpy(&offset, &record[at], 4);
    std::memcpy(&length, &record[at + 4], 4);
    return uint64_t{offset} + length <= record.size() ? record.substr(offset, length) : "";
}

// Sends the request exactly as given, so it must include the blank line that ends the head.
// Returns the raw reply, head and body together, or an empty string when no attempt opened the
// pipe.
std::string pipe_request(const std::string& name, const std::string& request) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 50 && pipe == INVALID_HANDLE_VALUE; ++i) {
        pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
        // Waits up to 100 ms for a busy pipe to have a free instance; the open is then tried
        // again, as another client may take it first.
        if (pipe == INVALID_HANDLE_VALUE) WaitNamedPipeA(name.c_str(), 100);
    }
    if (pipe == INVALID_HANDLE_VALUE) return "";
    DWORD n = 0;
    WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &n, nullptr);
    std::string reply;
    char buffer[65536];
    // The end of the reply is the server closing its side, not a Content-Length, so a server that
    // kept the pipe open would hold the test here.
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
        reply.append(buffer, n);
    CloseHandle(pipe);
    return reply;
}

// The allow list written in SetUp repeats this path, and 1000 is also the user the fakes run as
// and the uid of the workspace record; they have to change together.
const char* manager_socket = "/run/user/1000/org.quernhaven.QuernHaven";

// Each test gets its own container as the distribution, a host context, and a record w_ that ties
// the two together. The docker helper runs through the context, so it works only between the
// context's creation and its destruction.
class WslBridgeTest : public RunnerFixture {
  protected:
    // A missing relay, bridge or engine skips the test, while a step that fails after the engine
    // has answered is a failure. GoogleTest calls TearDown after a skip or a failure here too, so
    // members may still be null or empty there.
    void SetUp() override {
        RunnerFixture::SetUp();
        const char* port_file = std::getenv("QH_RELAY_PORT_FILE");
        const char* image = std::getenv("QH_DOCKER_IMAGE");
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
        // A manual-reset event stays set for every waiter until ResetEvent, which host_restart
        // relies on.
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        context_ = ctrhost_create(stop_, nullptr, nullptr);
        ASSERT_NE(context_, nullptr);
        std::string os = docker({"info", "--format", "{{.OSType}}"});
        if (os.rfind("linux", 0) != 0) GTEST_SKIP() << "The relay reaches no engine: " << os;
        // Process id and tick count keep the name apart from containers of other runs.
        distribution_ = "qh-wsl-" + std::to_string(GetCurrentProcessId()) + "-" +
                        std::to_string(GetTickCount64());
        bool ok = false;
        // The container ends by itself after 600 seconds, so a test has to finish within that
        // time.
        docker({"run", "--detach", "--name", distribution_.c_str(), image, "sleep", "600"}, &ok);
        ASSERT_TRUE(ok);
        copy_in(windows_path_of(QH_FAKE_APP_MANAGER_LINUX), "/usr/local/bin/app-manager");
        copy_in(bootstrap_bridge(), "/usr/local/bin/quernhaven-socket-bridge");
        copy_in(windows_path_of(QH_UNIX_STATIC_SERVER_LINUX), "/usr/local/bin/app-server");
        // Has to come before the overview is copied and the fakes are started: docker cp needs
        // /home/wsl to exist, and user 1000 must own both folders to create the sockets and write
        // the request log.
        shell("mkdir -p /home/wsl/.config/quernssh /run/user/1000 && printf '%s\\n' "
              "/run/user/1000/org.quernhaven.QuernHaven /run/user/1000/web.sock > "
              "/home/wsl/.config/quernssh/http-unix.allow && chown -R 1000:1000 /home/wsl "
              "/run/user/1000 && chmod 0700 /run/user/1000 && chmod 0600 "
              "/home/wsl/.config/quernssh/http-unix.allow");
        overview_set(overview_of({}));
        docker({"exec", "--detach", "--user", "1000", distribution_.c_str(),
                "/usr/local/bin/app-manager", manager_socket, "/home/wsl/overview",
                "/home/wsl/requests.log"},
               &ok);
        ASSERT_TRUE(ok);
        docker({"exec", "--detach", "--user", "1000", distribution_.c_str(),
                "/usr/local/bin/app-server", "/run/user/1000/web.sock", "web inside"},
               &ok);
        ASSERT_TRUE(ok);
        // A detached exec returns before the app manager has bound its socket, so this looks for
        // the socket up to 100 times with 100 ms between tries. The last result stays in ok for
        // the assertion below.
        for (int i = 0; i < 100; ++i) {
            docker({"exec", distribution_.c_str(), "test", "-S", manager_socket}, &ok);
            if (ok) break;
            Sleep(100);
        }
        ASSERT_TRUE(ok);
        distribution_add();
    }
    // Adds the distribution's record by hand under the workspace lock. The id is a constant, so a
    // context made by host_restart gets the same one.
    void distribution_add() {
        EnterCriticalSection(&context_->workspace_lock);
        w_ = ctrhost_workspace_add(context_, WORKSPACE_WSL_DISTRIBUTION,
                                   "0f2c1e3a-8b44-4c55-9d66-77e8f9a0b1c2");
        // The record holds its strings as heap memory, so the old ones are freed and replaced by
        // _strdup copies, never by literals.
        std::free(w_->name);
        std::free(w_->user);
        w_->name = _strdup(distribution_.c_str());
        w_->user = _strdup("wsl");
        w_->uid = 1000;
        w_->present = 1;
        w_->running = 1;
        LeaveCriticalSection(&context_->workspace_lock);
    }
    // The host stops and starts again: a new context that knows the same distribution.
    void host_restart() {
        // The order matters: the old context is told to stop and destroyed first, and the event is
        // reset before the new context is created, which would otherwise begin with its stop event
        // already set. The old w_ goes with the old context, and distribution_add stores the new
        // one.
        SetEvent(stop_);
        ctrhost_destroy(context_);
        ResetEvent(stop_);
        context_ = ctrhost_create(stop_, nullptr, nullptr);
        ASSERT_NE(context_, nullptr);
        distribution_add();
    }
    void TearDown() override {
        // The container is removed first, because the docker helper needs the context that is
        // destroyed below.
        if (!distribution_.empty()) docker({"rm", "-f", distribution_.c_str()});
        SetEnvironmentVariableA("QH_STANDIN_RELAY", nullptr);
        if (context_) {
            SetEvent(stop_);
            ctrhost_destroy(context_);
        }
        if (stop_) CloseHandle(stop_);
    }
    // The list is taken by value so that the closing null pointer can be added to it. Without ok,
    // a failed command goes unnoticed, as when TearDown removes the container.
    std::string docker(std::vector<const char*> arguments, bool* ok = nullptr) {
        arguments.push_back(nullptr);
        ByteBuffer output;
        bool ran =
            process_run(context_, arguments.data(), &output, PROGRAM_DOCKER, nullptr, nullptr);
        if (ok) *ok = ran;
        return std::string(output.c_str(), output.length);
    }
    void copy_in(const std::string& from, const std::string& to) {
        bool ok = false;
        std::string target = distribution_ + ":" + to;
        docker({"cp", from.c_str(), target.c_str()}, &ok);
        ASSERT_TRUE(ok) << from;
    }
    void shell(const std::string& script) {
        bool ok = false;
        std::string out = docker({"exec", distribution_.c_str(), "sh", "-c", script.c_str()}, &ok);
        ASSERT_TRUE(ok) << out;
    }
    // Changes what the running app manager serves without restarting it, since it reads the file
    // anew for each request. The records contain zero bytes, so they are written in binary mode
    // and by length.
    void overview_set(const std::string& bytes) {
        std::string file = root_ + "\\overview";
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        copy_in(file, "/home/wsl/overview");
        // Lets user 1000 read the copy, whatever owner and mode docker cp gave it.
        shell("chmod 0644 /home/wsl/overview");
    }

    HANDLE stop_ = nullptr;
    ContainerHostContext* context_ = nullptr;
    WorkspaceRecord* w_ = nullptr;
    std::string distribution_;
};

TEST_F(WslBridgeTest, TheBackendsFetchReturnsTheAppManagersBodyAndRefusesBadAnswers) {
    std::string doc =
        overview_of({one_app("org.test.web", "Web", "/x", "/run/user/1000/web.sock")});
    overview_set(doc);
    ByteBuffer body;
    ASSERT_TRUE(wsl_backends_fetch(w_, &body));
    EXPECT_EQ(doc, std::string(body.c_str(), body.length));
    std::string call = last_call();
    EXPECT_NE(std::string::npos,
              call.find("--distribution " + distribution_ +
                        " --exec /usr/local/bin/quernhaven-socket-bridge bridge --socket "
                        "/run/user/1000/org.quernhaven.QuernHaven"))
        << call;
    // The bridge must not be started as root.
    EXPECT_EQ(std::string::npos, call.find("--user root")) << call;

    overview_set("status 404");
    EXPECT_FALSE(wsl_backends_fetch(w_, &body));
    // The fake answers with 200 and this many bytes. 4194400 is 96 more than 4 MiB (4194304) and
    // is refused, while the 4000000 below are accepted, so the limit lies between them.
    overview_set("size 4194400");
    EXPECT_FALSE(wsl_backends_fetch(w_, &body));
    overview_set("size 4000000");
    ASSERT_TRUE(wsl_backends_fetch(w_, &body));
    // The body is nothing but the letter b, so the fetch does not check the records. The exact
    // length also shows that nothing of the earlier bodies is left in the reused buffer.
    EXPECT_EQ(4000000u, body.length);
}

TEST_F(WslBridgeTest, TheAppRegistryOnTheAppManagersPipeCarriesPipeNames) {
    // The app manager is listed as an app of its own, which is how the test learns the name of its
    // forwarded pipe.
    overview_set(overview_of(
        {one_app("org.quernhaven.QuernHaven", "Apps", "/", manager_socket),
         one_app("org.test.web", "Web", "/run/user/1000/web.sock", "/run/user/1000/web.sock")}));
    ValuePtr apps(ctrhost_app_list(w_));
    ASSERT_NE(nullptr, apps);
    ASSERT_EQ(2u, value_count(apps.get()));
    ValueText manager_pipe(
        value_object_get_string(value_array_at(apps.get(), 0), "externalSocketPath"));
    ValueText web_pipe(
        value_object_get_string(value_array_at(apps.get(), 1), "externalSocketPath"));
    ASSERT_TRUE(manager_pipe && web_pipe);
    EXPECT_EQ(0, std::strncmp(web_pipe.get(), "\\\\.\\pipe\\wsl.", 13)) << web_pipe.get();

    std::string reply = pipe_request(manager_pipe.get(),
                                     "GET /api/backends?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_EQ(0u, reply.rfind("HTTP/1.1 200 ", 0)) << reply.substr(0, 200);
    // The fake app manager sends no content type, so this header marks the reply as the host's
    // own.
    EXPECT_NE(std::string::npos, reply.find("application/octet-stream"));
    std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    // Position 20 is the reference to the second app (12 + 8 * 1). From there 68 leads to the
    // endpoint list and 4 to its first endpoint, where 16 is the socket, now a pipe name, and 8
    // the URL, which went in as the socket path and comes out as "/".
    std::string web = ref_text(body, 20);
    std::string endpoint = ref_text(ref_text(web, 68), 4);
    EXPECT_EQ(web_pipe.get(), ref_text(endpoint, 16));
    EXPECT_EQ("/", ref_text(endpoint, 8));

    // A longer path that only begins with the registry's is the app manager's own.
    std::string all = pipe_request(manager_pipe.get(),
                                   "GET /api/backends-all HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_NE(std::string::npos, all.find("\r\n\r\nall backends")) << all;
    std::string log = docker({"exec", distribution_.c_str(), "cat", "/home/wsl/requests.log"});
    EXPECT_NE(std::string::npos, log.find("GET /api/backends-all HTTP/1.1")) << log;
    // The fake logs the first line of every request, so the query's absence shows that the host
    // answered that request itself and did not pass it on.
    EXPECT_EQ(std::string::npos, log.find("?x=1")) << log;

    // The web app's own pipe reaches it as the distribution's user.
    std::string page = pipe_request(web_pipe.get(), "GET / HTTP/1.1\r\nHost: app\r\n\r\n");
    EXPECT_NE(std::string::npos, page.find("\r\n\r\nweb inside")) << page;
}

// The pipe of a socket is named from the distribution and the path alone, so a restarted host
// serves the same one; QuernSSH keeps an icon for that pipe, shown when the app has none.
TEST_F(WslBridgeTest, APipeKeepsItsNameAndStoredIconAcrossAHostRestart) {
    overview_set(overview_of(
        {one_app("org.test.web", "Web", "/run/user/1000/web.sock", "/run/user/1000/web.sock")}));
    // Reads w_ at each call, so after host_restart it lists from the new record. It uses EXPECT
    // because an ASSERT cannot stand in a function that returns a value.
    auto first_app = [this]() {
        ValuePtr apps(ctrhost_app_list(w_));
        EXPECT_EQ(1u, value_count(apps.get()));
        return apps;
    };
    ValuePtr before = first_app();
    const ValueNode* app = value_array_at(before.get(), 0);
    ValueText pipe(value_object_get_string(app, "externalSocketPath"));
    ASSERT_TRUE(pipe);
    // There is no icon yet, so the one found after the restart can only come from the file written
    // below.
    EXPECT_EQ(nullptr, value_object_get(app, "iconData"));

    // The icon's file name is the SHA-256, in hex, of "pipe " followed by the pipe name in lower
    // case; hex has room for 64 digits and the closing null.
    std::string key = "pipe ";
    for (const char* c = pipe.get(); *c; ++c)
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    char hex[65];
    ASSERT_TRUE(sha256_hex(key.data(), key.size(), hex));
    std::string folder = sshpub_base_folder(false) + "\\QuernSSH";
    // CreateDirectoryA makes one level at a time, so the two folders are created in turn. The
    // result is ignored because a folder may already exist.
    CreateDirectoryA(folder.c_str(), nullptr);
    folder += "\\endpoint-icons";
    CreateDirectoryA(folder.c_str(), nullptr);
    std::string icon_path = folder + "\\" + hex + ".png";
    // Deletes the icon when the test ends, also when an assertion returns early, so that it is not
    // found by a later run.
    struct Removed {
        std::string path;
        ~Removed() { DeleteFileA(path.c_str()); }
    } removed{icon_path};
    // The 19 bytes are the eight of the PNG signature and eleven of text. No image data follows,
    // so the icon has to be handed on without being decoded.
    const std::string png("\x89PNG\r\n\x1a\nstored icon", 19);
    FILE* f = std::fopen(icon_path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::fwrite(png.data(), 1, png.size(), f);
    std::fclose(f);

    host_restart();
    ValuePtr after = first_app();
    app = value_array_at(after.get(), 0);
    ValueText again(value_object_get_string(app, "externalSocketPath"));
    ASSERT_TRUE(again);
    EXPECT_STREQ(pipe.get(), again.get());
    const ValueNode* icon = value_object_get(app, "iconData");
    ASSERT_NE(nullptr, icon);
    EXPECT_EQ(ValueKind::Bytes, icon->kind);
    EXPECT_EQ(png, std::string(icon->data.bytes, icon->data.length));
    // The restarted host serves the pipe too.
    std::string page = pipe_request(again.get(), "GET / HTTP/1.1\r\nHost: app\r\n\r\n");
    EXPECT_NE(std::string::npos, page.find("\r\n\r\nweb inside")) << page;
}

TEST_F(WslBridgeTest, AListOnlyContextMakesNoPipeAndPublishesNothing) {
    overview_set(overview_of(
        {one_app("org.test.web", "Web", "/run/user/1000/web.sock", "/run/user/1000/web.sock")}));
    // Has to be set before the first listing, since an ordinary listing already makes the pipe and
    // serves it.
    context_->list_only = 1;
    // A workspace of its own, so that no other test of this prefix published its pipe.
    EnterCriticalSection(&context_->workspace_lock);
    std::free(w_->id);
    w_->id = _strdup("5d0c6a1e-2f3b-4c4d-8e5f-60718293a4b5");
    LeaveCriticalSection(&context_->workspace_lock);
    ValuePtr apps(ctrhost_app_list(w_));
    ASSERT_NE(nullptr, apps);
    ASSERT_EQ(1u, value_count(apps.get()));
    ValueText pipe(value_object_get_string(value_array_at(apps.get(), 0), "externalSocketPath"));
    ASSERT_TRUE(pipe);
    // The app still gets a pipe name in the list, but the name is not on the allow list and
    // opening it fails.
    EXPECT_FALSE(sshpub_pipe_allowlist_contains(pipe.get()));
    HANDLE client = CreateFileA(pipe.get(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, client);
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    // The socket is recorded all the same; with list_only its node has no bridge_manager.
    auto* node = static_cast<ForwardedSocket*>(context_->forwarded_sockets);
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(nullptr, node->bridge_manager);
}

} // namespace
