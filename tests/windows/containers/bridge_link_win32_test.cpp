// Bridge links against the real engine: the stand-in docker.exe relays `exec --interactive`
// with its standard input to the Linux helper, so the socket bridge and the daemon inside a
// real container answer. The static Linux programs come from the bootstrap folder beside the
// test binary.
#include "runner_fixture_win32.h"

#include "common/hash.h"
#include "common/value_tree.h"
#include "containers/container_record.h"
#include "windows/containers/winctr_bridge_win32.h"
#include "windows/containers/winctr_forward.h"
#include "windows/containers/winctr_forward_win32.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/host/pipe_server_win32.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/win_util_win32.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Wine shows the Linux root folder as drive Z:, so "/run/a" becomes "Z:\run\a" and this Windows
// program can open files that the Linux side wrote.
std::string windows_path_of(const std::string& linux_path) {
    std::string out = "Z:";
    for (char c : linux_path)
        out += c == '/' ? '\\' : c;
    return out;
}

// Cuts the program's own path at its last backslash, so the result does not depend on the current
// folder.
std::string bootstrap_bin() {
    char module[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string path(module, n);
    return path.substr(0, path.find_last_of('\\')) + "\\container-bootstrap\\bin";
}

// Command output ends in a line feed, which would otherwise become part of an id and spoil its
// length check and its use as an argument.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// What a Windows client of a forwarded pipe gets for one request: the whole reply up to the
// pipe's end, or "" when it could not connect.
std::string pipe_exchange(const std::string& name, const std::string& request) {
    // The open can fail while the server's instances are busy, so it is tried up to 50 times with
    // a wait of at most 100 ms after each failure. Where no such pipe exists WaitNamedPipeA
    // returns at once, and the tries run out quickly.
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 50 && pipe == INVALID_HANDLE_VALUE; ++i) {
        pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
        if (pipe == INVALID_HANDLE_VALUE) WaitNamedPipeA(name.c_str(), 100);
    }
    if (pipe == INVALID_HANDLE_VALUE) return "";
    DWORD n = 0;
    WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &n, nullptr);
    std::string reply;
    char buffer[65536];
    // The loop relies on the server closing its end after the reply: ReadFile then fails, and what
    // has come in so far is the result.
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
        reply.append(buffer, n);
    CloseHandle(pipe);
    return reply;
}

// Works out the pipe name apart from the host's code, so a change of the naming scheme shows up
// here. The hash input is the workspace id, five zero bytes and the socket path. The first 16
// digest bytes give 32 hex digits, followed by the user's SID, and the whole name is put in lower
// case.
std::string expected_pipe(const std::string& id, const std::string& path) {
    std::string input = id + std::string(1, '\0') + std::string(4, '\0') + path;
    uint8_t digest[32];
    sha256_digest(input.data(), input.size(), digest);
    char hex[33];
    // Each snprintf writes two digits and a terminator that the next round overwrites; the last
    // one lands in hex[32], hence the size of 33.
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    char* sid = win_current_user_sid();
    std::string name = std::string("\\\\.\\pipe\\docker.") + hex + "." + sid;
    std::free(sid);
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Echoes through the pipe in 64 KiB rounds: false at the first byte that differs.
bool pipe_echo(const std::string& name, size_t total, uint8_t seed) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 100 && pipe == INVALID_HANDLE_VALUE; ++i) {
        pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
        if (pipe == INVALID_HANDLE_VALUE) WaitNamedPipeA(name.c_str(), 200);
    }
    if (pipe == INVALID_HANDLE_VALUE) return false;
    std::string out(65536, '\0'), in;
    bool same = true;
    // The total is rounded up to whole rounds: 1048576 bytes are 16 rounds of 65536, and a total
    // of 1 would still send a full round.
    for (size_t done = 0; same && done < total; done += out.size()) {
        // The pattern starts at the client's seed and steps by 7, so clients with different seeds
        // send different bytes and data that crosses over between them is noticed.
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<char>(seed + (done + i) * 7);
        DWORD n = 0;
        same = WriteFile(pipe, out.data(), static_cast<DWORD>(out.size()), &n, nullptr) &&
               n == out.size();
        in.clear();
        char buffer[65536];
        // A round can come back in several pieces, so reading goes on until its full length is
        // there. A failed or empty read clears same, which adds nothing to the input and ends both
        // loops.
        while (same && in.size() < out.size()) {
            same = ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0;
            in.append(buffer, same ? n : 0);
        }
        same = same && in == out;
    }
    CloseHandle(pipe);
    return same;
}

