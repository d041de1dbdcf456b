/*
 * Connects the container request handlers to this daemon. daemon_container_request starts the jobs
 * once and hands each message to body_dispatch, which picks the handler by the leading bytes: the
 * environment directory, a transfer, or a container operation run with the callback table of
 * daemon_operations. Registry requests come in through their own entry point and announce a change
 * when one was made. The callbacks take an unused context pointer, as what they need is reached
 * through process-wide functions.
 */
#include "daemon/container_engine.h"

#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/registry_store.h"
#include "common/unique_fd.h"
#include "common/value_tree.h"
#include "containers/container_environments.h"
#include "containers/container_operations.h"
#include "containers/container_registry_request.h"
#include "containers/container_request.h"
#include "containers/container_transfers.h"
#include "daemon/api_reactor.h"
#include "daemon/container_bridge_install.h"
#include "daemon/container_engine_jobs.h"
#include "daemon/container_host_linux.h"
#include "daemon/daemon_settings.h"
#include "daemon/docker_provider.h"
#include "daemon/quernssh_container_endpoints.h"
#include "daemon/quernssh_endpoints.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool support_image(void*, const RuntimeProvider& provider, bool* built, ByteBuffer* output) {
    return docker_support_image_ensure(provider, *built, output);
}

// One provider object in an array, or null for the engine's own.
ValueNode* provider_objects(void*) {
    ValueNode* object = docker_provider_object();
    if (!object) return nullptr;
    ValueNode* list = value_new_array();
    if (!list || !value_array_push(list, object)) {
        value_free(list);
        return nullptr;
    }
    return list;
}

void publish_endpoints(void*, const ValueNode* workspaces) {
    sshpub_endpoints_publish_containers(workspaces);
}

// Where route 14 reads icons from: the product home's web icon store, shared with the
// overview's icons.
char* web_icon_folder(void*) {
    char home[PATH_TEXT_SIZE];
    path_product_home(home, sizeof home);
    std::string folder = std::string(home) + "/web-icons";
    // The mode is set only on a folder made here; one that exists keeps its mode. The result comes
    // from strdup, so it is released with free().
    if (!path_is_dir(folder.c_str()) &&
        (!path_mkdir_all(folder.c_str()) || chmod(folder.c_str(), 0700) != 0))
        return nullptr;
    return strdup(folder.c_str());
}

char* socket_publish(void*, const ContainerRecord& record, const char* socket_path,
                     ByteBuffer* error) {
    return container_socket_relay_ensure(record, socket_path, error);
}

const ContainerOperations& daemon_operations() {
    // Static like the table itself, so a pointer to this text stays valid as long as the table
    // does.
    static char architecture[MACHINE_ARCH_SIZE] = "";
    // The initialiser runs once, on first use, and the language makes other threads wait for it.
    // Later calls share the finished constant table.
    static const ContainerOperations operations = [] {
        // An unknown architecture becomes an empty text, and the table is built all the same.
        if (!sys_machine_arch(architecture, sizeof architecture)) architecture[0] = '\0';
        ContainerOperations o;
        o.host = &linux_container_host();
        o.summary.host = o.host;
        o.summary.provider = {"docker", "Docker", "docker", architecture, 0};
        o.setup_url = "https://docs.docker.com/engine/security/rootless/";
        o.provider_objects = provider_objects;
        o.support_image_ensure = support_image;
        o.publish_endpoints = publish_endpoints;
        o.web_icon_folder = web_icon_folder;
        o.socket_publish = socket_publish;
        o.jobs = &daemon_container_jobs();
        return o;
    }();
    return operations;
}

uint8_t* environment_directory(uint64_t* length) {
    // The source takes only a pointer into this string, so the string has to live until the
    // directory is built.
    std::string docker_host = docker_host_text();
    EnvironmentSource source;
    source.host = &linux_container_host();
    source.docker_host = docker_host.c_str();
    source.resolve = daemon_registered_runtime_resolve;
    return container_environment_directory(source, length);
}

