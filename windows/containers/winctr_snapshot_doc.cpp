/*
 * Turns a WorkspaceView and a few flags into the value trees that make up the container snapshot,
 * without reading the registry, files or runtimes. The provider and summary builders each return a
 * new object, and the caller gathers these into two arrays for winctr_snapshot_document, which
 * joins them under one root. Container and distribution summaries share the helpers for arrays and
 * status objects, so both carry the same array keys. A failed allocation of an outer object gives
 * null, while a missing app list becomes an empty array.
 */
#include "windows/containers/winctr_snapshot_doc.h"

#include "common/value_tree.h"
#include "containers/container_view.h"

#include <cstring>
#include <initializer_list>
#include <string>

#ifndef QH_DOCKER_SETUP_URL
// The guard lets a build define this before the file is compiled; winctr_provider_summary puts it
// under "setupURL". The second macro works the same way for the other provider.
#define QH_DOCKER_SETUP_URL ""
#endif
#ifndef QH_WSLC_SETUP_URL
#define QH_WSLC_SETUP_URL ""
#endif

namespace {

constexpr const char* docker_unavailable_detail =
    "Install and start Docker Desktop with its Linux containers backend, then check again.";
constexpr const char* wslc_unavailable_detail =
    "Install or update WSL, then check again. WSL containers requires WSL 2.9.3 or later.";

ValueNode* empty_array() {
    return value_new_array();
}

// The app list as shown: a copy, where `stopped` marks every app as not running.
ValueNode* apps_copy(const ValueNode* apps, bool stopped) {
    // Working on a clone leaves the view's own list untouched, so marking apps as stopped here
    // doesn't change what the next snapshot reads. No list and a failed clone both end as an empty
    // array, so a reader finds an array either way.
    ValueNode* copy = apps ? value_clone(apps) : nullptr;
    if (!copy) return empty_array();
    if (stopped && copy->kind == ValueKind::Array) {
        for (uint64_t i = 0; i < copy->array.count; ++i) {
            ValueNode* app = copy->array.items[i];
            // Null entries and entries that aren't objects stay in the list unmarked.
            if (app && app->kind == ValueKind::Object)
                value_object_set_bool(app, "isRunning", false);
        }
    }
    return copy;
}

// Apps are marked as stopped only when the caller asks for it and the view isn't running.
// Containers ask for it; distributions don't, so their apps keep the flags they were last read
// with. The other three arrays start empty so that the keys are present in both kinds of summary.
void set_common_arrays(ValueNode* summary, const WorkspaceView& view, bool mark_stopped) {
    value_object_set(summary, "apps", apps_copy(view.apps, mark_stopped && !view.running));
    value_object_set(summary, "commands", empty_array());
    value_object_set(summary, "mounts", empty_array());
    value_object_set(summary, "persistentData", empty_array());
}

// Returns null for a missing state document, a missing key or an empty text, so the caller needs
// one test. The returned pointer belongs to `holder` and dies with it or with its next reset.
const char* transient_state(const ValueNode* state, ValueText& holder) {
    holder.reset(state ? value_object_get_string(state, "transientState") : nullptr);
    return holder && *holder ? holder.get() : nullptr;
}

// An app list counts as proof of support even when the container has since stopped, so it is
// tested first. Without a list, a running container is "missing" support, while for a stopped one
// nothing can be told yet.
ValueNode* container_support_status(const WorkspaceView& view) {
    if (view.apps) return winctr_status_object("available", "");
    if (view.running) {
        return winctr_status_object(
            "missing", "This image does not have a running Quern Haven service manager.");
    }
    return winctr_status_object("unknown", "Start this container to discover its apps.");
}

// Unlike a container, a running distribution without an app list stays "unknown"; only the detail
// text tells the two cases apart.
ValueNode* distribution_support_status(const WorkspaceView& view) {
    if (view.apps) return winctr_status_object("available", "");
    return winctr_status_object(
        "unknown", view.running ? "Quern Haven support is not responding in this distribution."
                                : "Start this distribution to discover its apps.");
}

} // namespace

const char* winctr_provider_display_name(const char* provider_id) {
    if (provider_id && std::strcmp(provider_id, "docker") == 0) return "Docker";
    if (provider_id && std::strcmp(provider_id, "wsl.container") == 0) return "WSL containers";
    return "The container runtime";
}

// The 0 for an unknown or null id has the same value as WORKSPACE_WSL_DISTRIBUTION, so a caller
// must read it here as "no container provider".
int winctr_provider_kind(const char* provider_id) {
    if (provider_id && std::strcmp(provider_id, "docker") == 0) return WORKSPACE_DOCKER;
    if (provider_id && std::strcmp(provider_id, "wsl.container") == 0)
        return WORKSPACE_WSL_CONTAINER;
    return 0;
}

ValueNode* winctr_status_object(const char* status, const char* detail) {
    ValueNode* object = value_new_object();
    if (!object) return nullptr;
    value_object_set_text(object, "status", status);
    value_object_set_text(object, "detail", detail);
    return object;
}