// Counts lines and not occurrences: a line that holds the text twice adds one. On the log of calls
// this gives the number of program starts with that text.
size_t count_with(const std::vector<std::string>& lines, const std::string& text) {
    size_t n = 0;
    for (const auto& line : lines)
        n += line.find(text) != std::string::npos;
    return n;
}

// Holds one host context and the containers a test has made. A test usually calls
// managed_container, then app_register, then workspace, which ties the running container to a
// record in the context; after that it calls the host's functions on that record. The docker
// helper needs both the context and the relay variable, so it works between the end of SetUp and
// the first steps of TearDown.
class BridgeLinkTest : public RunnerFixture {
  protected:
    void SetUp() override {
        RunnerFixture::SetUp();
        // A missing engine, relay or Linux program skips the test instead of failing it. TearDown
        // runs after a skip as well, so it has to cope with a context and an event that were not
        // made yet.
        const char* port_file = std::getenv("QH_RELAY_PORT_FILE");
        const char* image = std::getenv("QH_DOCKER_IMAGE");
        if (!port_file || !image || !std::getenv("QH_DOCKER_HOST"))
            GTEST_SKIP() << "No Docker engine for the relay (the test command starts one).";
        std::string port = read_file_text(windows_path_of(port_file));
        if (port.empty()) GTEST_SKIP() << "The relay helper of the Linux build is not running.";
        for (const char* program : {"quernhavend", "quernctl", "quernhaven-socket-bridge"})
            if (GetFileAttributesA((bootstrap_bin() + "\\" + program).c_str()) ==
                INVALID_FILE_ATTRIBUTES)
                GTEST_SKIP() << "The static Linux programs are not in " << bootstrap_bin();
        SetEnvironmentVariableA("QH_STANDIN_RELAY", port.c_str());
        image_ = image;
        // A manual-reset event stays set once signalled, so one SetEvent reaches each thread that
        // waits on it.
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        context_ = ctrhost_create(stop_, nullptr, nullptr);
        ASSERT_NE(context_, nullptr);
        std::string os = docker({"info", "--format", "{{.OSType}}"});
        if (os.rfind("linux", 0) != 0) GTEST_SKIP() << "The relay reaches no engine: " << os;
    }
    void TearDown() override {
        // The containers go first, because removing them still needs the relay variable and the
        // context.
        for (const auto& name : containers_)
            docker({"rm", "-f", name.c_str()});
        SetEnvironmentVariableA("QH_STANDIN_RELAY", nullptr);
        if (context_) {
            // The stop event is set before the context is destroyed, so that threads waiting on it
            // can end, and its handle is closed last because the context was created with it.
            SetEvent(stop_);
            ctrhost_destroy(context_);
        }
        if (stop_) CloseHandle(stop_);
    }

    // Takes the arguments by value to add the null pointer that ends the list. The strings
    // themselves are not copied here, so the caller must keep them alive during the call.
    std::string docker(std::vector<const char*> arguments, bool* ok = nullptr) {
        arguments.push_back(nullptr);
        ByteBuffer output;
        bool ran =
            process_run(context_, arguments.data(), &output, PROGRAM_DOCKER, nullptr, nullptr);
        if (ok) *ok = ran;
        return std::string(output.c_str(), output.length);
    }

