// The table contract: a fake host and a fake provider drive the wrappers, empty slots and
// limits the way a real host would.
#include "common/value_tree.h"
#include "containers/container_error.h"
#include "containers/container_host.h"
#include "containers/container_record.h"
#include "containers/container_resources.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Stands in for a host and its container runtime with plain functions that log calls and return
// preset answers. The host table and the providers opened from it carry the same context pointer,
// so one state object sees host calls, runtime commands and file reads alike. A test sets the
// state, builds a table over it, opens a provider through the wrappers and then compares the logs
// and the returned texts. The state must outlive both tables. Slots left null are part of what is
// tested, as the wrappers have to cope with them.
struct FakeState {
    HostLimits limits = host_limits_fallback();
    std::vector<std::string> calls;
    std::vector<std::string> available; // providers that slot 1 reports usable
    // One inner list for each command, without the null that ends the argument array.
    std::vector<std::vector<std::string>> runs;
    bool run_result = true;
    bool wait_result = true;
    std::string wait_output;
    // A std::string keeps its length, so a test can put a zero byte into the file.
    std::string file_bytes;
    // On by default, so a test that needs working provider slots must switch it off before opening
    // a provider.
    bool fill_only_label = true;
};

// Serves host and provider slots alike, because fake_open hands the host's context on to the
// provider.
FakeState* state_of(void* context) {
    return static_cast<FakeState*>(context);
}

bool fake_run(void* context, const char* const* arguments, ByteBuffer* out) {
    std::vector<std::string> line;
    // The array ends at a null pointer. The words are copied, so the log stays valid after the
    // caller's array is gone.
    for (size_t i = 0; arguments[i]; i++)
        line.push_back(arguments[i]);
    state_of(context)->runs.push_back(line);
    EXPECT_NE(out, nullptr); // the wrapper hands over a scratch buffer when the caller has none
    // Written whether the run succeeds or fails. The start table expects messages without
    // "output", so what the start command prints must not reach the caller's text.
    if (out) bytebuf_append_str(*out, "output");
    return state_of(context)->run_result;
}

bool fake_wait(void* context, const char* name, ByteBuffer* out) {
    state_of(context)->calls.push_back(std::string("wait ") + name);
    bytebuf_append_str(*out, state_of(context)->wait_output.c_str());
    return state_of(context)->wait_result;
}

bool fake_read(void* context, const char* path, uint64_t limit, ByteBuffer* out) {
    // The limit comes from the text-reading wrapper: 67108864 is 64 * 1024 * 1024 bytes. The fake
    // checks it but returns the preset bytes for any path.
    EXPECT_EQ(limit, 67108864u);
    const std::string& bytes = state_of(context)->file_bytes;
    return bytebuf_append(*out, bytes.data(), bytes.size());
}

char* fake_join(void* context, const char* folder, const char* name) {
    return container_text_dup((std::string(folder) + "/" + name).c_str());
}

// Says yes to every path, so a false answer for a null path has to come from the wrapper itself.
bool fake_exists(void* context, const char* path) {
    return true;
}

bool fake_open(void* context, const char* provider_id, const char* id, int progress,
               RuntimeProvider* out) {
    FakeState* state = state_of(context);
    // A null id is logged as "-", which lets the log tell an open for a record from one without:
    // "open docker - 0".
    state->calls.push_back(std::string("open ") + provider_id + " " + (id ? id : "-") + " " +
                           std::to_string(progress));
    out->context = context;
    out->cli_label = "docker";
    // Reports success with the other fields untouched, so a test can see what they held before the
    // host filled anything.
    if (state->fill_only_label) return true;
    out->provider_run = fake_run;
    out->provider_wait_started = fake_wait;
    out->provider_read_file = fake_read;
    out->provider_path_join = fake_join;
    out->provider_path_exists = fake_exists;
    return true;
}

// Only logs and leaves the provider as it is. A label that is null after closing was therefore
// cleared by the wrapper.
void fake_close(void* context, RuntimeProvider* provider) {
    state_of(context)->calls.push_back("close");
}

