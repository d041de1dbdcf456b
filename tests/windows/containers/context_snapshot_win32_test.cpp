/*
 * Drives a container host context from outside and checks its discovery worker, its snapshot
 * document with the generation counter, and the endpoint-names text it hands to a writer. Tests
 * change workspace records under workspace_lock, call ctrhost_snapshot_rebuild without holding
 * that lock, then compare the decoded snapshot or the captured texts. At teardown the stop event
 * is signalled first, the context destroyed next and the handle closed last.
 */
#include "memory_registry_win32.h"
#include "runner_fixture_win32.h"

#include "common/qrwv.h"
#include "common/value_tree.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/containers/winctr_snapshot_win32.h"
#include "windows/host/win_memory.h"

#include <mutex>
#include <thread>

namespace {

constexpr const char* id_a = "0f8e2a4c-1111-4222-8333-944455556666";
constexpr const char* id_b = "1a2b3c4d-aaaa-4bbb-8ccc-ddddeeeeffff";

// What the endpoint-names writer was given, in order.
std::mutex written_mutex;
std::vector<std::string> written;

// Rebuilds can run on two threads at once, as in the racing test, so the push happens under
// written_mutex. The vector keeps its own copy of the text.
bool capture_writer(const char* name, const char* text) {
    std::lock_guard<std::mutex> lock(written_mutex);
    EXPECT_STREQ(name, "quernhaven-containers");
    written.push_back(text);
    return true;
}

class ContextTest : public RunnerFixture {
  protected:
    void SetUp() override {
        RunnerFixture::SetUp();
        written.clear();
        // Manual-reset and unsignalled at first, so a single SetEvent stays in force for all
        // waiters and signalling it again in TearDown does no harm.
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        context_ = ctrhost_create(stop_, memory_registry_call, &registry_);
        ASSERT_NE(context_, nullptr);
        context_->endpoints_writer = capture_writer;
    }
    void TearDown() override {
        SetEvent(stop_);
        ctrhost_destroy(context_);
        CloseHandle(stop_);
    }

    // The record owns its name on the heap, so the old one is freed before a copy replaces it. The
    // lock is already released when the caller gets the pointer.
    WorkspaceRecord* add(int kind, const char* id, const char* name, bool present, bool running) {
        EnterCriticalSection(&context_->workspace_lock);
        WorkspaceRecord* w = ctrhost_workspace_add(context_, kind, id);
        std::free(w->name);
        w->name = win_xstrdup(name);
        w->present = present;
        w->running = running;
        LeaveCriticalSection(&context_->workspace_lock);
        return w;
    }

    // Decodes under workspace_lock because a rebuild on another thread may replace
    // context_->snapshot; the resulting tree is used after the release.
    ValuePtr snapshot() {
        EnterCriticalSection(&context_->workspace_lock);
        ValuePtr document(qrwv_decode_object(context_->snapshot));
        LeaveCriticalSection(&context_->workspace_lock);
        return document;
    }