    // A running container whose daemon listens, as a managed container's init leaves it.
    std::string managed_container() {
        // The process id and the tick count keep the names of test runs on the same engine apart.
        std::string name = "qh-bridge-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(GetTickCount64());
        bool ok = false;
        // The main process is a sleep of 600 seconds, so if TearDown does not get to run, the
        // container still stops by itself after ten minutes.
        docker({"run", "--detach", "--name", name.c_str(), image_.c_str(), "sleep", "600"}, &ok);
        EXPECT_TRUE(ok) << "docker run";
        if (!ok) return "";
        // Noted before the copy steps, so TearDown removes the container even when one of them
        // fails.
        containers_.push_back(name);
        for (const char* program : {"quernhavend", "quernctl", "quernhaven-socket-bridge"}) {
            std::string from = bootstrap_bin() + "\\" + program;
            std::string to = name + ":/usr/local/bin/" + program;
            docker({"cp", from.c_str(), to.c_str()}, &ok);
            EXPECT_TRUE(ok) << "docker cp " << program;
        }
        // Creates the allowlist with the daemon's socket as its first line; app_register later
        // appends to this file. The link is made just for images that have env in /bin and not in
        // /usr/bin.
        docker({"exec", name.c_str(), "sh", "-c",
                "mkdir -p /run/user/0 /root/.config/quernssh /usr/bin && { [ -e /usr/bin/env ] || "
                "ln -s "
                "/bin/env /usr/bin/env; } && echo /run/user/0/quernhavend-api "
                "> /root/.config/quernssh/http-unix.allow && chmod 0600 "
                "/root/.config/quernssh/http-unix.allow"},
               &ok);
        EXPECT_TRUE(ok) << "allowlist";
        docker({"exec", "--detach", "--env", "HOME=/root", "--env", "XDG_RUNTIME_DIR=/run/user/0",
                "--env", "QUERNHAVEND_API_SOCKET=/run/user/0/quernhavend-api", name.c_str(),
                "/usr/local/bin/quernhavend"},
               &ok);
        EXPECT_TRUE(ok) << "daemon start";
        // The detached start returns before the daemon listens, so its socket is looked for up to
        // 100 times, 100 ms apart. After the loop ok holds the result of the last look.
        for (int i = 0; i < 100; ++i) {
            docker({"exec", name.c_str(), "test", "-S", "/run/user/0/quernhavend-api"}, &ok);
            if (ok) break;
            Sleep(100);
        }
        EXPECT_TRUE(ok) << "the daemon inside never listened";
        return name;
    }

    // Passes the same HOME, runtime folder and socket path that the daemon was started with, so
    // the tool talks to that daemon.
    std::string quernctl(const std::string& name, std::vector<const char*> words,
                         bool* done = nullptr) {
        std::vector<const char*> all = {"exec",
                                        "--env",
                                        "HOME=/root",
                                        "--env",
                                        "XDG_RUNTIME_DIR=/run/user/0",
                                        "--env",
                                        "QUERNHAVEND_API_SOCKET=/run/user/0/quernhavend-api",
                                        name.c_str(),
                                        "/usr/local/bin/quernctl"};
        all.insert(all.end(), words.begin(), words.end());
        return docker(all, done);
    }

    // An app of the container's daemon on a socket that a static server inside serves.
    void app_register(const std::string& name, const char* backend, const char* socket,
                      const std::string& server, std::vector<const char*> server_args) {
        // Copies the server into the container, starts it on the socket, allows the socket, then
        // registers the backend before the app that refers to it. A failed ASSERT returns from
        // this method but not from the calling test, which goes on.
        bool ok = false;
        std::string program = windows_path_of(server);
        std::string target = name + ":/usr/local/bin/" + backend;
        docker({"cp", program.c_str(), target.c_str()}, &ok);
        ASSERT_TRUE(ok) << "no server at " << server;
        std::string inside = std::string("/usr/local/bin/") + backend;
        std::vector<const char*> run = {"exec", "--detach", name.c_str(), inside.c_str(), socket};
        run.insert(run.end(), server_args.begin(), server_args.end());
        docker(run, &ok);
        ASSERT_TRUE(ok);
        // Appends, because overwriting the file would drop the daemon's own socket from it.
        std::string allow =
            std::string("echo ") + socket + " >> /root/.config/quernssh/http-unix.allow";
        docker({"exec", name.c_str(), "sh", "-c", allow.c_str()}, &ok);
        ASSERT_TRUE(ok);
        quernctl(name, {"backend", "upsert", "--backend", backend, "--name", backend}, &ok);
        ASSERT_TRUE(ok);
        quernctl(name,
                 {"app", "upsert", "--backend", backend, "--frontend-id", "web", "--name", backend,
                  "--socket-path", socket, "--icon-path", "/"},
                 &ok);
        ASSERT_TRUE(ok);
    }

    // Sets by hand the state of a running managed container. The record has two ids: id is the
    // host's own, which also goes into the pipe name, while runtime_id is the engine's, which
    // docker exec is given. The record owns runtime_id as a malloc string, so the old one is freed
    // before it is replaced, and the fields change under the workspace lock because host threads
    // share them.
    WorkspaceRecord* workspace(const char* id, const std::string& runtime_id) {
        EnterCriticalSection(&context_->workspace_lock);
        WorkspaceRecord* w = ctrhost_workspace_add(context_, WORKSPACE_DOCKER, id);
        std::free(w->runtime_id);
        w->runtime_id = _strdup(runtime_id.c_str());
        w->present = 1;
        w->running = 1;
        w->managed = 1;
        LeaveCriticalSection(&context_->workspace_lock);
        return w;
    }

