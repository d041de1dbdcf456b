// Bridge links against the real engine: the stand-in docker.exe relays `exec --interactive`
// with its standard input to the Linux helper, so the socket bridge and the daemon inside a
// real container answer. The static Linux programs come from the bootstrap folder beside the
// test binary.
#include "runner_fixture_win32.h"

#include "containers/container_record.h"
#include "windows/containers/winctr_bridge_win32.h"
#include "windows/containers/winctr_forward.h"
#include "windows/containers/winctr_snapshot_doc.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string windows_path_of(const std::string& linux_path) {
    std::string out = "Z:";
    for (char c : linux_path)
        out += c == '/' ? '\\' : c;
    return out;
}

std::string bootstrap_bin() {
    char module[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string path(module, n);
    return path.substr(0, path.find_last_of('\\')) + "\\container-bootstrap\\bin";
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

class BridgeLinkTest : public RunnerFixture {
  protected:
    void SetUp() override {
        RunnerFixture::SetUp();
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
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        context_ = ctrhost_create(stop_, nullptr, nullptr);
        ASSERT_NE(context_, nullptr);
        std::string os = docker({"info", "--format", "{{.OSType}}"});
        if (os.rfind("linux", 0) != 0) GTEST_SKIP() << "The relay reaches no engine: " << os;
    }
    void TearDown() override {
        for (const auto& name : containers_)
            docker({"rm", "-f", name.c_str()});
        SetEnvironmentVariableA("QH_STANDIN_RELAY", nullptr);
        if (context_) {
            SetEvent(stop_);
            ctrhost_destroy(context_);
        }
        if (stop_) CloseHandle(stop_);
    }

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
        std::string name = "qh-bridge-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(GetTickCount64());
        bool ok = false;
        docker({"run", "--detach", "--name", name.c_str(), image_.c_str(), "sleep", "600"}, &ok);
        EXPECT_TRUE(ok) << "docker run";
        if (!ok) return "";
        containers_.push_back(name);
        for (const char* program : {"quernhavend", "quernctl", "quernhaven-socket-bridge"}) {
            std::string from = bootstrap_bin() + "\\" + program;
            std::string to = name + ":/usr/local/bin/" + program;
            docker({"cp", from.c_str(), to.c_str()}, &ok);
            EXPECT_TRUE(ok) << "docker cp " << program;
        }
        docker({"exec", name.c_str(), "sh", "-c",
                "mkdir -p /run/user/0 /root/.config/quernssh && echo /run/user/0/quernhavend-api "
                "> /root/.config/quernssh/http-unix.allow && chmod 0600 "
                "/root/.config/quernssh/http-unix.allow"},
               &ok);
        EXPECT_TRUE(ok) << "allowlist";
        docker({"exec", "--detach", "--env", "HOME=/root", "--env", "XDG_RUNTIME_DIR=/run/user/0",
                "--env", "QUERNHAVEND_API_SOCKET=/run/user/0/quernhavend-api", name.c_str(),
                "/usr/local/bin/quernhavend"},
               &ok);
        EXPECT_TRUE(ok) << "daemon start";
        for (int i = 0; i < 100; ++i) {
            docker({"exec", name.c_str(), "test", "-S", "/run/user/0/quernhavend-api"}, &ok);
            if (ok) break;
            Sleep(100);
        }
        EXPECT_TRUE(ok) << "the daemon inside never listened";
        return name;
    }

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
    ContainerHostContext* context_ = nullptr;
    std::vector<std::string> containers_;
};

TEST_F(BridgeLinkTest, TheDaemonInsideAManagedContainerAnswersTheOverview) {
    std::string name = managed_container();
    ASSERT_FALSE(name.empty());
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
    ProcessRunner child{};
    EXPECT_FALSE(bridge_child_start(w, "/run/user/0/quernhavend-api", true, &child));
    EXPECT_EQ(nullptr, child.process);
    EXPECT_TRUE(calls().empty()) << last_call();
    // With an id the same start does run the runtime's program (the stand-in logs it).
    EnterCriticalSection(&context->workspace_lock);
    std::free(w->runtime_id);
    w->runtime_id = _strdup("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    LeaveCriticalSection(&context->workspace_lock);
    SetEnvironmentVariableA("QH_STANDIN_EXIT", "1");
    EXPECT_FALSE(container_daemon_call(w, 1, "", nullptr, 0, &status, &body));
    ASSERT_EQ(1u, calls().size());
    EXPECT_NE(std::string::npos, last_call().find("exec --interactive --user 0"));
    SetEvent(stop);
    ctrhost_destroy(context);
    CloseHandle(stop);
}

} // namespace
