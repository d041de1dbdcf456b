// How long "stop" and "uninstall" of a command app keep the host lock, under Wine or on
// Windows: a prober thread takes and lets go of the host lock every millisecond, as other
// API-pipe requests would, and records how long it waited; the runner ends at once. Tasks run
// on the test task engine, whose runner task starts a copy of this program as the runner.
// Prints "name value" lines (milliseconds and microseconds).
#include "windows/host/command_apps_win32.h"
#include "windows/host/host_main_win32.h"
#include "windows/host/host_settings.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/test_task_engine_win32.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

// A const at namespace scope is private to its file unless declared extern first, so these
// definitions stay below the include of host_settings.h and outside the unnamed namespace.
const char* const host_setting_version = "1.0.0";
const char* const host_setting_update_host = "localhost";
const char* const host_setting_trusted_signer = "Quern Test Signer";
const char* const host_setting_app_archive = "windows-arm64.tar.gz";
const char* const host_setting_download_url = "";
const char* const host_setting_docker_setup_url = "";
const char* const host_setting_wsl_setup_url = "";

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Builds the form body of a create request and runs it under the host lock. The command decodes to
// "exit /b 0", so the runner ends at once with success. The reply counts as good when it has at
// least 28 bytes and bit 0 of its first u32 is set.
bool create(HostState& s, const std::string& id) {
    std::string body = "name=" + id + "&identifier=" + id +
                       "&command=exit%20%2Fb%200&frontendTransport=port&port=18099";
    HttpRequest request{};
    // A heap copy and not a literal, because the whole request goes to http_request_free below.
    request.query = _strdup("");
    bytebuf_append(request.body, body.data(), body.size());
    ByteBuffer reply;
    host_lock(s);
    command_app_create(reply, s, request);
    host_unlock(s);
    bool ok = reply.length >= 28 && (bytebuf_load_u32(reply.data) & 1);
    bytebuf_free(reply);
    http_request_free(request);
    return ok;
}

// Polls up to 400 times with 25 ms between, so about 10 s before it gives up. A failed query
// counts as not idle yet and is tried again.
bool task_idle(const char* task) {
    for (int i = 0; i < 400; i++) {
        int state = 0;
        if (SUCCEEDED(task_scheduler_op(task, "query", nullptr, &state)) &&
            state != TASK_STATE_VALUE_RUNNING)
            return true;
        Sleep(25);
    }
    return false;
}

struct Sample {
    double total_ms;
    double wait_max_us;
};

// One operation with the prober running beside it.
bool measure(HostState& s, const std::string& app_id, const char* op, Sample& out) {
    // Only this flag is shared while both threads run. wait_max is a plain double that the prober
    // alone writes, and it is read only after the join.
    std::atomic<bool> done{false};
    double wait_max = 0;
    std::thread prober([&] {
        while (!done) {
            auto start = Clock::now();
            host_lock(s);
            // Taken before the unlock, so that it holds just the time spent getting the lock.
            double waited = micros_since(start);
            host_unlock(s);
            wait_max = std::max(wait_max, waited);
            Sleep(1);
        }
    });
    char message[1024] = "";
    // The clock starts before the lock is taken, so the total includes any wait for the prober.
    auto start = Clock::now();
    host_lock(s);
    // The lookup and the start of the operation share one hold of the lock, so the list cannot
    // change between them.
    CommandApp* app = command_app_list_find(s.command_apps, app_id.c_str());
    bool ok = command_app_operation(s, app, op, message, sizeof message);
    host_unlock(s);
    out.total_ms = micros_since(start) / 1000;
    done = true;
    prober.join();
    out.wait_max_us = wait_max;
    if (!ok) std::fprintf(stderr, "%s: %s\n", op, message);
    return ok;
}

// Prints medians over the runs; the second is the median of each run's longest wait. For an even
// count it takes the upper middle value: with 10 samples, index 5, the sixth smallest.
void print(const char* name, std::vector<Sample>& samples) {
    if (samples.empty()) return;
    auto median = [&](auto field) {
        std::vector<double> values;
        for (const Sample& sample : samples)
            values.push_back(field(sample));
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf("command_app_%s_total_median_ms %.1f\n", name,
                median([](const Sample& x) { return x.total_ms; }));
    std::printf("command_app_%s_lock_wait_max_median_us %.1f\n", name,
                median([](const Sample& x) { return x.wait_max_us; }));
}

} // namespace

int main() {
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    // Must come before the set-up: the runner is a copy of this program, and going further it
    // would delete the folder the measuring process is using. The program name is dropped, so
    // host_main gets "--run-command" as its first argument if it was args[1].
    for (int i = 1; args && i < count; i++)
        if (std::wcscmp(args[i], L"--run-command") == 0) return host_main(count - 1, args + 1);
    fs::path folder = fs::temp_directory_path() / "qh-command-app-bench";
    std::error_code ignored;
    // Clears what an earlier run left, since the early returns below skip the removal at the end.
    fs::remove_all(folder, ignored);
    fs::create_directories(folder / "tasks");
    // Set before the first task is created; child processes inherit the variable, so runners see
    // the same folder.
    SetEnvironmentVariableW(L"QH_TEST_TASKS", (folder / "tasks").wstring().c_str());
    task_session_ops = &test_task_engine_ops;
    HostState s;
    host_state_init(s);
    // The path strings are temporaries that end with the statement, so the state needs copies of
    // its own.
    s.state_folder = _strdup((folder / "state").generic_string().c_str());
    s.registry_path = _strdup((folder / "state" / "registry.qrwa").generic_string().c_str());
    s.program_folder = _strdup(folder.generic_string().c_str());
    fs::create_directories(folder / "state");
    std::vector<Sample> stops, uninstalls;
    for (int i = 0; i < 10; i++) {
        std::string id = "bench" + std::to_string(i);
        std::string app_id = "org.quernhaven.command." + id;
        if (!create(s, id)) return 1;
        CommandApp* app = command_app_list_find(s.command_apps, app_id.c_str());
        // Waits for the runner to end first, so that "stop" is timed on an app whose command is
        // already over.
        if (!app || !task_idle(app->task_path)) return 1;
        Sample stop{}, uninstall{};
        // The order matters: uninstall is timed on the app that was just stopped, and is skipped
        // if the stop failed.
        if (!measure(s, app_id, "stop", stop) || !measure(s, app_id, "uninstall", uninstall))
            return 1;
        stops.push_back(stop);
        uninstalls.push_back(uninstall);
    }
    print("stop", stops);
    print("uninstall", uninstalls);
    command_apps_free(s);
    host_state_free(s);
    fs::remove_all(folder, ignored);
    return 0;
}