    std::string image_;
    HANDLE stop_ = nullptr;
    // A test that destroys the context itself must set this to null, or TearDown would destroy it
    // a second time.
    ContainerHostContext* context_ = nullptr;
    std::vector<std::string> containers_;
};

TEST_F(BridgeLinkTest, TheDaemonInsideAManagedContainerAnswersTheOverview) {
    std::string name = managed_container();
    ASSERT_FALSE(name.empty());
    // The engine's full id has 64 hex digits. The bridge command checked below must carry this id
    // and not the container's name.
    std::string id = trimmed(docker({"inspect", "--format", "{{.Id}}", name.c_str()}));
    ASSERT_EQ(64u, id.size()) << id;
    WorkspaceRecord* w = workspace("00000000-0000-4000-8000-000000000001", id);

    uint32_t status = 0;
    ByteBuffer body;
    ASSERT_TRUE(container_daemon_call(w, 1, "", nullptr, 0, &status, &body));
    EXPECT_EQ(200u, status);
    std::vector<OverviewApp> apps;
    EXPECT_TRUE(forward_overview_parse(body.data, body.length, apps))
        << "not an overview: " << body.length << " bytes";
    // Read before another docker call is made, since that would become the last line of the log.
    std::string bridge_call = last_call();
    EXPECT_NE(std::string::npos,
              bridge_call.find("exec --interactive --user 0 --env HOME=/root --env "
                               "XDG_RUNTIME_DIR=/run/user/0 " +
                               id +
                               " /usr/local/bin/quernhaven-socket-bridge bridge --socket "
                               "/run/user/0/quernhavend-api"))
        << bridge_call;

    // Host slot 28 goes the same way.
    ContainerRecord record{};
    // Just the id is filled in, so the request has to find the workspace added above through it.
    std::strcpy(record.id, "00000000-0000-4000-8000-000000000001");
    ByteBuffer answer, error;
    status = 0;
    ASSERT_TRUE(context_->host.ctrhost_service_request(context_, &record, 1, "", nullptr, 0,
                                                       &status, &answer, &error))
        << error.c_str();
    EXPECT_EQ(200u, status);
    EXPECT_GE(answer.length, 12u);

    // Once the container is gone the call fails with the slot's message.
    docker({"rm", "-f", name.c_str()});
    EXPECT_FALSE(context_->host.ctrhost_service_request(context_, &record, 1, "", nullptr, 0,
                                                        &status, &answer, &error));
    EXPECT_STREQ("The container service manager returned an invalid response.", error.c_str());
}

