/*
 * Runs whole discovery passes and checks what they leave behind. Tests script the output, exit
 * code and delay of child programs through environment variables, call ctrhost_discovery_pass, and
 * then look at the workspace records, the registered container records, the files in the state
 * folder or the encoded directory. Context and registry last for the whole test, so successive
 * passes build on each other and the order of cases can matter.
 */
#include "memory_registry_win32.h"
#include "runner_fixture_win32.h"

#include "common/value_tree.h"
#include "windows/containers/winctr_discovery_win32.h"
#include "windows/containers/winctr_records_win32.h"
#include "windows/containers/winctr_snapshot_doc.h"

#include <atomic>
#include <thread>

namespace {

// SetUp and TearDown delete the whole tree below this key for the current user, so a pass finds
// just the three distributions that SetUp registers.
constexpr const wchar_t* lxss = L"Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";
constexpr const char* guid_a = "0a0a0a0a-1111-4222-8333-944455556666";
constexpr const char* guid_b = "0b0b0b0b-1111-4222-8333-944455556666";
constexpr const char* guid_c = "0c0c0c0c-1111-4222-8333-944455556666";
constexpr const char* record_1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* record_2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* restored = "33333333-3333-4333-8333-333333333333";

// Runtime ids are 64 lowercase hex digits, so the character has to be 0-9 or a-f for its listing
// line to be accepted.
std::string hex_id(char c) {
    return std::string(64, c);
}

std::string listing_line(char id, const std::string& names, const char* state,
                         const char* extra = "") {
    return "{\"ID\":\"" + hex_id(id) + "\",\"Names\":\"" + names + "\",\"State\":\"" + state +
           "\"" + extra + "}\n";
}

// A null uid leaves DefaultUid out, which is how the unlisted distribution is made. The size of
// the name is in bytes and includes the terminator: "Debian" is 7 wide characters, so 14 bytes.
void distribution_key(const char* guid, const wchar_t* name, const DWORD* uid) {
    std::string path =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Lxss\\{" + std::string(guid) + "}";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"DistributionName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                   static_cast<DWORD>((wcslen(name) + 1) * sizeof(wchar_t)));
    if (uid)
        RegSetValueExW(key, L"DefaultUid", 0, REG_DWORD, reinterpret_cast<const BYTE*>(uid), 4);
    RegCloseKey(key);
}

// Standard output of the process, collected while the object lives.
class StdoutCapture {
  public:
    // Flushing first sends text that is already buffered to the real output and not to the file.
    // Descriptor 1 then becomes a duplicate of the file's descriptor, so the latter can be closed
    // at once. Binary mode keeps "\n" a single byte for the exact comparison later.
    explicit StdoutCapture(const std::string& path) : path_(path) {
        std::fflush(stdout);
        saved_ = _dup(1);
        int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
        _dup2(fd, 1);
        _close(fd);
    }
    // Ends the capture: the flush pushes the rest into the file, and descriptor 1 gets its old
    // target back before the file is read. Call it exactly once, as this is where the saved
    // descriptor is restored and closed.
    std::string text() {
        std::fflush(stdout);
        _dup2(saved_, 1);
        _close(saved_);
        return read_file_text(path_);
    }

  private:
    std::string path_;
    int saved_ = -1;
};

class DiscoveryTest : public RunnerFixture {
  protected:
    void SetUp() override {
        RunnerFixture::SetUp();
        char system[MAX_PATH];
        GetSystemDirectoryA(system, MAX_PATH);
        wsl_ = std::string(system) + "\\wsl.exe";
        ASSERT_TRUE(CopyFileA(standin_windows_path().c_str(), wsl_.c_str(), FALSE));
        RegDeleteTreeW(HKEY_CURRENT_USER, lxss);
        const DWORD uid = 1000;
        distribution_key(guid_a, L"Debian", &uid);
        distribution_key(guid_b, L"docker-desktop-data", &uid);
        distribution_key(guid_c, L"Arch", nullptr);
        // Environment variables belong to the process, so values set by an earlier test would
        // otherwise carry over.
        for (const char* name :
             {"QH_STANDIN_OUTPUT_wsl_list", "QH_STANDIN_UTF16_wsl", "QH_STANDIN_EXIT_wsl",
              "QH_STANDIN_OUTPUT_docker_ps", "QH_STANDIN_OUTPUT_wslc_list"})
            SetEnvironmentVariableA(name, nullptr);
        SetEnvironmentVariableA("QH_STANDIN_OUTPUT_wsl_distribution", "alice\n");
        state_ = local_app_data() + "\\QuernHaven";
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        context_ = ctrhost_create(stop_, memory_registry_call, &registry_);
        ASSERT_NE(context_, nullptr);
    }
    void TearDown() override {
        SetEvent(stop_);
        ctrhost_destroy(context_);
        CloseHandle(stop_);
        RegDeleteTreeW(HKEY_CURRENT_USER, lxss);
    }

