// The Windows container engine, under Wine or on Windows. Prints "name value" lines.
//  - snapshot rebuild with 64 managed containers whose records and state documents sit in a
//    registry file of about 1 MiB, through the host's own registry request function (each
//    state document read is one registry load), and one state document read alone;
//  - with QH_STANDIN_RELAY and QH_DOCKER_IMAGE set (docker.exe the relaying stand-in under
//    QH_BENCH_PROGRAM_FILES, which becomes ProgramW6432 as in the container tests; Wine sets
//    that variable itself at start), a small create through the engine to a
//    running container, against `docker build` plus `docker run` of the same Dockerfile.
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/containers/winctr_engine_win32.h"
#include "windows/containers/winctr_records_win32.h"
#include "windows/containers/winctr_snapshot_win32.h"
#include "windows/host/registry_request.h"
#include "windows/host/win_memory.h"

#include "common/api_messages.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The callback below reads this global instead of its context argument, so main sets it before it
// creates the context.
std::string registry_path;

// Passes a registry request on to the host's function, where 1 means success. The answer is copied
// into malloc memory because the original must go back through QuernHavenRegistryFree. At least
// one byte is allocated, since malloc(0) may return null.
bool registry_call(void*, const uint8_t* request, uint64_t length, uint8_t** answer,
                   uint64_t* answer_length) {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    if (QuernHavenRegistryRequest(registry_path.c_str(), request, size_t(length), &bytes, &size) !=
        1)
        return false;
    *answer = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    std::memcpy(*answer, bytes, size);
    *answer_length = size;
    QuernHavenRegistryFree(bytes);
    return true;
}

double since_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The same number gives the same id, so the read benches can recompute the ids instead of keeping
// a list. For i = 10 it is 0000be0a-0000-4000-8000-00000000000a.
std::string uuid_of(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", 0xbe00 + i, i);
    return text;
}

bool fill_registry(ContainerHostContext* context) {
    // 1048576 bytes under an id that uuid_of never yields, so the file is large for every load but
    // the filler belongs to none of the 64 containers.
    std::string filler(1 << 20, 'f');
    if (!winrec_document_write("00000000-0000-4000-8000-000000000000", "filler",
                               reinterpret_cast<const uint8_t*>(filler.data()), filler.size()))
        return false;
    for (int i = 0; i < 64; i++) {
        RegistryRecordEntry entry;
        entry.id = uuid_of(i);
        entry.display_name = "Bench " + std::to_string(i);
        entry.provider = "docker";
        entry.runtime_name = "quernhaven-container-" + entry.id;
        entry.flags = 13;
        entry.cpus = 2;
        entry.memory_mb = 2048;
        entry.created_at = 1700000000000;
        if (!winrec_save(entry, record_field_all)) return false;
        // Every container has a state document, as built ones do.
        context->host.ctrhost_state_set(context, entry.id.c_str(), "lastError",
                                        value_new_data(ValueKind::String, "", 0));
        // The lock is held until the fields are set, so that no other holder sees a half-filled
        // workspace.
        EnterCriticalSection(&context->workspace_lock);
        WorkspaceRecord* w = ctrhost_workspace_add(context, 2, entry.id.c_str());
        // The record owns its name, so the old one is freed before the copy takes its place.
        std::free(w->name);
        w->name = win_xstrdup(entry.display_name.c_str());
        w->present = 1;
        // Odd numbers run and even ones do not, which gives 32 of each.
        w->running = i % 2;
        w->managed = 1;
        LeaveCriticalSection(&context->workspace_lock);
    }
    return true;
}

// Times 20 rebuilds on the calling thread. After the sort, index 10 is the upper middle value and
// the last entry is the maximum.
void snapshot_bench(ContainerHostContext* context) {
    std::vector<double> times;
    for (int i = 0; i < 20; i++) {
        auto start = std::chrono::steady_clock::now();
        ctrhost_snapshot_rebuild(context);
        times.push_back(since_ms(start));
    }
    std::sort(times.begin(), times.end());
    std::printf("snapshot_rebuild_64_containers_1mib_registry_median_ms %.2f\n",
                times[times.size() / 2]);
    std::printf("snapshot_rebuild_64_containers_1mib_registry_max_ms %.2f\n", times.back());
}