HostLimits fake_limits(void* context, const char* provider_id) {
    return state_of(context)->limits;
}

const char* fake_display_name(void* context, const char* provider_id) {
    if (std::strcmp(provider_id, "docker") == 0) return "Docker";
    if (std::strcmp(provider_id, "wsl.container") == 0) return "WSL containers";
    // Answer for ids outside the two known ones, so the wrappers get a usable text for those too.
    return "The container runtime";
}

bool fake_available(void* context, const char* provider_id, int refresh, ByteBuffer* error) {
    // Choosing a provider must ask without a refresh and without an error buffer; either one fails
    // the test here.
    EXPECT_EQ(refresh, 0);
    EXPECT_EQ(error, nullptr);
    for (const std::string& id : state_of(context)->available)
        if (id == provider_id) return true;
    return false;
}

void fake_runtime_name(void* context, const char* id, char out[80]) {
    // Bounded to 80 characters with the terminator. The prefix has 21 characters and kId has 36,
    // so the 57-character name fits uncut.
    std::snprintf(out, 80, "quernhaven-container-%s", id);
}

void fake_state_set(void* context, const char* id, const char* member, ValueNode* value) {
    state_of(context)->calls.push_back(std::string("state ") + id + " " + member);
    // The slot takes ownership of the value, so the test that passes a new integer doesn't free
    // it.
    value_free(value);
}

void fake_changed(void* context) {
    state_of(context)->calls.push_back("changed");
}

void fake_image_removed(void* context, const char* provider_id) {
    state_of(context)->calls.push_back(std::string("images ") + provider_id);
}

// These arrays are static because the table keeps a pointer to them instead of a copy.
const char* const kLinuxProviders[] = {"docker"};
const char* const kWindowsProviders[] = {"docker", "wsl.container"};

// A table with only the slots the engine cannot do without; the optional ones stay empty.
ContainerHost fake_host(FakeState& state, bool windows) {
    ContainerHost host;
    // Must come before the assignments. It makes each slot not named below null, which is how the
    // tests get their empty slots.
    std::memset(&host, 0, sizeof host);
    host.context = &state;
    host.host_noun = windows ? "computer" : "server";
    host.provider_ids = windows ? kWindowsProviders : kLinuxProviders;
    // Has to match the length of the array chosen above, or a walk over the ids would read past
    // its end or miss one.
    host.provider_count = windows ? 2 : 1;
    host.ctrhost_provider_display_name = fake_display_name;
    host.ctrhost_provider_available = fake_available;
    host.ctrhost_host_limits = fake_limits;
    host.ctrhost_provider_open = fake_open;
    host.ctrhost_provider_close = fake_close;
    host.ctrhost_runtime_name = fake_runtime_name;
    host.ctrhost_state_set = fake_state_set;
    return host;
}

// The runtime name is a heap copy owned by the record, so whoever calls this must pass the record
// to container_record_clear. Zeroing first leaves the remaining fields empty for that cleanup.
ContainerRecord record_with(const char* id, const char* runtime_name) {
    ContainerRecord record;
    std::memset(&record, 0, sizeof record);
    std::snprintf(record.id, sizeof record.id, "%s", id);
    record.runtime_name = container_text_dup(runtime_name);
    return record;
}

const char* const kId = "0123abcd-4567-89ef-0123-456789abcdef";

} // namespace

