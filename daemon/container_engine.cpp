#include "daemon/container_engine.h"

#include "common/registry_store.h"
#include "containers/container_registry_request.h"
#include "containers/container_request.h"
#include "daemon/api_reactor.h"
#include "daemon/container_host_linux.h"
#include "daemon/daemon_settings.h"
#include "daemon/docker_provider.h"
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

bool is_real_folder(void*, const char* path) {
    struct stat info {};
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

char* canonical(void*, const char* path) {
    return realpath(path, nullptr);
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
    // The registration uses only the path and clock slots, which never wait.
    const ContainerHost& host = linux_container_host();
    // The registry's folder, the API socket, the runtime folder and the product home: a
    // self-modifying container must not reach any of them.
    char folders[4][own_folder_size];
    size_t count = own_folders_list(folders);
    const char* folder_texts[4];
    for (size_t i = 0; i < count; i++)
        folder_texts[i] = folders[i];
    ContainerFolderFacts facts;
    facts.own_folders = folder_texts;
    facts.own_folder_count = count;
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