// The registry part alone: one state document read through the request function.
void state_read_bench(ContainerHostContext* context) {
    std::vector<double> times;
    // Ten passes over the 64 documents.
    for (int i = 0; i < 640; i++) {
        std::string id = uuid_of(i % 64);
        auto start = std::chrono::steady_clock::now();
        ValuePtr state(context->host.ctrhost_state_load(context, id.c_str()));
        // Milliseconds times 1000 gives microseconds. The time is taken before the loaded value is
        // freed at the end of the turn.
        times.push_back(since_ms(start) * 1000);
        if (!state) {
            std::fputs("a state document could not be read\n", stderr);
            return;
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("state_document_read_1mib_registry_median_us %.1f\n", times[times.size() / 2]);
    // With 640 samples the index is 633 in whole numbers, so six values lie above it.
    std::printf("state_document_read_1mib_registry_p99_us %.1f\n", times[times.size() * 99 / 100]);
}

// The parts of one rebuild outside the state documents, for the 64 containers: the record
// list of each, and the folder lookup of each.
void rebuild_parts_bench() {
    // Both figures here are totals for 64 calls, not times per container, and include building the
    // id strings and freeing the results.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 64; i++) {
        std::vector<RegistryRecordEntry> records;
        winrec_list(uuid_of(i).c_str(), records);
    }
    std::printf("record_lists_64_containers_ms %.2f\n", since_ms(start));
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < 64; i++)
        std::free(winrec_container_folder(uuid_of(i).c_str()));
    std::printf("container_folder_lookups_64_containers_ms %.2f\n", since_ms(start));
}

// Takes the words by value because it adds the null that ends the argument list. The output is
// collected only to be dropped; the caller learns just whether the run succeeded.
bool docker(ContainerHostContext* context, std::vector<const char*> words) {
    words.push_back(nullptr);
    ByteBuffer out;
    bool ok = process_run(context, words.data(), &out, PROGRAM_DOCKER, nullptr, nullptr);
    bytebuf_free(out);
    return ok;
}