// The slots sit in the listed order with nothing between them, so a host written against the
// order fills the slot it means.
TEST(ContainerHostTable, SlotsInTheirOrder) {
    // Slot positions are given in pointer sizes, so the check holds for 32-bit and 64-bit builds.
    // With 8-byte pointers, slot 4 must start 32 bytes after slot 0.
    constexpr size_t p = sizeof(void*);
    constexpr size_t first = offsetof(ContainerHost, ctrhost_provider_display_name);
    // The first slot follows the 64-bit count directly; padding here would shift the whole table.
    EXPECT_EQ(first, offsetof(ContainerHost, provider_count) + sizeof(uint64_t));
    struct Slot {
        size_t offset;
        size_t index;
    } slots[] = {
        {offsetof(ContainerHost, ctrhost_provider_open), 4},
        {offsetof(ContainerHost, ctrhost_records_list), 6},
        {offsetof(ContainerHost, ctrhost_runtime_name), 10},
        {offsetof(ContainerHost, ctrhost_state_set), 15},
        {offsetof(ContainerHost, ctrhost_provider_image_removed), 18},
        {offsetof(ContainerHost, ctrhost_containers_changed), 22},
        {offsetof(ContainerHost, ctrhost_run_async), 24},
        {offsetof(ContainerHost, ctrhost_choose_folder), 27},
        {offsetof(ContainerHost, ctrhost_tree_copy), 29},
        {offsetof(ContainerHost, ctrhost_file_size), 39},
        {offsetof(ContainerHost, ctrhost_time_wall_ms), 44},
        {offsetof(ContainerHost, ctrhost_runtime_descriptor), 46},
    };
    for (const Slot& slot : slots)
        EXPECT_EQ(slot.offset, first + slot.index * p) << slot.index;
    // Ties the size to the slot count, so adding a slot without raising the count, or putting a
    // field behind the slots, fails.
    EXPECT_EQ(sizeof(ContainerHost), first + container_host_slot_count * p);

    // Provider slots are numbered from 1, unlike the host slots above, which start at 0. That is
    // why the loop below subtracts one: provider_read_file, number 7, lies six pointers after
    // provider_run.
    constexpr size_t run = offsetof(RuntimeProvider, provider_run);
    Slot provider_slots[] = {
        {offsetof(RuntimeProvider, provider_read_file), 7},
        {offsetof(RuntimeProvider, provider_new_identifier), 12},
        {offsetof(RuntimeProvider, provider_save_runtime_name), 14},
        {offsetof(RuntimeProvider, provider_wait_started), 18},
        {offsetof(RuntimeProvider, provider_log), 20},
    };
    for (const Slot& slot : provider_slots)
        EXPECT_EQ(slot.offset, run + (slot.index - 1) * p) << slot.index;
    EXPECT_EQ(sizeof(RuntimeProvider), run + runtime_provider_slot_count * p);
    EXPECT_LT(offsetof(RuntimeProvider, publish_with_protocol_suffix),
              offsetof(RuntimeProvider, build_label_filter));
}

TEST(ContainerHostTable, EffectiveCpusAndMemory) {
    HostLimits fallback = host_limits_fallback();
    EXPECT_EQ(fallback.known, 0);
    EXPECT_EQ(fallback.default_cpus, 4u);
    EXPECT_EQ(fallback.max_cpus, 0u);
    EXPECT_EQ(fallback.default_memory_mb, 8192u);
    EXPECT_EQ(fallback.max_memory_mb, 0u);
    // In order: known, default and maximum CPUs, default and maximum memory in MB.
    HostLimits known{1, 2, 8, 4096, 16384};
    // A request of 0 takes the default, memory below 128 MB is raised to 128, and known maximums
    // cut what lies above them: 12 CPUs become 8. In the last row the default of 0 MB is first
    // raised to 128 and then cut to 64, so the maximum has to be applied last.
    struct Case {
        HostLimits limits;
        bool slot_empty;
        uint32_t cpus, memory, want_cpus, want_memory;
    } cases[] = {
        {fallback, false, 0, 0, 4, 8192},
        {fallback, false, 0, 64, 4, 128},
        {fallback, false, 2048, 2000000, 2048, 2000000}, // no cap without known limits
        {fallback, true, 0, 0, 4, 8192},                 // an empty slot 2 is the fallback
        {known, false, 0, 0, 2, 4096},
        {known, false, 12, 32768, 8, 16384},
        {known, false, 3, 64, 3, 128},
        {HostLimits{1, 1, 1, 0, 64}, false, 0, 0, 1, 64}, // the cap wins over the minimum
    };
    for (const Case& c : cases) {
        FakeState state;
        state.limits = c.limits;
        ContainerHost host = fake_host(state, false);
        // Emptied after the table is built; the wrapper must notice the null and use the fallback
        // numbers.
        if (c.slot_empty) host.ctrhost_host_limits = nullptr;
        EXPECT_EQ(ctrhost_effective_cpus(host, "docker", c.cpus), c.want_cpus) << c.cpus;
        EXPECT_EQ(ctrhost_effective_memory(host, "docker", c.memory), c.want_memory) << c.memory;
    }
}

