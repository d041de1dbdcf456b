// The container verbs of the Windows quernctl.exe on a real named pipe, answered by the API
// pipe's handler with the container request endpoint behind it, and the runtime stand-in
// logging what the shared operations run.
#include "memory_registry_win32.h"
#include "runner_fixture_win32.h"

#include "containers/container_record.h"
#include "windows/containers/winctr_http_routes.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/containers/winctr_snapshot_win32.h"
#include "windows/host/api_pipe.h"
#include "windows/host/pipe_server_win32.h"
#include "windows/host/win_memory.h"

#include <cstdlib>
#include <string>

namespace {

constexpr const char* distribution_id = "5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// Registered only by the stop test, so the describe test can use it as an identifier that is well
// formed but unknown.
constexpr const char* container_id = "1a2b3c4d-aaaa-4bbb-8ccc-ddddeeeeffff";

// The single context pointer that the pipe hooks get. It owns neither object, so both must outlive
// the pipe server.
struct Served {
    ContainerHostContext* context;
    MemoryRegistry* registry;
};

// The registry hands back an allocated buffer. It is copied into the answer and freed here whether
// or not the copy succeeded, so the caller has nothing to release.
bool registry_request(void* context, const uint8_t* message, uint64_t length, ByteBuffer& answer) {
    uint8_t* bytes = nullptr;
    uint64_t size = 0;
    if (!memory_registry_call(static_cast<Served*>(context)->registry, message, length, &bytes,
                              &size))
        return false;
    bool copied = bytebuf_append(answer, bytes, size);
    std::free(bytes);
    return copied;
}

void serve(PipeStream& stream, void* context) {
    ApiPipeHooks hooks{};
    hooks.context = context;
    // Only the registry and container requests do real work in this handler. Locking, logging and
    // change notices do nothing, and the allowlist sync just reports success.
    hooks.lock = [](void*) {};
    hooks.unlock = [](void*) {};
    hooks.registry_request = registry_request;
    hooks.container_request = [](void* c, const uint8_t* message, uint64_t length,
                                 ByteBuffer& reply) {
        return ctrhost_pipe_request(static_cast<Served*>(c)->context, message, length, reply);
    };
    hooks.allowlist_sync = [](void*) { return true; };
    hooks.log = [](void*, const char*) {};
    hooks.changed = [](void*) {};
    api_pipe_serve(stream, hooks);
}

class QuernctlTest : public RunnerFixture {
  protected:
    // The order follows what each part needs: the context takes the stop event, the server takes
    // the context, and the pipe's name goes into the environment once a server stands behind it.
    void SetUp() override {
        RunnerFixture::SetUp();
        DeleteFileA(log_.c_str());
        // A manual-reset event, so once it is set it stays set for every waiter.
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        context_ = ctrhost_create(stop_, memory_registry_call, &registry_);
        ASSERT_NE(context_, nullptr);
        // Replaces the endpoints writer with one that only reports success, so the tests write no
        // endpoints.
        context_->endpoints_writer = [](const char*, const char*) { return true; };
        served_ = {context_, &registry_};
        // The process id keeps test runs that go on at the same time on separate pipes.
        pipe_ = "\\\\.\\pipe\\qh-endpoint-test-" + std::to_string(GetCurrentProcessId());
        server_ = pipe_server_create(pipe_.c_str(), serve, &served_);
        ASSERT_NE(server_, nullptr);
        SetEnvironmentVariableA("QUERNHAVEND_API_SOCKET", pipe_.c_str());
    }
    // The server goes first because its handler uses the context through served_. The stop event
    // is set before the context is destroyed, and its handle is closed last because the context
    // was created with it.
    void TearDown() override {
        SetEnvironmentVariableA("QUERNHAVEND_API_SOCKET", nullptr);
        pipe_server_destroy(server_);
        SetEvent(stop_);
        ctrhost_destroy(context_);
        CloseHandle(stop_);
    }