    void record(const char* id, const char* provider, const char* runtime_name, uint32_t flags) {
        ApiContainerRecord r;
        r.container_id = id;
        r.display_name = std::string("Box ") + id[0];
        r.provider_id = provider;
        r.runtime_name = runtime_name;
        r.record_flags = flags;
        r.cpus = 2;
        r.memory_mb = 2048;
        r.created_at = 1700000000000;
        registry_.records.push_back(r);
    }

    // Points into the records vector, so the result is good only until a record is added. Null
    // means that the id is not registered.
    const ApiContainerRecord* registered(const char* id) {
        for (const auto& r : registry_.records) {
            if (r.container_id == id) return &r;
        }
        return nullptr;
    }

    struct Seen {
        bool found = false, present = false, running = false;
        std::string user, runtime_id;
    };
    // Copies the fields under the lock so that they can be checked after its release. An unknown
    // id gives a Seen with its flags false and its strings empty, so "not found" also reads as not
    // present and not running.
    Seen workspace(const char* id) {
        Seen seen;
        EnterCriticalSection(&context_->workspace_lock);
        for (WorkspaceRecord* w = context_->workspaces; w; w = w->next) {
            if (std::strcmp(w->id, id) != 0) continue;
            seen = {true, w->present != 0, w->running != 0, w->user, w->runtime_id};
        }
        LeaveCriticalSection(&context_->workspace_lock);
        return seen;
    }

    std::string wsl_, state_;
    MemoryRegistry registry_;
    HANDLE stop_ = nullptr;
    ContainerHostContext* context_ = nullptr;
};

TEST_F(DiscoveryTest, DistributionsFromTheUserKeyAndTheRunningList) {
    // The cases share one context, so the second also shows that running is cleared once Debian
    // leaves the list; "Debian-2" must not count as Debian. The third sends the same names as the
    // first without UTF-16, so both encodings have to be understood.
    const struct {
        const char* running;
        bool utf16;
        const char* exit_code;
        bool debian_running;
    } cases[] = {
        {"Debian-2\r\nDebian\r\n", true, nullptr, true},
        {"Debian-2\r\n", true, nullptr, false},
        {"Debian-2\r\nDebian\r\n", false, nullptr, true},
        {"Debian\n", false, "1", false}, // a failed list is an empty one
    };
    for (const auto& c : cases) {
        SetEnvironmentVariableA("QH_STANDIN_OUTPUT_wsl_list", c.running);
        SetEnvironmentVariableA("QH_STANDIN_UTF16_wsl", c.utf16 ? "list" : nullptr);
        SetEnvironmentVariableA("QH_STANDIN_EXIT_wsl", c.exit_code);
        ctrhost_discovery_pass(context_);
        Seen debian = workspace(guid_a);
        EXPECT_TRUE(debian.present) << c.running;
        EXPECT_EQ(debian.running, c.debian_running) << c.running << c.utf16;
        if (c.debian_running) EXPECT_EQ(debian.user, "alice");
        EXPECT_FALSE(workspace(guid_b).found) << "docker-desktop distributions are not listed";
        EXPECT_FALSE(workspace(guid_c).found) << "a distribution without DefaultUid is not listed";
    }
    SetEnvironmentVariableA("QH_STANDIN_OUTPUT_wsl_list", "Debian-2\r\nDebian\r\n");
    SetEnvironmentVariableA("QH_STANDIN_UTF16_wsl", "list");
    SetEnvironmentVariableA("QH_STANDIN_EXIT_wsl", nullptr);
    StdoutCapture capture(root_ + "\\wsl-list.txt");
    // The result is kept and the capture ended before any check, so that failure messages go to
    // the real output.
    int code = ctrhost_list_command();
    std::string printed = capture.text();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(printed, std::string(guid_a) + "\tDebian\twsl\trunning\t0 apps\n");
}