TEST(ContainerHostTable, ProviderIsClearedBeforeTheHostFillsIt) {
    FakeState state;
    ContainerHost host = fake_host(state, false);
    RuntimeProvider provider;
    // Fills the provider with non-zero bytes, so a field the wrapper forgets to clear shows up
    // below instead of passing as zero by luck.
    std::memset(&provider, 0xAB, sizeof provider);
    ContainerRecord record = record_with(kId, "");
    ASSERT_TRUE(ctrhost_provider_create(host, "docker", &record, 1, provider));
    EXPECT_STREQ(provider.cli_label, "docker");
    EXPECT_EQ(provider.remove_verb, nullptr);
    EXPECT_EQ(provider.supports_init, 0);
    EXPECT_EQ(provider.publish_with_protocol_suffix, 0);
    EXPECT_EQ(provider.provider_run, nullptr);
    EXPECT_EQ(provider.provider_log, nullptr);
    // Empty provider slots behind the wrappers fail softly instead of crashing.
    const char* arguments[] = {"ps", nullptr};
    // Passes no output buffer either, so the missing slot has to be noticed before anything is
    // run.
    EXPECT_FALSE(provider_run_capture(provider, arguments, nullptr));
    EXPECT_EQ(provider_path_join_checked(provider, "/a", "b"), nullptr);
    EXPECT_EQ(provider_read_text(provider, "/a"), nullptr);
    ctrhost_provider_free(host, provider);
    EXPECT_EQ(provider.cli_label, nullptr);
    // The same provider variable is used again, which works because opening clears it first. With
    // no record the host gets a null id.
    ASSERT_TRUE(ctrhost_provider_create(host, "docker", nullptr, 0, provider));
    ctrhost_provider_free(host, provider);
    // The log proves that opens and closes come in pairs, and that the id and the progress flag
    // arrive unchanged.
    std::vector<std::string> want = {std::string("open docker ") + kId + " 1", "close",
                                     "open docker - 0", "close"};
    EXPECT_EQ(state.calls, want);
    // Without an open slot, creation must return false, leaving nothing to close.
    host.ctrhost_provider_open = nullptr;
    EXPECT_FALSE(ctrhost_provider_create(host, "docker", nullptr, 0, provider));
    container_record_clear(record);
}

TEST(ContainerHostTable, HostWrappersAndEmptySlots) {
    FakeState state;
    ContainerHost host = fake_host(state, false);
    // Room for the name built for a record without one. The first result is copied into a
    // std::string before the buffer is passed again.
    char buffer[container_runtime_name_size];
    ContainerRecord unnamed = record_with(kId, "");
    ContainerRecord named = record_with(kId, "my-runtime");
    EXPECT_EQ(std::string(ctrhost_runtime_name_of(host, unnamed, buffer)),
              std::string("quernhaven-container-") + kId);
    EXPECT_STREQ(ctrhost_runtime_name_of(host, named, buffer), "my-runtime");
    // The optional notices are skipped while empty and reached once set.
    ctrhost_notify_changed(host);
    ctrhost_notify_image_removed(host, "docker");
    EXPECT_TRUE(state.calls.empty());
    host.ctrhost_containers_changed = fake_changed;
    host.ctrhost_provider_image_removed = fake_image_removed;
    ctrhost_notify_changed(host);
    ctrhost_notify_image_removed(host, "docker");
    // The new integer now belongs to the slot, and fake_state_set frees it.
    ctrhost_state_set_member(host, named, "transientState", value_new_int(1));
    std::vector<std::string> want = {"changed", "images docker",
                                     std::string("state ") + kId + " transientState"};
    EXPECT_EQ(state.calls, want);
    container_record_clear(unnamed);
    container_record_clear(named);
}

