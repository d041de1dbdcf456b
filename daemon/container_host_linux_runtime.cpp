/*
 * Starts background jobs on detached threads and learns a container's state by running the
 * runtime's command line client and reading its text output. Both queries take the same path:
 * build the arguments, run the command, tell a failed run from a nonzero exit, then parse the
 * first line of standard output. After a nonzero exit, the wording of the output separates a
 * container that does not exist from a runtime that could not answer. The jobs share one atomic
 * counter, which container_jobs_running reads from outside.
 */
#include "common/str_util.h"
#include "common/thread_util.h"
#include "containers/container_error.h"
#include "daemon/container_host_linux.h"
#include "daemon/docker_provider.h"
#include "daemon/runtime_commands.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <pthread.h>
#include <string>

namespace {

std::atomic<uint64_t> jobs_running{0};

// Lowers a copy of at most limit bytes, because says_missing matches lower-case text. The cast to
// unsigned char is needed since tolower is undefined for negative char values.
std::string lower_cut(const ByteBuffer& buffer, size_t limit) {
    std::string text(buffer.c_str(), buffer.length < limit ? buffer.length : limit);
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool says_missing(const std::string& text) {
    return text.find("no such") != std::string::npos || text.find("not found") != std::string::npos;
}

// Standard output is used just when standard error has no bytes. Standard error made of white
// space still wins, trims to nothing and yields the fixed sentence.
void unavailable_reason(const CommandResult& result, ByteBuffer* error) {
    std::string text = result.err.length ? result.err.c_str() : result.out.c_str();
    size_t begin = 0, end = text.size();
    while (begin < end && str_is_space(static_cast<unsigned char>(text[begin])))
        begin++;
    while (end > begin && str_is_space(static_cast<unsigned char>(text[end - 1])))
        end--;
    if (end > begin)
        bytebuf_set_error(error, "%s", text.substr(begin, end - begin).c_str());
    else
        bytebuf_set_error(error, "The container runtime did not report the container's state.");
}

struct Job {
    CtrAsyncFunction function;
    void* argument;
};

void* job_main(void* raw) {
    Job* job = static_cast<Job*>(raw);
    job->function(job->argument);
    delete job;
    // The count drops last, so a job is still counted while its function runs.
    jobs_running.fetch_sub(1);
    return nullptr;
}

} // namespace

uint64_t container_jobs_running() {
    return jobs_running.load();
}

// On true the new thread owns the Job and deletes it. On false the function has not run and
// argument is untouched.
bool linux_run_async(void*, CtrAsyncFunction function, void* argument) {
    Job* job = new (std::nothrow) Job{function, argument};
    if (!job) return false;
    // Counted before the thread exists, because a short job could otherwise finish first and wrap
    // the unsigned count below zero.
    jobs_running.fetch_add(1);
    pthread_attr_t attributes;
    bool sized = pthread_attr_init(&attributes) == 0;
    if (sized && (pthread_attr_setstacksize(&attributes, THREAD_BIG_STACK_SIZE) != 0 ||
                  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) != 0)) {
        pthread_attr_destroy(&attributes);
        sized = false;
    }
    pthread_t thread;
    int rc = pthread_create(&thread, sized ? &attributes : nullptr, job_main, job);
    if (sized) pthread_attr_destroy(&attributes);
    // Without usable attributes the thread starts joinable with the default stack size, so it is
    // detached here; otherwise its resources would stay held after it ends.
    if (rc == 0 && !sized) pthread_detach(thread);
    if (rc == 0) return true;
    jobs_running.fetch_sub(1);
    delete job;
    return false;
}

const char* runtime_state_query(const ContainerRecord& record, bool* restarting,
                                ByteBuffer* error) {
    if (restarting) *restarting = false;
    char fallback[container_runtime_name_size];
    std::snprintf(fallback, sizeof fallback, "quernhaven-container-%s", record.id);
    const char* name = record.runtime_name && *record.runtime_name ? record.runtime_name : fallback;
    CommandArgs args;
    CommandResult result;
    ByteBuffer run_error;
    if (!runtime_args_runtime_state(name, args) ||
        !runtime_run(docker_provider_descriptor(), command_args_view(args).data(), result,
                     &run_error)) {
        if (bytebuf_has_error(&run_error))
            bytebuf_set_error(error, "%s", run_error.c_str());
        else
            unavailable_reason(result, error);
        return "unavailable";
    }
    if (result.exit_status != 0) {
        // Being absent is an answer rather than a failure, so error is left as it was.
        if (says_missing(lower_cut(result.err, 1023)) || says_missing(lower_cut(result.out, 1023)))
            return "absent";
        unavailable_reason(result, error);
        return "unavailable";
    }
    std::string line(result.out.c_str(), std::strcspn(result.out.c_str(), "\r\n"));
    if (line == "running") return "running";
    if (line == "restarting" && restarting) *restarting = true;
    // Any first line other than "running" ends here, including an empty one. "restarting" also
    // returns "stopped", and the flag alone tells the two apart.
    return "stopped";
}

void registered_runtime_resolve(RegisteredRuntime& entry, const char* inspect_name) {
    const ProviderDescriptor* descriptor = docker_provider_find(entry.provider.c_str());
    if (!descriptor) {
        entry.error = "This provider cannot resolve the registered runtime.";
        return;
    }
    CommandArgs args;
    CommandResult result;
    CommandRunOptions options;
    options.time_limit_ms = registered_runtime_limit_ms;
    if (!runtime_args_registered_runtime(inspect_name, args) ||
        !runtime_cli_exec(*descriptor, command_args_view(args).data(), options, result) ||
        result.timed_out) {
        entry.error = "Container inspection failed.";
        return;
    }
    if (result.exit_status != 0) {
        std::string text = result.err.c_str();
        while (!text.empty() && str_is_space(static_cast<unsigned char>(text.back())))
            text.pop_back();
        if (text.size() > 511) text.resize(511);
        std::string folded = text;
        for (char& c : folded)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // An absent container gets both a state and the error text below; other failures leave the
        // state as it came in.
        if (says_missing(folded)) entry.state = "absent";
        entry.error = text.empty() ? "Container inspection failed." : text;
        return;
    }
    std::string line(result.out.c_str(), std::strcspn(result.out.c_str(), "\r\n"));
    size_t first = line.find('\t');
    // A missing first tab is passed on as npos, because npos + 1 wraps to 0 and would search from
    // the start again.
    size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (first == 0 || first == std::string::npos || second == std::string::npos ||
        line.find('\t', second + 1) != std::string::npos) {
        entry.error = "Docker returned invalid container identity/state.";
        return;
    }
    // For "ab12\trunning\timg" the tabs are at 4 and 12, giving "ab12", then 7 characters from 5,
    // then the rest from 13. Exactly two tabs and a nonempty identity are required, while state
    // and image may be empty.
    entry.identity = line.substr(0, first);
    entry.state = line.substr(first + 1, second - first - 1);
    entry.image = line.substr(second + 1);
}
