// The Docker runtime's costs: SHA-256 throughput (the support-context digest), the runner's
// overhead over a plain fork and exec of `docker version`, and the time and peak memory of
// copying a 2 GiB file with the host's tree copy. Prints "name value" lines.
//
// Usage: docker_runtime_bench [folder for the 2 GiB file, default /tmp]. The `docker version`
// lines need a reachable engine (QUERN_HAVEN_DOCKER_HOST or the user's own); without a client
// they are left out.
#include "common/clock.h"
#include "common/hash.h"
#include "daemon/container_host_linux.h"
#include "daemon/docker_provider.h"
#include "daemon/runtime_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

void sha256_throughput() {
    std::vector<uint8_t> bytes(64u << 20, 0x5a);
    uint8_t digest[32];
    uint64_t start = time_monotonic_ms_unchecked();
    const int rounds = 8;
    for (int i = 0; i < rounds; i++)
        sha256_digest(bytes.data(), bytes.size(), digest);
    double seconds = (time_monotonic_ms_unchecked() - start) / 1000.0;
    std::printf("sha256_bytes_per_second %.0f\n", rounds * bytes.size() / seconds);
}

// Runs the client directly: fork, exec, wait, output dropped.
bool run_direct(const char* program) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(program, program, "version", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
}

void runner_overhead() {
    char program[command_path_size];
    if (!runtime_client_find("docker", program)) return;
    setenv("DOCKER_HOST", docker_host_text().c_str(), 1);
    const int rounds = 20;
    uint64_t start = time_monotonic_ms_unchecked();
    for (int i = 0; i < rounds; i++)
        run_direct(program);
    double direct = (time_monotonic_ms_unchecked() - start) / double(rounds);
    const char* args[] = {"version", nullptr};
    start = time_monotonic_ms_unchecked();
    for (int i = 0; i < rounds; i++) {
        CommandResult result;
        runtime_cli_exec(docker_provider_descriptor(), args, CommandRunOptions{}, result);
    }
    double runner = (time_monotonic_ms_unchecked() - start) / double(rounds);
    std::printf("docker_version_direct_ms %.2f\n", direct);
    std::printf("docker_version_runner_ms %.2f\n", runner);
    std::printf("docker_version_runner_overhead_ms %.2f\n", runner - direct);
}

// In a child of its own, so that its peak memory is the copy's alone.
void copy_2gib(const std::string& folder) {
    std::string source = folder + "/qh-bench-copy-src", target = folder + "/qh-bench-copy-dst";
    int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> piece(1u << 20, 'q');
    for (int i = 0; fd >= 0 && i < 2048; i++)
        if (write(fd, piece.data(), piece.size()) < 0) break;
    if (fd >= 0) close(fd);
    std::fflush(stdout); // the child must not print the lines before it again
    pid_t pid = fork();
    if (pid == 0) {
        uint64_t start = time_monotonic_ms_unchecked();
        ByteBuffer error;
        bool ok = linux_tree_copy(source.c_str(), target.c_str(), &error);
        double seconds = (time_monotonic_ms_unchecked() - start) / 1000.0;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("copy_2gib_ok %d\ncopy_2gib_seconds %.2f\ncopy_2gib_peak_rss_kib %ld\n", ok,
                    seconds, usage.ru_maxrss);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(source.c_str());
    unlink(target.c_str());
}

} // namespace

int main(int argc, char** argv) {
    sha256_throughput();
    runner_overhead();
    copy_2gib(argc > 1 ? argv[1] : "/tmp");
    return 0;
}
