// The container lifecycle on Windows: the shared engine's operations run against the Windows
// host table, with docker.exe as the stand-in that relays to the real engine, and the records
// in the registry of the test's own.
#include "memory_registry_win32.h"
#include "runner_fixture_win32.h"

#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_image_build.h"
#include "windows/containers/winctr_engine_win32.h"
#include "windows/containers/winctr_provider_win32.h"

#include <cstdlib>

namespace {

// These numbers go out as the first field of the request, so they must agree with the codes the
// engine expects. The gaps are codes that the tests do not use.
enum : uint16_t {
    op_create = 5,
    op_rename = 8,
    op_start = 9,
    op_stop = 10,
    op_delete = 12,
    op_update_configuration = 17,
    op_rebuild = 19,
};

// Wine shows the Linux root as drive Z by default, so "/tmp/port" becomes "Z:\tmp\port". The
// variable read in SetUp holds a Linux path that Windows file calls cannot open as it stands.
std::string windows_path_of(const std::string& linux_path) {
    std::string out = "Z:";
    for (char c : linux_path)
        out += c == '/' ? '\\' : c;
    return out;
}

ValueNode* text_node(const std::string& s) {
    return value_new_data(ValueKind::String, s.data(), s.size());
}

// A missing member and an empty one both read as "", so comparing with "" means "no such text" in
// either case.
std::string text_of(const ValueNode* object, const char* key) {
    ValueText text(value_object_get_string(object, key));
    return text ? text.get() : "";
}

// The defaults stand for failure: an answer that cannot be understood leaves ok false, the message
// empty and the snapshot null.
struct Reply {
    bool ok = false;
    std::string message;
    ValuePtr snapshot;
};

// Runs real operations and therefore needs an engine. Without one, SetUp skips the test, possibly
// before the context exists. TearDown runs even then, so it has to cope with null members.
class LifecycleTest : public RunnerFixture {
  protected:
    void SetUp() override {
        RunnerFixture::SetUp();
        const char* port_file = std::getenv("QH_RELAY_PORT_FILE");
        const char* image = std::getenv("QH_DOCKER_IMAGE");
        if (!port_file || !image || !std::getenv("QH_DOCKER_HOST"))
            GTEST_SKIP() << "No Docker engine for the relay (the test command starts one).";
        std::string port = read_file_text(windows_path_of(port_file));
        if (port.empty()) GTEST_SKIP() << "The relay helper of the Linux build is not running.";
        // Set before the first program runs, as child processes inherit the environment as it is
        // when they start.
        SetEnvironmentVariableA("QH_STANDIN_RELAY", port.c_str());
        base_ = image;
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        context_ = ctrhost_create(stop_, memory_registry_call, &registry_);
        ASSERT_NE(context_, nullptr);
        // rfind with position 0 tests for a prefix. This needs the context, which is why the last
        // of the skip conditions comes after its creation.
        if (docker({"info", "--format", "{{.OSType}}"}).rfind("linux", 0) != 0)
            GTEST_SKIP() << "The relay reaches no engine.";
    }
    void TearDown() override {
        // Cleanup goes through docker(), so it must come before the relay variable is cleared and
        // the context destroyed. Containers go before their images. Failures are ignored, because
        // a test that ran to its end has already deleted both.
        for (const auto& id : ids_) {
            docker({"rm", "-f", ("quernhaven-container-" + id).c_str()});
            docker({"image", "rm", "-f", ("quernhaven/managed-" + id + ":latest").c_str()});
        }
        SetEnvironmentVariableA("QH_STANDIN_RELAY", nullptr);
        if (context_) {
            SetEvent(stop_);
            ctrhost_destroy(context_);
        }
        if (stop_) CloseHandle(stop_);
    }