// A pass holds the operation lock throughout but runs its child programs without the workspace
// lock, so requests that need that lock (the events long-poll among them) are answered at once.
TEST_F(DiscoveryTest, ASlowDistributionCommandLeavesTheWorkspaceLockFree) {
    SetEnvironmentVariableA("QH_STANDIN_OUTPUT_wsl_list", "Debian\n");
    SetEnvironmentVariableA("QH_STANDIN_DELAY_wsl_distribution", "2000");
    std::atomic<bool> done{false};
    std::thread pass([&] {
        ctrhost_discovery_pass(context_);
        done.store(true);
    });
    bool started = false;
    // Waits up to 200 times 50 ms, ten seconds, until the delayed command appears among the
    // recorded calls, which means the pass has reached it.
    for (int i = 0; i < 200 && !started; ++i) {
        Sleep(50);
        for (const std::string& call : calls())
            started = started || call.find("--distribution Debian --exec /usr/bin/id -un") !=
                                     std::string::npos;
    }
    EXPECT_TRUE(started);
    Sleep(300);
    // A pass that held workspace_lock would block this thread for the rest of the 2000 ms delay,
    // roughly 1.7 seconds, so the 1000 ms limit tells the two cases apart. The pass must also
    // still be running, or a free lock would prove nothing.
    ULONGLONG began = GetTickCount64();
    EnterCriticalSection(&context_->workspace_lock);
    LeaveCriticalSection(&context_->workspace_lock);
    EXPECT_NE(0u, ctrhost_request_discovery(context_));
    EXPECT_LT(GetTickCount64() - began, 1000u);
    EXPECT_FALSE(done.load()) << "the command ended before the lock was tried";
    pass.join();
    // SetUp does not clear this variable, so the test does it before the next one starts.
    SetEnvironmentVariableA("QH_STANDIN_DELAY_wsl_distribution", nullptr);
    EXPECT_EQ(workspace(guid_a).user, "alice");
}

TEST_F(DiscoveryTest, ContainersMatchedAdoptedAndMarked) {
    // The first record is matched by its runtime name. The second has a name that the listing
    // lacks, so it is found through the adoption form: "quernhaven-", the record's id, a dash and
    // digits.
    record(record_1, "docker", "box-one", 1);
    record(record_2, "docker", "box-two-old", 1);
    std::string adopted = std::string("quernhaven-") + record_2 + "-1700";
    std::string listing = listing_line('a', "box-one", "running", ",\"Image\":\"debian:trixie\"") +
                          listing_line('b', adopted, "exited") +
                          listing_line('c', "unrelated", "running");
    SetEnvironmentVariableA("QH_STANDIN_OUTPUT_docker_ps", listing.c_str());
    ctrhost_discovery_pass(context_);
    Seen one = workspace(record_1);
    EXPECT_TRUE(one.present && one.running);
    EXPECT_EQ(one.runtime_id, hex_id('a'));
    // The old container is gone from the listing: the record takes the new name.
    ASSERT_TRUE(registered(record_2));
    EXPECT_EQ(registered(record_2)->runtime_name, adopted);
    Seen two = workspace(record_2);
    EXPECT_TRUE(two.present);
    EXPECT_FALSE(two.running);
    EXPECT_EQ(two.runtime_id, hex_id('b'));
    EXPECT_FALSE(workspace("unrelated").found);
    // A managed container without a Dockerfile gets one from its image.
    std::string dockerfile = read_file_text(state_ + "\\containers\\" + record_1 + "\\Dockerfile");
    EXPECT_EQ(dockerfile, "FROM debian:trixie\n"
                          "COPY --from=quernhaven/support /quernhaven-rootfs/ /\n"
                          "ENTRYPOINT [\"/usr/local/bin/quernhaven-container-init\"]\n");

    // An engine of Windows containers: nothing of Docker runs, the workspaces stay.
    SetEnvironmentVariableA("QH_STANDIN_OS", "windows");
    // The scripted listing still says that box-one is running, yet the engine's system decides and
    // running turns false.
    ctrhost_discovery_pass(context_);
    EXPECT_TRUE(workspace(record_1).present);
    EXPECT_FALSE(workspace(record_1).running);
    EXPECT_EQ(context_->runtime_available[WORKSPACE_DOCKER].load(), 0);
    SetEnvironmentVariableA("QH_STANDIN_OS", nullptr);

    // Gone from the listing: present, not running, no runtime id; while it is being rebuilt
    // it keeps what it had.
    SetEnvironmentVariableA("QH_STANDIN_OUTPUT_docker_ps",
                            listing_line('b', adopted, "exited").c_str());
    ValueNode* rebuilding = value_new_data(ValueKind::String, "rebuilding", 10);
    // Set before the listing loses record_2. The next pass drops record_1, which loses its runtime
    // id; the one after gets an empty listing, and record_2 still keeps the id made of b's.
    context_->host.ctrhost_state_set(context_, record_2, "transientState", rebuilding);
    ctrhost_discovery_pass(context_);
    Seen gone = workspace(record_1);
    EXPECT_TRUE(gone.present);
    EXPECT_FALSE(gone.running);
    EXPECT_EQ(gone.runtime_id, "");
    SetEnvironmentVariableA("QH_STANDIN_OUTPUT_docker_ps", "");
    ctrhost_discovery_pass(context_);
    EXPECT_TRUE(workspace(record_2).present);
    EXPECT_EQ(workspace(record_2).runtime_id, hex_id('b'));
}