TEST_F(BridgeLinkTest, AnAppSocketInsideARunningContainerBecomesAPipeOfTheUser) {
    std::string name = managed_container();
    ASSERT_FALSE(name.empty());
    bool ok = false;
    std::string server = windows_path_of(QH_UNIX_STATIC_SERVER_LINUX);
    std::string to = name + ":/usr/local/bin/app-server";
    docker({"cp", server.c_str(), to.c_str()}, &ok);
    ASSERT_TRUE(ok) << "no app server at " << server;
    docker({"exec", "--detach", name.c_str(), "/usr/local/bin/app-server", "/run/user/0/web.sock",
            "app inside"},
           &ok);
    ASSERT_TRUE(ok);
    docker({"exec", name.c_str(), "sh", "-c",
            "echo /run/user/0/web.sock >> /root/.config/quernssh/http-unix.allow"},
           &ok);
    ASSERT_TRUE(ok);
    const char* env[] = {"--env", "HOME=/root",
                         "--env", "XDG_RUNTIME_DIR=/run/user/0",
                         "--env", "QUERNHAVEND_API_SOCKET=/run/user/0/quernhavend-api"};
    // Hides the fixture's method of the same name. The container is captured, so the callers below
    // pass just the words of the command.
    auto quernctl = [&](std::vector<const char*> words, bool* done) {
        std::vector<const char*> all = {"exec"};
        all.insert(all.end(), std::begin(env), std::end(env));
        all.push_back(name.c_str());
        all.push_back("/usr/local/bin/quernctl");
        all.insert(all.end(), words.begin(), words.end());
        return docker(all, done);
    };
    quernctl({"backend", "upsert", "--backend", "org.test.web", "--name", "Web"}, &ok);
    ASSERT_TRUE(ok);
    quernctl({"app", "upsert", "--backend", "org.test.web", "--frontend-id", "web", "--name", "Web",
              "--socket-path", "/run/user/0/web.sock", "--icon-path", "/"},
             &ok);
    ASSERT_TRUE(ok);
    std::string id = trimmed(docker({"inspect", "--format", "{{.Id}}", name.c_str()}));
    const char* workspace_id = "00000000-0000-4000-8000-000000000003";
    WorkspaceRecord* w = workspace(workspace_id, id);
    // The box name set here comes back as the second of the three endpoint lines checked below.
    EnterCriticalSection(&context_->workspace_lock);
    w->name = _strdup("Box");
    w->user = _strdup("root");
    LeaveCriticalSection(&context_->workspace_lock);

    // One pass does the whole job: it asks the daemon for its apps, opens a pipe for the app's
    // socket, allows that pipe and registers its name with the daemon inside. The checks that
    // follow look at these results one by one, and ValuePtr frees the returned tree.
    ValuePtr apps(ctrhost_app_list(w));
    ASSERT_NE(nullptr, apps);
    ASSERT_EQ(1u, value_count(apps.get()));
    const ValueNode* app = value_array_at(apps.get(), 0);
    std::string pipe = expected_pipe(workspace_id, "/run/user/0/web.sock");
    ValueText external(value_object_get_string(app, "externalSocketPath"));
    ASSERT_TRUE(external);
    EXPECT_EQ(pipe, external.get());
    EXPECT_EQ("pipe " + pipe + "\nBox\nWeb\n",
              std::string(w->endpoint_lines.c_str(), w->endpoint_lines.length));
    EXPECT_TRUE(sshpub_pipe_allowlist_contains(pipe));
    std::string listing = quernctl({"app", "list"}, &ok);
    std::string shown; // the table escapes a backslash
    for (char c : pipe)
        shown += c == '\\' ? std::string("\\\\") : std::string(1, c);
    // The tabs on both sides make this match a whole column, so a longer name that merely contains
    // the pipe's would not pass.
    EXPECT_NE(std::string::npos, listing.find("\t" + shown + "\t")) << listing;

    std::string reply = pipe_exchange(pipe, "GET / HTTP/1.1\r\nHost: app\r\n\r\n");
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200 OK\r\n", 0)) << reply;
    EXPECT_NE(std::string::npos, reply.find("\r\n\r\napp inside")) << reply;

    // Several clients at once, each with the app's whole reply.
    std::vector<std::string> replies(16);
    // The vector has its full size before the first thread starts, so the references stay valid,
    // and each thread writes to its own element without a lock.
    std::vector<std::thread> clients;
    for (auto& one : replies)
        clients.emplace_back(
            [&one, &pipe] { one = pipe_exchange(pipe, "GET / HTTP/1.1\r\nHost: app\r\n\r\n"); });
    for (auto& client : clients)
        client.join();
    for (const auto& one : replies)
        EXPECT_NE(std::string::npos, one.find("\r\n\r\napp inside")) << one;

    // A second pass keeps the node and does not register it again.
    size_t before = calls().size();
    // Just the calls logged from here on are searched, because the first pass did register the
    // pipe and its line is still in the log.
    ValuePtr again(ctrhost_app_list(w));
    ASSERT_NE(nullptr, again);
    for (size_t i = before; i < calls().size(); ++i)
        EXPECT_EQ(std::string::npos, calls()[i].find("--external-socket-path")) << calls()[i];

    // A stopped container: a new client is closed at once.
    docker({"stop", "--time", "1", name.c_str()}, &ok);
    // The container was stopped in the engine, and the record's running flag is cleared by hand to
    // match.
    EnterCriticalSection(&context_->workspace_lock);
    w->running = 0;
    LeaveCriticalSection(&context_->workspace_lock);
    ULONGLONG began = GetTickCount64();
    // An empty reply could also mean that the client could not connect. On a pipe that stays busy
    // that takes 50 waits of 100 ms, about 5000 ms, which the time limit below refuses.
    EXPECT_EQ("", pipe_exchange(pipe, "GET / HTTP/1.1\r\nHost: app\r\n\r\n"));
    EXPECT_LT(GetTickCount64() - began, 5000u);
}