void create_bench(ContainerHostContext* context, const char* base) {
    // The long sleep keeps the container running; with a command that ends at once, it would stop
    // before it could be seen as running.
    std::string dockerfile = std::string("FROM ") + base + "\nCMD [\"sleep\", \"600\"]\n";
    fs::path folder = fs::temp_directory_path() / "qh-create-bench";
    fs::create_directories(folder);
    FILE* f = std::fopen((folder / "Dockerfile").string().c_str(), "wb");
    if (!f) return;
    std::fputs(dockerfile.c_str(), f);
    std::fclose(f);
    // The process id keeps the names of separate runs apart.
    std::string tag = "qh-create-bench-" + std::to_string(GetCurrentProcessId());
    std::string context_folder = folder.string();
    auto start = std::chrono::steady_clock::now();
    bool plain = docker(context, {"build", "--tag", tag.c_str(), context_folder.c_str()}) &&
                 docker(context, {"run", "--detach", "--name", tag.c_str(), tag.c_str()});
    // Read before the clean-up, so removing the container and image is not counted. The container
    // goes first because it uses the image.
    double plain_ms = since_ms(start);
    docker(context, {"rm", "-f", tag.c_str()});
    docker(context, {"image", "rm", "-f", tag.c_str()});

    ValuePtr arguments(value_new_object());
    value_object_set(arguments.get(), "name", value_new_data(ValueKind::String, "Bench", 5));
    value_object_set(arguments.get(), "dockerfile",
                     value_new_data(ValueKind::String, dockerfile.data(), dockerfile.size()));
    value_object_set(arguments.get(), "runtimeProviderID",
                     value_new_data(ValueKind::String, "docker", 6));
    ByteBuffer encoded, message, reply;
    // The arguments are encoded on their own and travel as a byte string inside the request. The
    // string is built with an explicit length because the encoding may contain zero bytes.
    qrwv_encode(arguments.get(), encoded);
    api_container_request_encode(
        message,
        {5, 0, "", std::string(reinterpret_cast<const char*>(encoded.data), encoded.length)});
    // The new container's id is not taken from the reply: it is found as the record that is in the
    // second list but not in this one.
    std::vector<RegistryRecordEntry> before;
    winrec_list(nullptr, before);
    start = std::chrono::steady_clock::now();
    // The clock starts before the request is run. A good reply holds at least 6 bytes, because its
    // u32 status sits at offset 2, and that status must be 0.
    bool asked = ctrhost_operation_run(context, message.data, message.length, reply) &&
                 reply.length >= 6 && bytebuf_load_u32(reply.data + 2) == 0;
    std::vector<RegistryRecordEntry> after;
    winrec_list(nullptr, after);
    std::string id;
    for (const auto& r : after) {
        bool old = false;
        for (const auto& b : before)
            old = old || b.id == r.id;
        if (!old) id = r.id;
    }
    bool built = false;
    // An accepted request does not mean a finished build, so the state document is polled every 20
    // ms for up to 600000 ms, ten minutes. A document that cannot be read just means another turn.
    while (asked && !id.empty() && since_ms(start) < 600000) {
        ValuePtr state(context->host.ctrhost_state_load(context, id.c_str()));
        // The work is over once transientState is gone. It succeeded if lastError is then absent
        // or empty, and only then is the engine time printed.
        if (state && !value_object_get(state.get(), "transientState")) {
            ValueText error(value_object_get_string(state.get(), "lastError"));
            built = !error || !*error.get();
            break;
        }
        Sleep(20);
    }
    double engine_ms = since_ms(start);
    if (plain) std::printf("docker_build_and_run_ms %.0f\n", plain_ms);
    if (built) std::printf("engine_create_to_running_ms %.0f\n", engine_ms);
    // Also sent when the build failed or timed out, since the record exists by then.
    if (!id.empty()) {
        api_container_request_encode(message, {12, 0, id, ""});
        ctrhost_operation_run(context, message.data, message.length, reply);
    }
    bytebuf_free(encoded);
    bytebuf_free(message);
    bytebuf_free(reply);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

} // namespace

int main() {
    fs::path folder = fs::temp_directory_path() / "qh-engine-bench";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    registry_path = (folder / "registry.qrwa").generic_string();
    // Manual reset, so once set it stays set for every waiter.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ContainerHostContext* context = ctrhost_create(stop, registry_call, nullptr);
    if (!context) return 1;
    // Accepts endpoint updates without writing anything, so the bench leaves no endpoint files.
    context->endpoints_writer = [](const char*, const char*) { return true; };
    // Must come before the benches, which read the records, documents and workspaces made here.
    if (!fill_registry(context)) {
        std::fputs("could not fill the registry\n", stderr);
        return 1;
    }
    state_read_bench(context);
    rebuild_parts_bench();
    snapshot_bench(context);
    const char* base = std::getenv("QH_DOCKER_IMAGE");
    const char* program_files = std::getenv("QH_BENCH_PROGRAM_FILES");
    // Has to be set before create_bench starts docker; without the bench variable the existing
    // value stays.
    if (program_files) SetEnvironmentVariableA("ProgramW6432", program_files);
    if (std::getenv("QH_STANDIN_RELAY") && base) create_bench(context, base);
    // Signalled before the context is destroyed, and the handle is closed only afterwards, because
    // the context was created with it.
    SetEvent(stop);
    ctrhost_destroy(context);
    CloseHandle(stop);
    fs::remove_all(folder, ignored);
    return 0;
}