TEST_F(DiscoveryTest, AdoptionWaitsForTheOldContainerAndAStartedNewOne) {
    record(record_2, "docker", "box-two-old", 1);
    std::string adopted = std::string("quernhaven-") + record_2 + "-1700";
    // An "exited" container was adopted in the test before, but one that is merely "created" is
    // not. In the second case the new container runs while the old name is still listed, and even
    // an exited old container holds the adoption back. Both cases leave the record as it was, so
    // neither affects the other.
    const struct {
        std::string listing;
    } cases[] = {
        {listing_line('b', adopted, "created")},
        {listing_line('b', adopted, "running") + listing_line('d', "box-two-old", "exited")},
    };
    for (const auto& c : cases) {
        SetEnvironmentVariableA("QH_STANDIN_OUTPUT_docker_ps", c.listing.c_str());
        ctrhost_discovery_pass(context_);
        EXPECT_EQ(registered(record_2)->runtime_name, "box-two-old") << c.listing;
    }
}

TEST_F(DiscoveryTest, OldContainerNamesFilesRegisterAgain) {
    std::string folder = state_ + "\\container-names";
    ASSERT_TRUE(folders_make(folder));
    std::string names = std::string("quernhaven-") + restored;
    // The registering case has to come last, because its record stays in the registry and later
    // cases would find it. The second file is refused since 5000000 GB does not fit in 32 bits as
    // MB; the third case then overwrites it.
    const struct {
        const char* file;
        bool registers;
        uint32_t cpus, memory_mb;
    } cases[] = {
        {nullptr, false, 0, 0},
        {"Name\n2\n5000000\ngb", false, 0, 0},
        {"Name\n2\n2048\nmb", true, 2, 2048},
    };
    SetEnvironmentVariableA("QH_STANDIN_OUTPUT_wslc_list",
                            listing_line('e', names, "running").c_str());
    for (const auto& c : cases) {
        std::string path = folder + "\\" + restored;
        if (c.file) {
            FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_TRUE(f);
            std::fputs(c.file, f);
            std::fclose(f);
        }
        // Taken before the pass, so it is a lower bound for the creation time of a restored
        // record.
        uint64_t before = context_->host.ctrhost_time_wall_ms(context_);
        ctrhost_discovery_pass(context_);
        const ApiContainerRecord* r = registered(restored);
        EXPECT_EQ(r != nullptr, c.registers) << (c.file ? c.file : "no file");
        EXPECT_EQ(workspace(restored).present, c.registers);
        if (!r) continue;
        EXPECT_EQ(r->display_name, "Name");
        EXPECT_EQ(r->provider_id, "wsl.container");
        EXPECT_EQ(r->runtime_name, names);
        EXPECT_EQ(r->cpus, c.cpus);
        EXPECT_EQ(r->memory_mb, c.memory_mb);
        EXPECT_EQ(r->record_flags, 13u);
        EXPECT_GE(r->created_at, before) << "a restored record is made now, not at the epoch";
        // Once registered, the file is gone from its folder and lies with the same content in
        // container-names.migrated.
        EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(read_file_text(state_ + "\\container-names.migrated\\" + restored), c.file);
    }
}

TEST_F(DiscoveryTest, EnvironmentDirectoryOfPresentContainers) {
    record(record_1, "docker", "box-one", 1);
    SetEnvironmentVariableA("QH_STANDIN_OUTPUT_docker_ps",
                            listing_line('a', "box-one", "running").c_str());
    ctrhost_discovery_pass(context_);
    ByteBuffer d;
    ASSERT_TRUE(ctrhost_environment_directory(context_, d));
    ASSERT_EQ(bytebuf_load_u32(d.data + 12), 1u);
    ASSERT_EQ(d.length, bytebuf_load_u32(d.data + 8));
    // The one entry starts right after the 48-byte header and its references are 8 bytes apart, so
    // text(4), the state, is read through the reference at 48 + 32 = 80.
    auto text = [&](int k) {
        const uint8_t* ref = d.data + 48 + 8 * k;
        return std::string(reinterpret_cast<const char*>(d.data) + bytebuf_load_u32(ref),
                           bytebuf_load_u32(ref + 4));
    };
    EXPECT_EQ(text(0), record_1);
    EXPECT_EQ(text(1), "Box 1");
    EXPECT_EQ(text(2), "docker");
    EXPECT_EQ(text(3), hex_id('a'));
    EXPECT_EQ(text(4), "running");
    bytebuf_free(d);
}

} // namespace