// One upload is held by an exclusive flock on its file while a chunk is checked and written;
// flock locks belong to the open file, so two workers of this process exclude each other too.
void* upload_acquire(const char* path) {
    // O_NOFOLLOW refuses a path whose last part is a symbolic link. O_CLOEXEC matters for the lock
    // too: a program started meanwhile would otherwise inherit the open file and keep the lock
    // after upload_release.
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    // flock waits until the present holder lets go. A signal may interrupt that wait, and then it
    // is simply begun again.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return nullptr;
        }
    }
    return new (std::nothrow) UniqueFd(fd);
}

void upload_release(void* token) {
    delete static_cast<UniqueFd*>(token); // closing the file drops the lock
}

bool transfer_reply(const uint8_t* message, uint64_t length, ByteBuffer& reply) {
    static const TransferUploadLock lock{upload_acquire, upload_release};
    return transfer_handle_message(linux_container_host(), &lock, message, length, reply);
}

// The container body channel: the environment directory, a transfer, or a container request.
uint8_t* body_dispatch(const uint8_t* message, uint64_t length, uint64_t* reply_length) {
    static const uint8_t directory_request[8] = {'Q', 'H', 'E', 'D', 1, 0, 0, 0};
    // All eight bytes and the length must match. A longer message with the same beginning goes on
    // to the container operations.
    if (length == sizeof directory_request &&
        std::memcmp(message, directory_request, sizeof directory_request) == 0)
        return environment_directory(reply_length);
    ByteBuffer reply;
    // The length is tested first, so a message under four bytes is never compared beyond its end;
    // it goes to the container operations.
    bool made = length >= 4 && std::memcmp(message, "QHCT", 4) == 0
                    ? transfer_reply(message, length, reply)
                    : container_operation_run(daemon_operations(), message, length, reply);
    if (!made) return nullptr;
    *reply_length = reply.length;
    return bytebuf_release(reply);
}

} // namespace

uint8_t* daemon_container_request(const uint8_t* message, uint64_t length, uint64_t* reply_length,
                                  uint32_t* status) {
    // Builds start only from requests, so before the first one none of this process runs.
    static std::once_flag recovered;
    // Requests that arrive together wait here until the first has finished the start, so none is
    // handled before it.
    std::call_once(recovered, [] { daemon_container_jobs_start(); });
    *reply_length = 0;
    // A null reply means failure: the length is set to 0 again, as a handler may have written it,
    // and `status` stays as the caller left it.
    uint8_t* reply = body_dispatch(message, length, reply_length);
    if (!reply) {
        *reply_length = 0;
        return nullptr;
    }
    *status = 200;
    return reply;
}

namespace {

bool registry_request(const uint8_t* message, uint64_t length, ByteBuffer& answer) {
    // The registration uses only the path and clock slots, which never wait.
    const ContainerHost& host = linux_container_host();
    // `facts` refers into this object, so it must stay in scope until the request is done.
    LinuxFolderFacts folders;
    const ContainerFolderFacts& facts = folders.facts;
    bool changed = false;
    if (!container_registry_request(host, facts, message, length, answer, &changed)) return false;
    // Only a request that succeeded and changed something is announced; one that merely reads
    // causes no notification.
    if (changed) {
        app_notify_changed();
        api_container_activity();
    }
    return true;
}

} // namespace

bool daemon_container_registry_request(const uint8_t* message, uint64_t length,
                                       ByteBuffer& answer) {
    // Running out of memory becomes an ordinary false for the caller. Other exceptions are not
    // caught here.
    try {
        return registry_request(message, length, answer);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Has the signature that EnvironmentSource::resolve takes and drops the context, so
// environment_directory can use it as a callback.
void daemon_registered_runtime_resolve(void*, RegisteredRuntime& entry, const char* inspect_name) {
    registered_runtime_resolve(entry, inspect_name);
}
