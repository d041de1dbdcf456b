// The daemon's own side of the shared rootless engine in tests: this process talks to it with
// the client directly, builds small images on its base image and removes what it made.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_record.h"
#include "daemon/docker_provider.h"
#include "tests/common/temp_folder.h"
#include "tests/support/docker_engine_posix.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace container_engine_side {

inline std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The daemon's own view of the engine: this process talks to it with the client directly.
struct EngineSide {
    DockerEngine engine;
    TempFolder folder;
    std::string dir;
    std::vector<std::string> names, images;
    std::string saved_path;

    bool open(std::string& reason) {
        if (!docker_engine_get(engine, reason)) return false;
        dir = folder.path.string();
        mkdir((dir + "/run").c_str(), 0700);
        mkdir((dir + "/config").c_str(), 0700);
        // Host sockets and the host allowlist go to this test's folders, not the machine's.
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("QUERN_HAVEN_DOCKER_HOST", engine.host.c_str(), 1);
        setenv("QUERNHAVEN_HOME", (dir + "/home").c_str(), 1);
        // Debian's client first, as the engine's tests run it: another one wants plug-ins.
        const char* path = std::getenv("PATH");
        saved_path = path ? path : "";
        setenv("PATH", "/usr/bin:/usr/sbin:/bin:/sbin", 1);
        docker_engine_forget();
        return true;
    }
    int docker(const std::string& args, std::string* out = nullptr) const {
        std::string command = "DOCKER_HOST=" + shell_quoted(engine.host) + " " +
                              shell_quoted(engine.client) + " " + args + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return -1;
        std::string text;
        char piece[4096];
        for (size_t n; (n = fread(piece, 1, sizeof piece, pipe)) > 0;)
            text.append(piece, n);
        int status = pclose(pipe);
        if (out) *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // An image on the engine's base image with the few tools our in-container scripts name.
    bool image(const std::string& extra, std::string& name, std::string& log) {
        name = docker_unique_name("quernhaven-test/sockets");
        std::string context = dir + "/image-" + std::to_string(images.size());
        mkdir(context.c_str(), 0755);
        std::ofstream(context + "/Dockerfile")
            << "FROM " << engine.image << "\n"
            << "RUN mkdir -p /usr/bin && for t in env printf test; do "
               "ln -sf /bin/busybox /usr/bin/$t; done\n"
            // This busybox has no install applet: the two forms the bridge install uses.
            << "RUN printf '#!/bin/sh\\nif [ \"$1\" = -d ]; then mkdir -p \"$4\" && chmod \"$3\" "
               "\"$4\"; else cp \"$3\" \"$4\" && chmod \"$2\" \"$4\"; fi\\n' > /usr/bin/install && "
               "chmod 0755 /usr/bin/install\n"
            << extra;
        images.push_back(name);
        return docker("build --quiet --tag " + name + " " + shell_quoted(context), &log) == 0;
    }
    ~EngineSide() {
        for (const std::string& name : names)
            docker("rm --force " + name);
        for (const std::string& image : images)
            docker("image rm --force " + image);
        unsetenv("QUERN_HAVEN_DOCKER_HOST");
        unsetenv("QUERNHAVEN_HOME");
        if (!saved_path.empty()) setenv("PATH", saved_path.c_str(), 1);
        docker_engine_forget();
    }
};

inline std::string new_id() {
    std::random_device random;
    char id[container_id_size];
    std::snprintf(id, sizeof id, "%08x-%04x-4%03x-8%03x-%08x%04x", random(), random() & 0xffff,
                  random() & 0xfff, random() & 0xfff, random(), random() & 0xffff);
    return id;
}

struct Record {
    ContainerRecord record{};
    Record(const std::string& id, const std::string& name) {
        std::snprintf(record.id, sizeof record.id, "%s", id.c_str());
        record.provider = container_text_dup("docker");
        record.runtime_name = container_text_dup(name.c_str());
    }
    ~Record() { container_record_clear(record); }
};

inline bool eventually(const std::function<bool()>& condition, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

} // namespace container_engine_side