TEST(ContainerHostTable, ProviderWrappers) {
    FakeState state;
    // Fills the run, wait, read, join and exists slots, which this test calls through their
    // wrappers.
    state.fill_only_label = false;
    ContainerHost host = fake_host(state, false);
    RuntimeProvider provider;
    ASSERT_TRUE(ctrhost_provider_create(host, "docker", nullptr, 0, provider));
    // A null option is left out entirely. Passing it on would end the argument array after "stop"
    // and lose the container name.
    EXPECT_TRUE(provider_run_verb(provider, "stop", nullptr, "box"));
    EXPECT_TRUE(provider_run_verb(provider, "rm", "-f", "box"));
    std::vector<std::vector<std::string>> runs = {{"stop", "box"}, {"rm", "-f", "box"}};
    EXPECT_EQ(state.runs, runs);
    // The null folder has to be refused before the slot is reached, since fake_join would build a
    // std::string from it.
    EXPECT_EQ(provider_path_join_checked(provider, nullptr, "b"), nullptr);
    char* joined = provider_path_join_checked(provider, "/a", "b");
    EXPECT_STREQ(joined, "/a/b");
    std::free(joined);
    EXPECT_FALSE(provider_path_exists_checked(provider, nullptr));
    EXPECT_TRUE(provider_path_exists_checked(provider, "/a"));

    state.file_bytes = "FROM debian\n";
    char* text = provider_read_text(provider, "/Dockerfile");
    EXPECT_STREQ(text, "FROM debian\n");
    std::free(text);
    // The explicit length keeps the zero byte and the "b" behind it. As a C string this file would
    // silently shrink to "a", so the reader must return null instead.
    state.file_bytes = std::string("a\0b", 3);
    EXPECT_EQ(provider_read_text(provider, "/Dockerfile"), nullptr);

    ByteBuffer output;
    // The runtime may print a warning before its JSON and more text after it. The parser has to
    // find the object between them, and return null when there is none, as with the plain error
    // below.
    bytebuf_append_str(output, "warning\n{\"Config\":{\"User\":\"u\"}} trailing");
    ValuePtr answer(runtime_output_json_object(output));
    ASSERT_NE(answer, nullptr);
    EXPECT_NE(value_object_get(answer.get(), "Config"), nullptr);
    ByteBuffer no_object;
    bytebuf_append_str(no_object, "Error: no such image");
    EXPECT_EQ(runtime_output_json_object(no_object), nullptr);
    ctrhost_provider_free(host, provider);
}

TEST(ContainerHostTable, StartWaitsAndExplainsFailures) {
    struct Case {
        // run and wait are the preset answers of the two steps, while has_wait says whether the
        // wait slot exists at all.
        bool run, wait, has_wait;
        const char* wait_output;
        bool started;
        const char* message;
    } cases[] = {
        {true, true, true, "", true, ""},
        {true, true, false, "", true, ""}, // no wait slot: "start" alone completes the start
        {false, true, true, "", false, "Could not start."},
        {true, false, true, "", false, "Could not start."},
        {true, false, true, "no answer", false, "Could not start.\nno answer"},
    };
    for (const Case& c : cases) {
        FakeState state;
        state.fill_only_label = false;
        state.run_result = c.run;
        state.wait_result = c.wait;
        state.wait_output = c.wait_output;
        ContainerHost host = fake_host(state, false);
        RuntimeProvider provider;
        ASSERT_TRUE(ctrhost_provider_create(host, "docker", nullptr, 0, provider));
        // The slot is removed after opening, because fake_open fills it.
        if (!c.has_wait) provider.provider_wait_started = nullptr;
        ByteBuffer out;
        EXPECT_EQ(provider_start_container(provider, "box", "Could not start.", out), c.started);
        // Success leaves the text empty. On failure the caller's message comes first and the wait
        // output follows on a new line; when there is no output, no stray line feed may be left
        // behind.
        EXPECT_STREQ(out.c_str(), c.message);
        // Stops the test if nothing was run, as the next line reads the first entry.
        ASSERT_FALSE(state.runs.empty());
        EXPECT_EQ(state.runs[0], (std::vector<std::string>{"start", "box"}));
        bool waited =
            std::find(state.calls.begin(), state.calls.end(), "wait box") != state.calls.end();
        // Waiting makes sense only after a successful start command, so a failed run must not
        // reach the wait slot even though it is filled.
        EXPECT_EQ(waited, c.run && c.has_wait);
        ctrhost_provider_free(host, provider);
    }
}