    // Takes the arguments by value so that it can append the null that process_run needs at the
    // end. The pointers are borrowed: strings built inline by a caller live until the call
    // returns, which is long enough.
    std::string docker(std::vector<const char*> arguments, bool* ok = nullptr) {
        arguments.push_back(nullptr);
        ByteBuffer output;
        bool ran =
            process_run(context_, arguments.data(), &output, PROGRAM_DOCKER, nullptr, nullptr);
        if (ok) *ok = ran;
        // A program without output may leave the data pointer null, and std::string must not be
        // built from null, hence the empty literal.
        std::string text(
            reinterpret_cast<const char*>(output.data ? output.data : (const uint8_t*)""),
            output.length);
        bytebuf_free(output);
        // Drops the line ending that the command prints, so callers can compare with exact text.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }

    // Encodes the arguments, wraps them in a request, runs it and decodes the answer by its fixed
    // offsets. EXPECT is used throughout because ASSERT needs a function that returns void.
    Reply operation(uint16_t code, const std::string& id,
                    std::vector<std::pair<const char*, ValueNode*>> arguments = {}) {
        ValuePtr object(value_new_object());
        for (auto& [key, value] : arguments)
            value_object_set(object.get(), key, value);
        ByteBuffer encoded, message, answer;
        Reply reply;
        EXPECT_TRUE(qrwv_encode(object.get(), encoded));
        EXPECT_TRUE(api_container_request_encode(
            message, {code, 0, id,
                      std::string(reinterpret_cast<const char*>(encoded.data), encoded.length)}));
        EXPECT_TRUE(ctrhost_operation_run(context_, message.data, message.length, answer));
        // The header ends at byte 30: the last reference starts at 22 and takes 8 bytes. A shorter
        // answer or another message type returns the failed default.
        if (answer.length < 30 || bytebuf_load_u16(answer.data) != 109) return reply;
        // A reference is a 32-bit offset from the start of the answer followed by a 32-bit length.
        // The text is copied out, so it outlives the buffer freed below.
        auto ref = [&](size_t at) {
            uint32_t offset = bytebuf_load_u32(answer.data + at);
            uint32_t length = bytebuf_load_u32(answer.data + at + 4);
            return std::string(reinterpret_cast<const char*>(answer.data) + offset, length);
        };
        reply.ok = bytebuf_load_u32(answer.data + 2) == 0;
        reply.message = ref(6);
        std::string snapshot = ref(22);
        if (!snapshot.empty())
            reply.snapshot.reset(
                qrwv_decode(reinterpret_cast<const uint8_t*>(snapshot.data()), snapshot.size()));
        bytebuf_free(encoded);
        bytebuf_free(message);
        bytebuf_free(answer);
        return reply;
    }

    ValuePtr state_of(const std::string& id) {
        return ValuePtr(context_->host.ctrhost_state_load(context_, id.c_str()));
    }

    // Waits for the build job to end; whether it did.
    bool built(const std::string& id, bool* saw_progress) {
        // Polls up to 2400 times with 100 ms between, about four minutes. The job counts as ended
        // once transientState is gone, whether it succeeded or not, so callers check lastError
        // themselves. Progress is seen only if a poll happens to meet it, and the flag is set but
        // not reset here.
        for (int i = 0; i < 2400; ++i) {
            ValuePtr state = state_of(id);
            if (value_object_get(state.get(), "buildProgress")) *saw_progress = true;
            if (state && !value_object_get(state.get(), "transientState")) return true;
            Sleep(100);
        }
        return false;
    }

    // The pointer leads into the registry's vector and may dangle once an operation changes the
    // records, so the tests look the record up again after each step.
    const ApiContainerRecord* record(const std::string& id) {
        for (const auto& r : registry_.records) {
            if (r.container_id == id) return &r;
        }
        return nullptr;
    }

    std::string inspect(const std::string& name, const char* format) {
        return docker({"inspect", "--format", format, name.c_str()});
    }

    MemoryRegistry registry_;
    HANDLE stop_ = nullptr;
    ContainerHostContext* context_ = nullptr;
    std::string base_;
    // A test adds an ID as soon as it knows it, so that TearDown cleans up even when a later
    // ASSERT ends the test.
    std::vector<std::string> ids_;
};

TEST_F(LifecycleTest, DockerContainerFromCreateToDelete) {
    std::string dockerfile =
        "FROM " + base_ + "\nCOPY --from=quernhaven/support /quernhaven-rootfs/ /\n";
    // The ID is empty because the container does not exist yet. The host chooses one, and the test
    // reads it from the only row in the registry.
    Reply created = operation(op_create, "",
                              {{"name", text_node("Life")},
                               {"dockerfile", text_node(dockerfile)},
                               {"runtimeProviderID", text_node("docker")}});
    ASSERT_TRUE(created.ok) << created.message;
    ASSERT_EQ(registry_.records.size(), 1u);
    std::string id = registry_.records[0].container_id;
    ids_.push_back(id);
    bool progress = false;
    ASSERT_TRUE(built(id, &progress));
    EXPECT_TRUE(progress) << "the state showed no buildProgress while it built";
    ValuePtr state = state_of(id);
    // built() merely says that the job ended, so an empty lastError is what proves success.
    EXPECT_EQ(text_of(state.get(), "lastError"), "");

    std::string name = "quernhaven-container-" + id;
    // The container already runs although no start was requested: creating it includes the first
    // start. That is why the steps below begin with a stop.
    EXPECT_EQ(inspect(name, "{{.Config.Image}} {{.State.Status}}"),
              "quernhaven/managed-" + id + ":latest running");
    // The support image carries the digest of the bootstrap it was built from.
    EXPECT_EQ(inspect("quernhaven/support:latest",
                      "{{index .Config.Labels \"org.quernhaven.support-context\"}}")
                  .size(),
              64u);
    ASSERT_TRUE(record(id));
    uint64_t created_at = record(id)->created_at;
    EXPECT_GT(created_at, 0u);

    const struct {
        uint16_t code;
        const char* status;
    } steps[] = {{op_stop, "exited"}, {op_start, "running"}};
    for (const auto& step : steps) {
        Reply reply = operation(step.code, id);
        EXPECT_TRUE(reply.ok) << reply.message;
        EXPECT_EQ(inspect(name, "{{.State.Status}}"), step.status);
    }
    Reply renamed = operation(op_rename, id, {{"name", text_node("Life Two")}});
    EXPECT_TRUE(renamed.ok) << renamed.message;
    ASSERT_TRUE(record(id));
    EXPECT_EQ(record(id)->display_name, "Life Two");
    // Compared with the value saved before the rename, so a save that stamped the current time
    // would fail.
    EXPECT_EQ(record(id)->created_at, created_at) << "a rename keeps the creation time";

    Reply deleted = operation(op_delete, id);
    EXPECT_TRUE(deleted.ok) << deleted.message;
    bool ok = true;
    // Asks the engine itself and not the host's records: a delete that dropped only the row would
    // leave the container behind.
    docker({"inspect", name.c_str()}, &ok);
    EXPECT_FALSE(ok) << "the runtime container is gone";
    docker({"image", "inspect", ("quernhaven/managed-" + id + ":latest").c_str()}, &ok);
    EXPECT_FALSE(ok) << "the image is gone";
    EXPECT_EQ(record(id), nullptr);
}

} // namespace

namespace {

TEST_F(LifecycleTest, WslContainerUsesItsOwnVerbs) {
    std::string dockerfile =
        "FROM " + base_ + "\nCOPY --from=quernhaven/support /quernhaven-rootfs/ /\n";
    Reply created = operation(op_create, "",
                              {{"name", text_node("Wsl")},
                               {"dockerfile", text_node(dockerfile)},
                               {"runtimeProviderID", text_node("wsl.container")}});
    ASSERT_TRUE(created.ok) << created.message;
    ASSERT_EQ(registry_.records.size(), 1u);
    std::string id = registry_.records[0].container_id;
    ids_.push_back(id);
    bool progress = false;
    ASSERT_TRUE(built(id, &progress));
    EXPECT_EQ(text_of(state_of(id).get(), "lastError"), "");
    EXPECT_EQ(record(id)->provider_id, "wsl.container");
    std::string made;
    // Keeps the last matching command. Both "create" and "run" are accepted, as either can make a
    // container.
    for (const std::string& call : calls()) {
        if (call.find("wslc.exe\" create ") != std::string::npos ||
            call.find("wslc.exe\" run ") != std::string::npos)
            made = call;
    }
    ASSERT_FALSE(made.empty()) << "no container was made through wslc.exe";
    // Matches the provider description, in which WSL containers have no init support.
    EXPECT_EQ(made.find("--init"), std::string::npos) << made;

    // A published port, made again by a rebuild, goes to WSL containers without "/tcp".
    ValueNode* ports = value_new_array();
    ValueNode* port = value_new_object();
    // Gives a port from 20000 to 39999 that depends on the process, so parallel runs rarely
    // collide: process 45000 gets 25000.
    uint32_t host_port = 20000 + GetCurrentProcessId() % 20000;
    value_object_set_int(port, "hostPort", host_port);
    value_object_set_int(port, "containerPort", 8080);
    value_array_push(ports, port);
    Reply updated = operation(op_update_configuration, id, {{"publishedPorts", ports}});
    ASSERT_TRUE(updated.ok) << updated.message;
    // Marks where the log of commands stands, so the search after the rebuild cannot find the
    // command from the first creation.
    size_t calls_before = calls().size();
    Reply rebuilt = operation(op_rebuild, id);
    ASSERT_TRUE(rebuilt.ok) << rebuilt.message;
    ASSERT_TRUE(built(id, &progress));
    std::string remade;
    std::vector<std::string> after = calls();
    for (size_t i = calls_before; i < after.size(); ++i) {
        if (after[i].find("wslc.exe\" create ") != std::string::npos ||
            after[i].find("wslc.exe\" run ") != std::string::npos)
            remade = after[i];
    }
    ASSERT_FALSE(remade.empty()) << "the rebuild made no container through wslc.exe";
    std::string publish = "--publish 127.0.0.1:" + std::to_string(host_port) + ":8080";
    size_t at = remade.find(publish);
    ASSERT_NE(at, std::string::npos) << remade;
    // The character right after the port must be a space. That rules out "/tcp" as well as a
    // longer number that merely starts with 8080.
    EXPECT_EQ(remade.compare(at + publish.size(), 1, " "), 0) << remade;
    Reply deleted = operation(op_delete, id);
    EXPECT_TRUE(deleted.ok) << deleted.message;
    bool calls_remove = false;
    for (const std::string& call : calls())
        calls_remove = calls_remove || call.find("wslc.exe\" remove ") != std::string::npos;
    EXPECT_TRUE(calls_remove) << "the container is removed with the WSL containers verb";
}

} // namespace

namespace {

// The bootstrap beside the test program: its seven files make the support image, built once
// and again only when a byte of them changes. The image has a name of the test's own so that
// others using the engine never meet it.
TEST_F(LifecycleTest, SupportImageFollowsTheBootstrap) {
    char module[MAX_PATH];
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string bootstrap = module;
    // The folder is found from the program's own path and not from the current directory, which
    // the test runner may set differently.
    bootstrap = bootstrap.substr(0, bootstrap.find_last_of('\\')) + "\\container-bootstrap";
    for (const char* file : winprov_support_files) {
        std::string path = bootstrap + "\\" + file;
        for (char& c : path)
            c = c == '/' ? '\\' : c;
        ASSERT_NE(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << path;
    }
    RuntimeProvider provider{};
    ASSERT_TRUE(context_->host.ctrhost_provider_open(context_, "docker", nullptr, 0, &provider));
    // Process ID and tick count together make a name that a parallel or earlier run is unlikely to
    // have left in the engine.
    std::string image = "qh-winctr-support-" + std::to_string(GetCurrentProcessId()) + "-" +
                        std::to_string(GetTickCount64());
    // The provider keeps only the pointer, so the string must stay alive and unchanged until the
    // provider is closed.
    provider.support_image_override = image.c_str();
    std::string quernctl = bootstrap + "\\bin\\quernctl";
    // The test alters the real file beside the program, so its bytes are kept to be written back
    // at the end. Other tests read the same folder.
    std::string saved = read_file_text(quernctl);
    ASSERT_FALSE(saved.empty());
    // Returns whether an image was built, not whether the call succeeded. A failure is recorded
    // inside, with the build output as its message.
    auto ensure = [&] {
        bool built = false;
        ByteBuffer output;
        bool ok = container_support_image_ensure(provider, built, &output);
        EXPECT_TRUE(ok) << std::string(reinterpret_cast<const char*>(output.data), output.length);
        bytebuf_free(output);
        return built;
    };
    // Opened in binary mode, since translated line endings would change the bytes and with them
    // the digest.
    auto write = [&](const std::string& text) {
        FILE* f = std::fopen(quernctl.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    };
    EXPECT_TRUE(ensure());
    std::string label =
        inspect(image, "{{index .Config.Labels \"org.quernhaven.support-context\"}}");
    EXPECT_EQ(label.size(), 64u);
    EXPECT_FALSE(ensure()) << "an image with the bootstrap's digest is kept";
    std::string changed = saved;
    // Flips the lowest bit of the last byte. The length stays the same, so a comparison by size
    // alone would miss the change.
    changed.back() = static_cast<char>(changed.back() ^ 1);
    write(changed);
    EXPECT_TRUE(ensure()) << "one changed byte rebuilds it";
    EXPECT_NE(inspect(image, "{{index .Config.Labels \"org.quernhaven.support-context\"}}"), label);
    write(saved);
    context_->host.ctrhost_provider_close(context_, &provider);
    // The name is not made from a container ID, so TearDown does not know this image and it has to
    // be removed here.
    docker({"image", "rm", "-f", image.c_str()});
}

} // namespace