TEST_F(BridgeLinkTest, SixtyFourClientsEchoAtOnceAndAnIdleBridgeEndsAndComesBack) {
    std::string name = managed_container();
    ASSERT_FALSE(name.empty());
    app_register(name, "echoer", "/run/user/0/echo.sock", QH_UNIX_ECHO_LINUX, {});
    std::string id = trimmed(docker({"inspect", "--format", "{{.Id}}", name.c_str()}));
    WorkspaceRecord* w = workspace("00000000-0000-4000-8000-000000000004", id);
    // relay_timing is shared by the whole process, so the old value is kept and put back at the
    // end. The short idle time of 2000 ms is set before the pass that opens the pipe.
    RelayTiming saved = relay_timing;
    relay_timing.idle = 2000;
    ValuePtr apps(ctrhost_app_list(w));
    ASSERT_NE(nullptr, apps);
    ASSERT_EQ(1u, value_count(apps.get()));
    ValueText pipe(value_object_get_string(value_array_at(apps.get(), 0), "externalSocketPath"));
    ASSERT_TRUE(pipe);

    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    // Each client sends 1 MiB in 16 rounds with its own number, 0 to 63, as the seed, so an echo
    // that reaches the wrong client fails the comparison.
    for (int i = 0; i < 64; ++i)
        clients.emplace_back([&, i] {
            if (pipe_echo(pipe.get(), 1048576, static_cast<uint8_t>(i))) good++;
        });
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(64, good.load());
    const std::string bridge = "--socket /run/user/0/echo.sock";
    // How many bridges the 64 clients start is left open, apart from there being at least one. The
    // number is kept so that the restart below can be measured against it.
    size_t starts = count_with(calls(), bridge);
    EXPECT_GE(starts, 1u);

    // No client for longer than the idle time: the bridge child ends.
    auto* node = static_cast<ForwardedSocket*>(context_->forwarded_sockets);
    // This context has a single app with a single socket, so the head of the list is the node
    // wanted here.
    ASSERT_NE(nullptr, node);
    BridgeManager* manager = node->bridge_manager;
    bool ended = false;
    // Looks for up to ten seconds, well beyond the idle time. Both fields are read under the
    // manager's lock: no bridge may be current, and no earlier child may be left in the list.
    for (int i = 0; i < 100 && !ended; ++i) {
        Sleep(100);
        AcquireSRWLockExclusive(&manager->lock);
        ended = manager->current == nullptr && manager->processes == nullptr;
        ReleaseSRWLockExclusive(&manager->lock);
    }
    EXPECT_TRUE(ended);
    // The pipe outlives its bridge: a new client on the same name is served again, and exactly one
    // more bridge start appears in the log.
    EXPECT_TRUE(pipe_echo(pipe.get(), 65536, 9));
    EXPECT_EQ(starts + 1, count_with(calls(), bridge));
    relay_timing = saved;
}