TEST(ContainerHostTable, ChosenAndRequiredProviders) {
    // Ids are compared exactly, so "Docker" is refused. A requested id needs to be in the host's
    // list but not currently usable: "wsl.container" is accepted with nothing available. Without a
    // request, the chosen form takes a usable provider and falls back to docker when there is
    // none, while the required form refuses both null and "".
    struct Case {
        bool windows;
        bool required;
        const char* requested;
        std::vector<std::string> available;
        const char* want; // null: refused
        const char* message;
    } cases[] = {
        {false, false, "docker", {}, "docker", ""},
        {false, false, "wsl.container", {}, nullptr, "Only Docker is available on this server."},
        {false, false, "Docker", {}, nullptr, "Only Docker is available on this server."},
        {false, false, nullptr, {}, "docker", ""},
        {true,
         false,
         "podman",
         {},
         nullptr,
         "This container runtime is not available on this computer."},
        {true, false, nullptr, {"wsl.container"}, "wsl.container", ""},
        {true, false, nullptr, {}, "docker", ""},
        {true, false, "wsl.container", {}, "wsl.container", ""},
        {false, true, nullptr, {"docker"}, nullptr, "Only Docker is available on this server."},
        {true,
         true,
         "",
         {"docker"},
         nullptr,
         "This container runtime is not available on this computer."},
        {true, true, "wsl.container", {}, "wsl.container", ""},
    };
    for (const Case& c : cases) {
        FakeState state;
        state.available = c.available;
        // The flag switches the provider list and the noun together, which is why the refusals
        // speak of a server or a computer.
        ContainerHost host = fake_host(state, c.windows);
        ByteBuffer error;
        const char* got = c.required ? ctrhost_provider_required(host, c.requested, &error)
                                     : ctrhost_provider_chosen(host, c.requested, &error);
        SCOPED_TRACE(c.requested ? c.requested : "(none)");
        if (c.want) {
            EXPECT_STREQ(got, c.want);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        // Checked on success too, where the error must have stayed empty.
        EXPECT_STREQ(error.c_str(), c.message);
    }
}

TEST(ContainerErrorText, FirstMessageWinsAndIsCapped) {
    ByteBuffer error;
    bytebuf_set_error(&error, "first %d", 1);
    // The second error is dropped, so the text keeps the earliest cause. Adding detail takes the
    // separate append call, which puts it on its own line.
    bytebuf_set_error(&error, "second");
    EXPECT_STREQ(error.c_str(), "first 1");
    bytebuf_append_error_line(&error, "detail");
    EXPECT_STREQ(error.c_str(), "first 1\ndetail");
    // A caller that wants no error text may pass null.
    bytebuf_set_error(nullptr, "ignored");

    ByteBuffer long_error;
    std::string accents;
    for (int i = 0; i < 1500; i++)
        accents += "\xc3\xa9"; // 3000 bytes of two-byte characters
    // The leading "x" moves the two-byte characters to odd offsets, so a cut at an even offset
    // would split one. The length may fall up to three bytes short of the limit to avoid that, and
    // the text must still be valid UTF-8.
    bytebuf_set_error(&long_error, "x%s", accents.c_str());
    EXPECT_LT(long_error.length, container_error_limit);
    EXPECT_GE(long_error.length, container_error_limit - 3);
    EXPECT_TRUE(str_utf8_valid(long_error.data, long_error.length));
    // Appending to a text that is already full must respect the same limit.
    bytebuf_append_error_line(&long_error, "more");
    EXPECT_LT(long_error.length, container_error_limit);
}

// CPUs and memory are read on the whole integer: a value past 32 bits is not its low bits.
TEST(ContainerResources, RequestsAreCheckedAgainstTheHost) {
    // This is 4294975488, whose low 32 bits are 8192. Cut to 32 bits it would pass as an ordinary
    // memory request, so the check has to happen before narrowing.
    const int64_t past = (int64_t{1} << 32) + 8192;
    const char* unknown_cpus = "Choose between 1 and 1024 CPUs.";
    const char* unknown_memory = "Choose between 128 MB and 1073741824 MB of memory.";
    // Each row sets one key, and the other takes its default: 1024 CPUs come with 8192 MB. Unlike
    // the effective-value wrappers, which lower 12 CPUs to 8, reading a request refuses it and
    // names the host's maximum.
    struct Case {
        bool known;
        const char* key;
        int64_t value; // -1: left out
        bool ok;
        uint32_t cpus, memory;
        const char* message;
    } cases[] = {
        {false, "cpus", -1, true, 4, 8192, ""},
        {false, "cpus", 1024, true, 1024, 8192, ""},
        {false, "cpus", 1025, false, 0, 0, unknown_cpus},
        {false, "cpus", 0, false, 0, 0, unknown_cpus},
        {false, "cpus", (int64_t{1} << 32) + 4, false, 0, 0, unknown_cpus},
        {false, "memoryInMB", past, false, 0, 0, unknown_memory},
        {false, "memoryInMB", 8192, true, 4, 8192, ""},
        {false, "memoryInMB", 127, false, 0, 0, unknown_memory},
        {true, "cpus", 12, false, 0, 0,
         "Choose between 1 and 8 CPUs. Docker on this server has 8."},
        {true, "memoryInMB", 32768, false, 0, 0,
         "Choose between 128 MB and 16384 MB of memory. Docker on this server has 16384 MB."},
        {true, "memoryInMB", -1, true, 2, 4096, ""},
    };
    for (const Case& c : cases) {
        FakeState state;
        if (c.known) state.limits = HostLimits{1, 2, 8, 4096, 16384};
        ContainerHost host = fake_host(state, false);
        ValuePtr arguments(value_new_object());
        // A value of -1 leaves the key out of the object, so the row tests a missing argument, not
        // a negative one.
        if (c.value >= 0) {
            ASSERT_TRUE(value_object_set_int(arguments.get(), c.key, c.value));
        }
        uint32_t cpus = 0, memory = 0;
        ByteBuffer error;
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        EXPECT_EQ(container_resources_read(host, "docker", arguments.get(), cpus, memory, &error),
                  c.ok);
        EXPECT_STREQ(error.c_str(), c.message);
        // The amounts are compared on success only; the zeros in refused rows are placeholders.
        if (c.ok) {
            EXPECT_EQ(cpus, c.cpus);
            EXPECT_EQ(memory, c.memory);
        }
    }
    // This reader has no error text and answers 0 for whatever it can't take: the string "4" isn't
    // converted, and a number past 32 bits isn't cut down.
    ValuePtr arguments(value_new_object());
    ASSERT_TRUE(
        value_object_set(arguments.get(), "cpus", value_new_data(ValueKind::String, "4", 1)));
    EXPECT_EQ(container_argument_u32(arguments.get(), "cpus"), 0u);
    ASSERT_TRUE(value_object_set_int(arguments.get(), "cpus", past));
    EXPECT_EQ(container_argument_u32(arguments.get(), "cpus"), 0u);
    // The largest 32-bit value must still come through whole, so the bound includes 4294967295.
    ASSERT_TRUE(value_object_set_int(arguments.get(), "cpus", 4294967295ll));
    EXPECT_EQ(container_argument_u32(arguments.get(), "cpus"), 4294967295u);
}
