#include "daemon/container_engine.h"

#include "common/registry_store.h"
#include "containers/container_registry_request.h"
#include "containers/container_request.h"
#include "daemon/api_reactor.h"
#include "daemon/daemon_settings.h"
#include "daemon/quernssh_endpoints.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

bool is_absolute(void*, const char* path) {
    return path && path[0] == '/';
}

uint64_t wall_ms(void*) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

bool is_real_folder(void*, const char* path) {
    struct stat info {};
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

char* canonical(void*, const char* path) {
    return realpath(path, nullptr);
}

// The whole path resolved; else its parent resolved and the last component; else as given.
std::string canonical_or_given(const std::string& path) {
    if (char* whole = realpath(path.c_str(), nullptr)) {
        std::string text = whole;
        std::free(whole);
        return text;
    }
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return path;
    std::string parent = path.substr(0, slash);
    if (char* resolved = realpath(parent.c_str(), nullptr)) {
        std::string text = std::string(resolved) + path.substr(slash);
        std::free(resolved);
        return text;
    }
    return path;
}

// The registry's folder, the API socket, the runtime folder and the product home: a
// self-modifying container must not reach any of them.
std::vector<std::string> own_folders() {
    std::vector<std::string> folders;
    std::string registry = registry_user_path();
    size_t slash = registry.find_last_of('/');
    if (slash != std::string::npos && slash > 0) folders.push_back(registry.substr(0, slash));
    const std::string& socket = daemon_settings().api_socket_path;
    if (!socket.empty()) folders.push_back(socket);
    for (const char* name : {"XDG_RUNTIME_DIR", "QUERNHAVEN_HOME"}) {
        const char* value = std::getenv(name);
        if (value && value[0] == '/') folders.emplace_back(value);
    }
    for (std::string& folder : folders)
        folder = canonical_or_given(folder);
    return folders;
}

} // namespace

uint8_t* daemon_container_request(const uint8_t* message, uint64_t length, uint64_t* reply_length,
                                  uint32_t* status) {
    ByteBuffer reply;
    *reply_length = 0;
    if (!container_request_reply(message, length, reply)) return nullptr;
    *reply_length = reply.length;
    *status = 200;
    return bytebuf_release(reply);
}

namespace {

bool registry_request(const uint8_t* message, uint64_t length, ByteBuffer& answer) {
    ContainerHost host{};
    host.host_noun = "server";
    host.ctrhost_is_absolute_path = is_absolute;
    host.ctrhost_time_wall_ms = wall_ms;
    std::vector<std::string> folders = own_folders();
    std::vector<const char*> folder_texts;
    for (const std::string& folder : folders)
        folder_texts.push_back(folder.c_str());
    ContainerFolderFacts facts;
    facts.own_folders = folder_texts.data();
    facts.own_folder_count = folder_texts.size();
    facts.is_real_folder = is_real_folder;
    facts.canonical_path = canonical;
    bool changed = false;
    if (!container_registry_request(host, facts, message, length, answer, &changed)) return false;
    if (changed) {
        app_notify_changed();
        api_container_activity();
    }
    return true;
}

} // namespace

bool daemon_container_registry_request(const uint8_t* message, uint64_t length,
                                       ByteBuffer& answer) {
    try {
        return registry_request(message, length, answer);
    } catch (const std::bad_alloc&) {
        return false;
    }
}