TEST_F(BridgeLinkTest, TheWorkspaceWatchWaitsForAChangeAndTeardownIsQuick) {
    std::string name = managed_container();
    ASSERT_FALSE(name.empty());
    app_register(name, "first", "/run/user/0/first.sock", QH_UNIX_STATIC_SERVER_LINUX, {"one"});
    std::string id = trimmed(docker({"inspect", "--format", "{{.Id}}", name.c_str()}));
    WorkspaceRecord* w = workspace("00000000-0000-4000-8000-000000000005", id);
    ValuePtr apps(ctrhost_app_list(w));
    ASSERT_NE(nullptr, apps);
    BridgeManager* own = bridge_manager_for_workspace(w);
    ASSERT_NE(nullptr, own);
    EnterCriticalSection(&context_->workspace_lock);
    // The record is changed under the workspace lock, while the manager's own link state is
    // guarded by the separate lock inside it, which the lambda below takes.
    w->bridge_manager = own;
    LeaveCriticalSection(&context_->workspace_lock);
    // Reads the three link fields under one lock, so the stamp and the stream number belong to the
    // same moment. The result says whether a stamp has arrived yet; until then the number has no
    // meaning.
    auto watch = [own](uint64_t& stamp, uint32_t& next_stream) {
        AcquireSRWLockExclusive(&own->lock);
        bool known = own->link.stamp_known;
        stamp = own->link.backends_stamp;
        next_stream = own->link.next_stream;
        ReleaseSRWLockExclusive(&own->lock);
        return known;
    };
    uint64_t stamp = 0, later = 0;
    uint32_t stream = 0, stream_later = 0;
    bool known = false;
    // The stamp becomes known with the first answer, which is given up to ten seconds to come.
    for (int i = 0; i < 100 && !known; ++i) {
        Sleep(100);
        known = watch(stamp, stream);
    }
    ASSERT_TRUE(known) << "the first long-poll never answered";
    // While nothing changes the long-poll stays open: no new stream in three seconds.
    Sleep(3000);
    // The two checks say different things: an equal stamp means that no change was reported, and
    // an equal stream number means that no new request was opened, so the link waits instead of
    // asking again and again.
    watch(later, stream_later);
    EXPECT_EQ(stamp, later);
    EXPECT_EQ(stream, stream_later);

    // Registering a second app changes the daemon's backends. The loop then waits for a different
    // stamp, not a greater one, so no order of stamps is assumed.
    app_register(name, "second", "/run/user/0/second.sock", QH_UNIX_STATIC_SERVER_LINUX, {"two"});
    for (int i = 0; i < 100 && later == stamp; ++i) {
        Sleep(100);
        watch(later, stream_later);
    }
    EXPECT_NE(stamp, later) << "the change did not end the long-poll";

    // A client that holds its connection, the watch open: the host's teardown is quick.
    ValueText pipe(value_object_get_string(value_array_at(apps.get(), 0), "externalSocketPath"));
    ASSERT_TRUE(pipe);
    // This client sends nothing and keeps its handle open until after the teardown, so the host
    // cannot rely on the client leaving first. The half second gives the host time to take up the
    // connection.
    HANDLE client = CreateFileA(pipe.get(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, client);
    Sleep(500);
    ULONGLONG began = GetTickCount64();
    // Does in the same order what TearDown would do, but with a time limit, and then clears
    // context_ so that TearDown leaves it alone.
    SetEvent(stop_);
    ctrhost_destroy(context_);
    context_ = nullptr;
    EXPECT_LT(GetTickCount64() - began, 2000u);
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
}

TEST_F(BridgeLinkTest, ASlowRegistrationInsideTheContainerLeavesTheWorkspaceLockFree) {
    std::string name = managed_container();
    ASSERT_FALSE(name.empty());
    app_register(name, "slow", "/run/user/0/slow.sock", QH_UNIX_STATIC_SERVER_LINUX, {"slow"});
    // From now on the registration inside takes five seconds.
    bool ok = false;
    // The real tool moves aside, and a script in its place sleeps five seconds before it runs the
    // tool with the same arguments, so the registration still succeeds. This comes after
    // app_register, whose own two calls would otherwise be slowed as well.
    docker({"exec", name.c_str(), "sh", "-c",
            "mv /usr/local/bin/quernctl /usr/local/bin/quernctl.real && printf '#!/bin/sh\\nsleep "
            "5\\nexec /usr/local/bin/quernctl.real \"$@\"\\n' > /usr/local/bin/quernctl && chmod "
            "0755 /usr/local/bin/quernctl"},
           &ok);
    ASSERT_TRUE(ok);
    std::string id = trimmed(docker({"inspect", "--format", "{{.Id}}", name.c_str()}));
    WorkspaceRecord* w = workspace("00000000-0000-4000-8000-000000000006", id);
    // The thread fills listed, and this test reads it after the join. The atomic flag is what may
    // be read while the thread still runs.
    ValueNode* listed = nullptr;
    std::atomic<bool> listed_done{false};
    std::thread pass([&] {
        listed = ctrhost_app_list(w);
        listed_done.store(true);
    });
    // Wait until the registration runs, then take the lock as another request would.
    bool started = false;
    // The option shows up in the log once the registration has been started, which is given up to
    // ten seconds.
    for (int i = 0; i < 200 && !started; ++i) {
        Sleep(50);
        started = count_with(calls(), "--external-socket-path") > 0;
    }
    EXPECT_TRUE(started);
    // Puts the measurement well inside the five seconds of sleep. Even if both steps below took
    // their full limit, 500 + 1000 + 1000 ms is 2.5 seconds, so the registration would still be
    // running.
    Sleep(500);
    ULONGLONG began = GetTickCount64();
    EnterCriticalSection(&context_->workspace_lock);
    ULONGLONG waited = GetTickCount64() - began;
    LeaveCriticalSection(&context_->workspace_lock);
    EXPECT_LT(waited, 1000u);
    // The events long-poll notes a discovery request on every poll, under the same lock.
    began = GetTickCount64();
    EXPECT_NE(0u, ctrhost_request_discovery(context_));
    EXPECT_LT(GetTickCount64() - began, 1000u);
    // Gives the two times their meaning: had the pass been over already, a free lock would prove
    // nothing.
    EXPECT_FALSE(listed_done.load()) << "the registration ended before the lock was tried";
    pass.join();
    // The tree is taken over after the join, when the other thread no longer touches the pointer.
    ValuePtr apps(listed);
    ASSERT_NE(nullptr, apps);
    EXPECT_EQ(1u, value_count(apps.get()));
    ValueText pipe(value_object_get_string(value_array_at(apps.get(), 0), "externalSocketPath"));
    ASSERT_TRUE(pipe);
    // This call goes through the slow script too and so takes five seconds or more. It shows that
    // the delayed registration did reach the daemon.
    std::string listing = quernctl(name, {"app", "list"}, &ok);
    std::string shown;
    for (char c : std::string(pipe.get()))
        shown += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_NE(std::string::npos, listing.find(shown)) << listing;
}

using BridgeStartTest = RunnerFixture;

TEST_F(BridgeStartTest, AContainerWithoutARuntimeIdStartsNothing) {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ContainerHostContext* context = ctrhost_create(stop, nullptr, nullptr);
    ASSERT_NE(context, nullptr);
    EnterCriticalSection(&context->workspace_lock);
    WorkspaceRecord* w =
        ctrhost_workspace_add(context, WORKSPACE_DOCKER, "00000000-0000-4000-8000-000000000002");
    w->present = 1;
    LeaveCriticalSection(&context->workspace_lock);
    uint32_t status = 0;
    ByteBuffer body;
    EXPECT_FALSE(container_daemon_call(w, 1, "", nullptr, 0, &status, &body));
    // Starts zeroed, so a process handle that is still null after the refused start shows that no
    // child was made.
    ProcessRunner child{};
    EXPECT_FALSE(bridge_child_start(w, "/run/user/0/quernhavend-api", true, &child));
    EXPECT_EQ(nullptr, child.process);
    // A failed call alone could also come from a program that ran and failed. The empty log shows
    // that the refusal came before a start.
    EXPECT_TRUE(calls().empty()) << last_call();
    // With an id the same start does run the runtime's program (the stand-in logs it).
    EnterCriticalSection(&context->workspace_lock);
    std::free(w->runtime_id);
    w->runtime_id = _strdup("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    LeaveCriticalSection(&context->workspace_lock);
    SetEnvironmentVariableA("QH_STANDIN_EXIT", "1");
    // The call fails again, so its result does not tell the two cases apart; the single line in
    // the log does.
    EXPECT_FALSE(container_daemon_call(w, 1, "", nullptr, 0, &status, &body));
    ASSERT_EQ(1u, calls().size());
    EXPECT_NE(std::string::npos, last_call().find("exec --interactive --user 0"));
    SetEvent(stop);
    ctrhost_destroy(context);
    CloseHandle(stop);
}

TEST_F(BridgeStartTest, APipeNameThatAnotherServerHoldsGivesNoNode) {
    if (under_wine()) GTEST_SKIP() << "The first-instance flag is not enforced under Wine.";
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ContainerHostContext* context = ctrhost_create(stop, nullptr, nullptr);
    ASSERT_NE(context, nullptr);
    const char* id = "00000000-0000-4000-8000-000000000007";
    EnterCriticalSection(&context->workspace_lock);
    WorkspaceRecord* w = ctrhost_workspace_add(context, WORKSPACE_DOCKER, id);
    w->present = 1;
    LeaveCriticalSection(&context->workspace_lock);
    std::string name = expected_pipe(id, "/run/user/0/taken.sock");
    // Holds the name the host is about to ask for, as first instance. Windows refuses a
    // first-instance create while another instance of that pipe exists, so the host cannot join a
    // pipe that someone else serves.
    HANDLE taken = pipe_instance_create(name.c_str(), true);
    ASSERT_NE(INVALID_HANDLE_VALUE, taken);
    EXPECT_EQ(nullptr, ctrhost_forwarded_socket(w, "/run/user/0/taken.sock", false));
    // The failed attempt must leave the list empty too, so that no half-made node stays behind for
    // later passes or the teardown.
    EXPECT_EQ(nullptr, context->forwarded_sockets);
    // Released after the checks, since closing it earlier would free the name and let the host's
    // attempt succeed.
    CloseHandle(taken);
    SetEvent(stop);
    ctrhost_destroy(context);
    CloseHandle(stop);
}

} // namespace