    MemoryRegistry registry_;
    HANDLE stop_ = nullptr;
    ContainerHostContext* context_ = nullptr;
};

TEST_F(ContextTest, WorkerRunsOnlyWhenAskedAndAskingWakesIt) {
    Sleep(300);
    // Created with its last request a minute back and nothing pending: no pass yet.
    EXPECT_EQ(context_->passes.load(), 0u);
    EXPECT_EQ(ctrhost_request_discovery(context_), 1u);
    for (int i = 0; i < 100 && context_->passes.load() == 0; ++i)
        Sleep(20);
    EXPECT_GE(context_->passes.load(), 1u);
    EXPECT_TRUE(snapshot());
    EXPECT_EQ(ctrhost_request_discovery(nullptr), 0u);
    ctrhost_wake_discovery(nullptr);
}

TEST_F(ContextTest, SnapshotShowsPresentWorkspacesAndCountsRealChanges) {
    add(WORKSPACE_DOCKER, id_a, "Shown", true, false);
    add(WORKSPACE_DOCKER, id_b, "Gone", false, false);
    WorkspaceRecord* distribution = add(
        WORKSPACE_WSL_DISTRIBUTION, "6b2f3c1e-0000-4000-8000-000000000001", "Debian", true, true);
    win_append_str(distribution->endpoint_lines, "pipe x\nDebian\nnotes\n");
    ctrhost_snapshot_rebuild(context_);
    uint64_t generation = context_->generation;
    ValuePtr document = snapshot();
    ASSERT_TRUE(document);
    ValueText platform(value_object_get_string(document.get(), "hostPlatform"));
    EXPECT_STREQ(platform.get(), "windows");
    const ValueNode* providers = value_object_get(document.get(), "providers");
    ASSERT_EQ(value_count(providers), 2u);
    ValueText first(value_object_get_string(value_array_at(providers, 0), "id"));
    EXPECT_STREQ(first.get(), "wsl.container");
    const ValueNode* workspaces = value_object_get(document.get(), "workspaces");
    ASSERT_EQ(value_count(workspaces), 2u); // the absent one is left out
    // The newest record comes first: Debian was added last and is element 0, which leaves the
    // Docker workspace as element 1.
    ValueText newest(value_object_get_string(value_array_at(workspaces, 0), "name"));
    EXPECT_STREQ(newest.get(), "Debian");
    ValueText state(value_object_get_string(value_array_at(workspaces, 1), "state"));
    EXPECT_STREQ(state.get(), "unavailable"); // Docker was never found running
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), "quernssh-endpoints-v2\npipe x\nDebian\nnotes\n");

    // Unchanged: the same generation, and waiters are woken all the same.
    std::atomic<int> woken{0};
    // The waiter has to be asleep when a rebuild signals, or it misses that wake-up; the 200 ms
    // pause before each rebuild gives it time to wait again. Sleeping releases workspace_lock for
    // the rebuild. A missed wake-up ends in a 5 second timeout and a count below 2.
    std::thread waiter([&] {
        EnterCriticalSection(&context_->workspace_lock);
        for (int i = 0; i < 2; ++i) {
            if (SleepConditionVariableCS(&context_->snapshot_changed, &context_->workspace_lock,
                                         5000)) {
                woken.fetch_add(1);
            }
        }
        LeaveCriticalSection(&context_->workspace_lock);
    });
    for (int i = 0; i < 2; ++i) {
        Sleep(200);
        ctrhost_snapshot_rebuild(context_);
    }
    waiter.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(context_->generation, generation);

    // The transient state shows while the runtime is unavailable.
    std::string key = std::string("containers/") + id_a + "/state";
    ValuePtr doc(value_new_object());
    value_object_set(doc.get(), "transientState",
                     value_new_data(ValueKind::String, "rebuilding", 10));
    ByteBuffer bytes;
    ASSERT_TRUE(qrwv_encode(doc.get(), bytes));
    // The explicit length keeps any zero bytes of the encoded object, and the copy lets the buffer
    // be freed right after.
    registry_.resources[key].assign(reinterpret_cast<const char*>(bytes.data), bytes.length);
    bytebuf_free(bytes);
    ctrhost_snapshot_rebuild(context_);
    EXPECT_EQ(context_->generation, generation + 1);
    document = snapshot();
    ValueText rebuilding(value_object_get_string(
        value_array_at(value_object_get(document.get(), "workspaces"), 1), "state"));
    EXPECT_STREQ(rebuilding.get(), "rebuilding");
}

TEST_F(ContextTest, RacingRebuildsLeaveTheLatestEndpointNames) {
    WorkspaceRecord* w = add(WORKSPACE_WSL_DISTRIBUTION, "6b2f3c1e-0000-4000-8000-000000000001",
                             "Debian", true, true);
    // Each rebuild publishes a text of its own; the last one written must be the newest.
    std::atomic<int> round{0};
    // The number is taken and stored under one hold of workspace_lock, so texts are numbered in
    // lock order. The rebuild follows the release, when the other thread may have stored a newer
    // text: a round can be skipped or written twice, hence the check for "not smaller" below.
    auto rebuild = [&] {
        for (int i = 0; i < 20; ++i) {
            EnterCriticalSection(&context_->workspace_lock);
            bytebuf_free(w->endpoint_lines);
            win_append_str(w->endpoint_lines, ("round " + std::to_string(++round) + "\n").c_str());
            LeaveCriticalSection(&context_->workspace_lock);
            ctrhost_snapshot_rebuild(context_);
        }
    };
    std::thread a(rebuild), b(rebuild);
    a.join();
    b.join();
    ctrhost_snapshot_rebuild(context_);
    std::lock_guard<std::mutex> lock(written_mutex);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(),
              "quernssh-endpoints-v2\nround " + std::to_string(round.load()) + "\n");
    // Numbers only grow: no text ever follows a newer one.
    int last = 0;
    for (const auto& text : written) {
        int n = std::atoi(text.c_str() + std::strlen("quernssh-endpoints-v2\nround "));
        EXPECT_GE(n, last);
        last = n;
    }
}

TEST_F(ContextTest, TeardownWaitsForRunningJobs) {
    // Static so that the lambda, which captures nothing, can reach it. It is reset because its
    // value outlives one run of the test.
    static std::atomic<bool> finished;
    finished = false;
    auto job = [](void*) {
        Sleep(500);
        finished = true;
    };
    ASSERT_TRUE(context_->host.ctrhost_run_async(context_, job, nullptr));
    // The job sleeps for 500 ms and so still counts as busy; the destroy below has to block until
    // it ends.
    EXPECT_EQ(context_->busy.load(), 1);
    SetEvent(stop_);
    ctrhost_destroy(context_);
    // Keeps TearDown from destroying the same context twice; it passes null instead.
    context_ = nullptr;
    EXPECT_TRUE(finished.load());
}

} // namespace