    // quernctl.exe's exit status; its standard output and error land in `out`.
    DWORD quernctl(const std::string& arguments, std::string& out) {
        std::string path = root_ + "\\quernctl.txt";
        // The handle must be inheritable, and CreateProcessA is told to pass handles on; without
        // both, the child could not write to this file.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOA startup{sizeof startup};
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = file;
        startup.hStdError = file;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        // The quotes keep a program path with spaces as one word. The arguments are added as they
        // are, so a caller must quote its own.
        std::string line = std::string("\"") + QH_QUERNCTL_EXE + "\" " + arguments;
        PROCESS_INFORMATION process{};
        // Stays 99 when the program cannot be started or has not ended within 60 seconds, which no
        // test mistakes for the expected 0 or 1.
        DWORD status = 99;
        if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &startup, &process)) {
            CloseHandle(process.hThread);
            if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
                GetExitCodeProcess(process.hProcess, &status);
            CloseHandle(process.hProcess);
        }
        CloseHandle(file);
        out = read_file_text(path);
        return status;
    }

    MemoryRegistry registry_;
    Served served_{};
    std::string pipe_;
    PipeServer* server_ = nullptr;
    HANDLE stop_ = nullptr;
    ContainerHostContext* context_ = nullptr;
};

TEST_F(QuernctlTest, DescribeReadsTheHostSnapshot) {
    // The workspace record is added and filled in under the lock, which is released again before
    // the snapshot is rebuilt.
    EnterCriticalSection(&context_->workspace_lock);
    WorkspaceRecord* w =
        ctrhost_workspace_add(context_, WORKSPACE_WSL_DISTRIBUTION, distribution_id);
    // The record owns its name as heap memory, so the old text is freed and the new one must be an
    // allocated copy, not a literal.
    std::free(w->name);
    w->name = win_xstrdup("Debian");
    w->present = 1;
    LeaveCriticalSection(&context_->workspace_lock);
    // Describe answers from the snapshot and not from the records, so without this rebuild the new
    // name would not show.
    ctrhost_snapshot_rebuild(context_);
    std::string out;
    EXPECT_EQ(quernctl(std::string("container describe --container ") + distribution_id, out), 0u)
        << out;
    EXPECT_NE(out.find("name: Debian\n"), std::string::npos) << out;
    // An identifier that the snapshot does not hold is reported by the client.
    EXPECT_EQ(quernctl(std::string("container describe --container ") + container_id, out), 1u);
    EXPECT_NE(out.find("No container is registered with that identifier."), std::string::npos)
        << out;
}

TEST_F(QuernctlTest, StopRunsTheRuntimeThroughTheSharedOperations) {
    ApiContainerRegistration registration;
    registration.container_id = container_id;
    registration.display_name = "Notes";
    registration.provider_id = "docker";
    registration.runtime_name = "quernhaven-notes";
    registration.record_flags = container_record_new_flags;
    registration.field_mask = 0xFFFFFFFF;
    // The context and the pipe handler both ask this same registry, so storing the registration
    // here is enough for the stop request to find the container.
    memory_registry_store(registry_, registration);
    std::string out;
    EXPECT_EQ(quernctl(std::string("container stop --container ") + container_id, out), 0u) << out;
    // Looks through all logged calls, since the stop need not be the last command the operation
    // ran.
    bool stopped = false;
    for (const std::string& line : calls())
        stopped = stopped || line.find("stop --time 30 quernhaven-notes") != std::string::npos;
    EXPECT_TRUE(stopped) << last_call();
    // A failing runtime ends in the client's failure with the runtime's words.
    SetEnvironmentVariableA("QH_STANDIN_OUTPUT", "No such container: quernhaven-notes");
    SetEnvironmentVariableA("QH_STANDIN_EXIT", "1");
    EXPECT_EQ(quernctl(std::string("container stop --container ") + container_id, out), 1u);
    EXPECT_NE(out.find("No such container: quernhaven-notes"), std::string::npos) << out;
    // The variables belong to the whole process, so they are removed again to keep later tests
    // from seeing a failing runtime.
    SetEnvironmentVariableA("QH_STANDIN_OUTPUT", nullptr);
    SetEnvironmentVariableA("QH_STANDIN_EXIT", nullptr);
}

} // namespace