// Any kind other than WORKSPACE_DOCKER is described as WSL containers, so callers must pass 1 or
// 2. Availability changes only the flag, the status and the detail; the capabilities are given
// even when the runtime is unavailable.
ValueNode* winctr_provider_summary(int kind, bool available) {
    bool docker = kind == WORKSPACE_DOCKER;
    ValueNode* o = value_new_object();
    if (!o) return nullptr;
    value_object_set_text(o, "id", docker ? "docker" : "wsl.container");
    value_object_set_text(o, "name", docker ? "Docker" : "WSL containers");
    value_object_set_bool(o, "isAvailable", available);
    value_object_set_text(o, "isolationName", "Linux containers");
    ValueNode* capabilities = container_capabilities(true, false);
    if (capabilities) {
        value_object_set_bool(capabilities, "supportsStorageCleanup", true);
        // Only Docker is offered changes to the resources of a container.
        value_object_set_bool(capabilities, "supportsResourceUpdates", docker);
    }
    value_object_set(o, "capabilities", capabilities);
    value_object_set_text(o, "status", available ? "ready" : "unavailable");
    const char* detail = docker ? docker_unavailable_detail : wslc_unavailable_detail;
    value_object_set_text(o, "detail", available ? "Ready." : detail);
    value_object_set_text(o, "setupURL", docker ? QH_DOCKER_SETUP_URL : QH_WSLC_SETUP_URL);
    value_object_set_text(o, "defaultBaseImage", container_default_base_image);
    return o;
}

// Null and unknown ids fall back to the Docker descriptor, so a bad id gives no error here.
ValueNode* winctr_runtime_descriptor(const char* provider_id) {
    bool wslc = provider_id && std::strcmp(provider_id, "wsl.container") == 0;
    ContainerProviderView view{wslc ? "wsl.container" : "docker",
                               wslc ? "WSL containers" : "Docker", "", "", 0};
    ValueNode* runtime = container_runtime_descriptor(view, "Linux", "");
    if (runtime)
        value_object_set_text(runtime, "isolationKind", wslc ? "wslContainer" : "container");
    return runtime;
}

// The fields that describe ownership are true only for managed containers, whatever the view's own
// flags say. An attached container with owns_build_context set still reports false, and gets no
// "buildContextPath" key at all.
ValueNode* winctr_container_summary(const WorkspaceView& view, bool runtime_available) {
    bool docker = view.kind == WORKSPACE_DOCKER;
    ValueNode* o = value_new_object();
    if (!o) return nullptr;
    value_object_set_text(o, "id", view.id);
    value_object_set_text(o, "name", view.name);
    // Owns the text that `transient` and then `state` may point to, so it has to live until
    // "state" has been set.
    ValueText holder;
    const char* transient = transient_state(view.state, holder);
    // A transient state wins over everything, then an unavailable runtime, then the running flag.
    // With running true and the runtime unavailable, the result is "unavailable"; with a
    // transientState of "restarting" as well, it is "restarting".
    const char* state = transient           ? transient
                        : runtime_available ? (view.running ? "running" : "stopped")
                                            : "unavailable";
    value_object_set_text(o, "state", state);
    value_object_set_text(o, "runtimeKind", docker ? "docker" : "wslContainer");
    value_object_set_text(o, "managementKind", view.managed ? "managed" : "attached");
    value_object_set_bool(o, "ownsContainer", view.managed);
    value_object_set_bool(o, "ownsBuildContext", view.managed && view.owns_build_context);
    value_object_set_bool(o, "selfModifying", view.managed && view.self_modifying);
    if (view.managed) value_object_set_text(o, "buildContextPath", view.build_context_path);
    value_object_set_text(o, "userName", "root");
    value_object_set_int(o, "cpus", view.cpus);
    value_object_set_int(o, "memoryInMB", view.memory_mb);
    value_object_set(o, "runtime", winctr_runtime_descriptor(docker ? "docker" : "wsl.container"));
    value_object_set(o, "capabilities", container_capabilities(view.managed, false));
    // A Docker container with runtime_id "abc" gives "docker exec -it abc /bin/sh". The id is
    // appended as a C string, so it must not be null.
    std::string shell = docker ? "docker exec -it " : "wslc exec -it ";
    shell += view.runtime_id;
    shell += " /bin/sh";
    value_object_set_text(o, "shellCommand", shell.c_str());
    value_object_set(o, "quernHavenSupport", container_support_status(view));
    set_common_arrays(o, view, true);
    return o;
}

// Doesn't read the view's kind, resources, ownership flags or state document: a distribution is
// reported as attached, with 0 for cpus and memory and an empty shell command.
ValueNode* winctr_distribution_summary(const WorkspaceView& view) {
    ValueNode* o = value_new_object();
    if (!o) return nullptr;
    value_object_set_text(o, "id", view.id);
    value_object_set_text(o, "name", view.name);
    value_object_set_text(o, "userName", view.user);
    value_object_set_text(o, "state", view.running ? "running" : "stopped");
    value_object_set_text(o, "runtimeKind", "wsl");
    value_object_set_text(o, "managementKind", "attached");
    value_object_set_bool(o, "ownsContainer", false);
    value_object_set_int(o, "cpus", 0);
    value_object_set_int(o, "memoryInMB", 0);
    value_object_set_text(o, "shellCommand", "");
    ContainerProviderView wsl{"wsl", "WSL", "", "", 0};
    ValueNode* runtime = container_runtime_descriptor(wsl, "Linux", "");
    if (runtime) value_object_set_text(runtime, "isolationKind", "wsl");
    value_object_set(o, "runtime", runtime);
    ValueNode* capabilities = value_new_object();
    if (capabilities) value_object_set_bool(capabilities, "supportsApps", true);
    value_object_set(o, "capabilities", capabilities);
    value_object_set(o, "quernHavenSupport", distribution_support_status(view));
    set_common_arrays(o, view, false);
    return o;
}

// Both arrays belong to this function from the call on, even when it fails, so the caller must not
// free them after a null result.
ValueNode* winctr_snapshot_document(ValueNode* providers, ValueNode* workspaces) {
    ValueNode* o = value_new_object();
    if (!o) {
        value_free(providers);
        value_free(workspaces);
        return nullptr;
    }
    value_object_set_text(o, "hostPlatform", "windows");
    value_object_set(o, "providers", providers);
    value_object_set(o, "workspaces", workspaces);
    return o;
}
