// A whole host for the operation dispatcher, kept in memory: records, state documents,
// configurations, files and folders, plus one Docker-like runtime that remembers every command
// and keeps its containers and volumes. Tests drive container_operation_run against it and
// read back what the operations left.
#pragma once

#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_error.h"
#include "containers/container_host.h"
#include "containers/container_jobs.h"
#include "containers/container_operations.h"
#include "containers/container_record.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// A record held in strings, so it owns its texts without any freeing. record_save fills it from a
// ContainerRecord and records_list turns it back into one.
struct FakeRecord {
    std::string id, provider, name, runtime_name, build_context;
    uint64_t created_at = 0;
    uint32_t cpus = 0, memory_mb = 0, flags = 0;
};

// One build that build_start accepted. Nothing is really built, so a test plays the end of the
// build itself; refused starts leave no entry.
struct FakeBuild {
    std::string id, source_id, provider, transient;
};

// The table, operations and jobs members refer to each other and to this object by address, which
// is why copying is deleted. Tests set the switches and maps directly, run an operation and then
// look at the same members for the result.
struct OperationsFakeHost {
    ContainerHost table{};
    ContainerOperations operations{};
    ContainerJobs jobs{};

    std::vector<FakeRecord> records;
    std::map<std::string, ValuePtr> states;         // id -> state document
    std::map<std::string, ValuePtr> configurations; // id -> configuration
    // Held by configuration_load and configuration_save while they use the map. The save hook runs
    // before the lock is taken, so a hook may load a configuration without blocking itself.
    std::mutex configurations_mutex;
    std::map<std::string, std::string> files; // path -> bytes
    std::set<std::string> folders;
    std::set<std::string> host_folders; // folders of the host that mounts may name
    // Called inside every configuration save, before it is stored (concurrency tests).
    void (*on_configuration_save)(OperationsFakeHost& host) = nullptr;

    // The runtime: containers by name with their state, and volumes.
    std::map<std::string, std::string> containers;
    // Filled by tests, since no command here adds a volume; "volume rm" takes one out.
    std::set<std::string> volumes;
    std::vector<std::string> commands;          // each one's words joined by spaces
    // An entry such as "stop" makes each command with that first word fail until the test removes
    // the entry.
    std::map<std::string, std::string> failing; // first word -> output of its failure
    std::set<std::string> images_removed;

    std::vector<FakeBuild> builds;
    std::vector<std::string> notices; // "stopped <id>", "started <id>", ...
    // The requested waits in milliseconds. Nothing really waits, so a test can check retry delays
    // without taking that long.
    std::vector<uint64_t> sleeps;
    std::vector<std::string> published; // ids of the workspaces of each publication
    // Back at 0 once every lock has had its unlock, which a test can check after an operation.
    int lock_depth = 0;
    int locked_commands = 0; // commands run while the operation lock was held
    // Atomic, so that threads asking at the same time get different ids.
    std::atomic<int> next_id{1};
    bool available = true;
    bool updates_resources = true;
    bool save_fails = false;
    bool build_start_fails = false;
    // Reported by the next support_image call, which then sets it to false. Set it again to act
    // out another rebuild of the image.
    bool support_built = true;

    OperationsFakeHost();
    OperationsFakeHost(const OperationsFakeHost&) = delete;

    // The pointer goes into the vector, so do not keep it across a save or removal of records,
    // which may move them.
    FakeRecord* find(const std::string& id) {
        for (FakeRecord& r : records)
            if (r.id == id) return &r;
        return nullptr;
    }
    std::string state_text(const std::string& id, const char* member) {
        auto found = states.find(id);
        if (found == states.end()) return "<none>";
        const ValueNode* m = value_object_get(found->second.get(), member);
        if (!m) return "<none>";
        if (m->kind != ValueKind::String) return "<not text>";
        return std::string(m->data.bytes, m->data.length);
    }
    // A managed container (flags 13) with a running runtime container of the default name.
    std::string add_managed(const std::string& name, const char* runtime_state = "running");
    // An attached container known to the runtime by its own name.
    std::string add_attached(const std::string& name, const std::string& runtime_name);
};

namespace fake_ops {

inline OperationsFakeHost& of(void* context) {
    return *static_cast<OperationsFakeHost*>(context);
}

// The array ends with a null pointer. Words are joined without quotes, so one word "a b" looks the
// same as two words.
inline std::string joined(const char* const* words) {
    std::string text;
    for (size_t i = 0; words[i]; i++)
        text += (i ? " " : "") + std::string(words[i]);
    return text;
}

// Shared by the runtime_name callback and add_managed, so a container that was added is found
// again under the name the table gives.
inline std::string default_name(const std::string& id) {
    return "quernhaven-container-" + id;
}

// Acts out one command. It is logged first, then checked against the planned failures, and only
// after that may it change volumes or containers. The target is taken to be the last word, and at
// least one word is needed.
inline bool run(void* context, const char* const* words, ByteBuffer* out) {
    OperationsFakeHost& h = of(context);
    std::string line = joined(words);
    // Logged before anything can fail, so tests also see commands that were refused.
    h.commands.push_back(line);
    if (h.lock_depth) h.locked_commands++;
    std::vector<std::string> w;
    for (size_t i = 0; words[i]; i++)
        w.push_back(words[i]);
    // Looked up before any state changes: a planned failure of "rm" leaves the container in place.
    auto failing = h.failing.find(w[0]);
    if (failing != h.failing.end()) {
        bytebuf_append_str(*out, failing->second.c_str());
        return false;
    }
    const std::string& last = w.back();
    if (w[0] == "volume" && w.size() == 3) {
        // Found out before the erase, so the first "volume rm data" succeeds and a second one
        // reports no such volume. Verbs other than rm change nothing and just tell whether the
        // volume exists.
        bool known = h.volumes.count(last) != 0;
        if (w[1] == "rm") h.volumes.erase(last);
        if (!known) bytebuf_append_str(*out, "Error: no such volume");
        return known;
    }
    // From here on the command needs a container that exists. Verbs other than the four below
    // succeed without changing it.
    auto container = h.containers.find(last);
    if (container == h.containers.end()) {
        bytebuf_append_str(*out,
                           ("Error response from daemon: No such container: " + last).c_str());
        return false;
    }
    if (w[0] == "start" || w[0] == "restart") container->second = "running";
    if (w[0] == "stop") container->second = "stopped";
    // The iterator is invalid after this erase, so it has to remain the last use of it.
    if (w[0] == "rm") h.containers.erase(container);
    return true;
}

// Replaces the whole file and does not ask for its folder to exist.
inline bool write_file(void* context, const char* path, const uint8_t* data, uint64_t n) {
    of(context).files[path] = std::string(reinterpret_cast<const char*>(data), n);
    return true;
}

inline char* path_join(void*, const char* folder, const char* name) {
    return container_text_dup((std::string(folder) + "/" + name).c_str());
}

// The caller gets its own copy, or null if nothing was saved. The lock covers the cloning too,
// because a save on another thread would free the stored document in the middle of it.
inline ValueNode* configuration_load(void* context, const char* id) {
    std::lock_guard<std::mutex> guard(of(context).configurations_mutex);
    auto found = of(context).configurations.find(id);
    return found == of(context).configurations.end() ? nullptr : value_clone(found->second.get());
}

inline bool configuration_save(void* context, const char* id, const ValueNode* document) {
    OperationsFakeHost& h = of(context);
    // Runs before the copy is made and outside the lock, so a test can hold a save at this point
    // while another thread goes on.
    if (h.on_configuration_save) h.on_configuration_save(h);
    ValueNode* copy = value_clone(document);
    std::lock_guard<std::mutex> guard(h.configurations_mutex);
    // reset frees the document it replaces; the one passed in stays with the caller.
    h.configurations[id].reset(copy);
    return true;
}

inline bool is_host_folder(void* context, const char* path) {
    return of(context).host_folders.count(path) != 0;
}

inline bool overlaps_own(void*, const char* path) {
    // 18 is the length of "/home/u/containers", the root that container_folder and
    // build_context_folder use, so text and number have to change along with it.
    return std::strncmp(path, "/home/u/containers", 18) == 0;
}

inline bool new_identifier(void* context, char out[container_id_size]) {
    // The fixed part has 24 characters and the padded number 12, which makes a 36 character id.
    // The first one ends in 000000000001, so ids are the same in each run as long as they are
    // asked for in the same order.
    std::snprintf(out, container_id_size, "00000000-0000-4000-8000-%012d",
                  of(context).next_id.fetch_add(1));
    return true;
}

// Opens "docker" alone and returns false for other ids without touching out. The provider shares
// the host's context, so what it does lands in the same maps that the table callbacks use.
inline bool provider_open(void* context, const char* provider_id, const char*, int,
                          RuntimeProvider* out) {
    if (std::strcmp(provider_id, "docker") != 0) return false;
    out->context = context;
    out->cli_label = "docker";
    out->remove_verb = "rm";
    out->is_docker = 1;
    out->supports_init = out->supports_stop_timeout = out->supports_restart_policies = 1;
    out->supports_host_networking = 1;
    out->path_separators = "/";
    out->provider_run = run;
    out->provider_path_join = path_join;
    out->provider_write_file = write_file;
    out->provider_configuration_load = configuration_load;
    out->provider_configuration_save = configuration_save;
    out->provider_new_identifier = new_identifier;
    out->provider_is_directory = is_host_folder;
    out->provider_overlaps_own_folders = overlaps_own;
    return true;
}

inline char* dup_text(const std::string& text) {
    return container_text_dup(text.c_str());
}

// Hands over an array with freshly copied texts, so the receiver can change or clear the records
// without an effect on the fake. A change has to come back through record_save.
inline bool records_list(void* context, ContainerRecord** out, uint64_t* count, ByteBuffer*) {
    OperationsFakeHost& h = of(context);
    *count = h.records.size();
    *out =
        static_cast<ContainerRecord*>(std::calloc(h.records.size() + 1, sizeof(ContainerRecord)));
    for (size_t i = 0; i < h.records.size(); i++) {
        const FakeRecord& f = h.records[i];
        ContainerRecord& r = (*out)[i];
        std::snprintf(r.id, sizeof r.id, "%s", f.id.c_str());
        r.provider = dup_text(f.provider);
        r.display_name = dup_text(f.name);
        r.runtime_name = dup_text(f.runtime_name);
        r.build_context_path = dup_text(f.build_context);
        r.created_at = f.created_at;
        r.cpus = f.cpus;
        r.memory_mb = f.memory_mb;
        r.flags = f.flags;
    }
    return true;
}

// Adds the record or replaces the one with the same id in place, so the order of the list survives
// an update. With save_fails set, the error is filled in and the stored records stay as they were.
inline bool record_save(void* context, const ContainerRecord* r, ByteBuffer* error) {
    OperationsFakeHost& h = of(context);
    if (h.save_fails) {
        bytebuf_set_error(error, "The registry could not be committed.");
        return false;
    }
    // Null texts are stored as empty ones, as a std::string can't be made from a null pointer.
    FakeRecord f{r->id,
                 r->provider ? r->provider : "",
                 r->display_name ? r->display_name : "",
                 r->runtime_name ? r->runtime_name : "",
                 r->build_context_path ? r->build_context_path : "",
                 r->created_at,
                 r->cpus,
                 r->memory_mb,
                 r->flags};
    if (FakeRecord* old = h.find(r->id))
        *old = f;
    else
        h.records.push_back(f);
    return true;
}

// Relies on ids being unique: after an erase the next record moves into slot i and the loop steps
// past it. An unknown id still counts as success.
inline bool record_remove(void* context, const char* id, ByteBuffer*) {
    auto& records = of(context).records;
    for (size_t i = 0; i < records.size(); i++)
        if (records[i].id == id) records.erase(records.begin() + static_cast<long>(i));
    return true;
}

inline void configuration_delete(void* context, const char* id) {
    of(context).configurations.erase(id);
}

inline void runtime_name(void*, const char* id, char out[container_runtime_name_size]) {
    std::snprintf(out, container_runtime_name_size, "%s", default_name(id).c_str());
}

// The path depends on the id alone. create merely decides whether the folder is noted, so a test
// can tell a lookup from a real creation.
inline char* container_folder(void* context, const ContainerRecord* record, int create) {
    std::string path = std::string("/home/u/containers/") + record->id;
    if (create) of(context).folders.insert(path);
    return dup_text(path);
}

inline char* build_context_folder(void* context, const ContainerRecord* record, int create) {
    // A path set in the record wins and is not noted in folders, even with create, as that folder
    // belongs to the user.
    if (record->build_context_path && record->build_context_path[0])
        return dup_text(record->build_context_path);
    std::string path = std::string("/home/u/containers/") + record->id + "/BuildContext";
    if (create) of(context).folders.insert(path);
    return dup_text(path);
}

// Unlike configuration_load, an unknown id gives a new empty object and not null. The result is a
// copy, so changes to it stay unseen until they go through state_set.
inline ValueNode* state_load(void* context, const char* id) {
    auto found = of(context).states.find(id);
    return found == of(context).states.end() ? value_new_object()
                                             : value_clone(found->second.get());
}

// Takes over value. A null member drops the whole document, and a null value removes that one
// member.
inline void state_set(void* context, const char* id, const char* member, ValueNode* value) {
    auto& states = of(context).states;
    if (!member) {
        // Nothing will store the value on this path, so it is freed here and does not leak.
        value_free(value);
        states.erase(id);
        return;
    }
    ValuePtr& state = states[id];
    if (!state) state.reset(value_new_object());
    if (value)
        value_object_set(state.get(), member, value);
    else
        value_object_remove(state.get(), member);
    // An emptied document is dropped, so states holds just ids with something set. This must come
    // last, because the reference state points into the entry being erased.
    if (state->object.count == 0) states.erase(id);
}

// "absent" means that the runtime has no container of that name. Otherwise the text belongs to the
// containers map, so read it before a later command changes or removes that entry.
inline const char* runtime_state(void* context, const ContainerRecord* record) {
    char buffer[container_runtime_name_size];
    OperationsFakeHost& h = of(context);
    auto found = h.containers.find(ctrhost_runtime_name_of(h.table, *record, buffer));
    return found == h.containers.end() ? "absent" : found->second.c_str();
}

inline bool image_remove(void* context, const ContainerRecord* record, const char*, ByteBuffer*) {
    of(context).images_removed.insert(record->id);
    return true;
}

inline void notice(void* context, const char* what, const char* id) {
    of(context).notices.push_back(std::string(what) + " " + id);
}

// Copies the files below from and notes the target folder; folders inside the source are not noted
// again. A source without files still succeeds.
inline bool tree_copy(void* context, const char* from, const char* to, ByteBuffer*) {
    OperationsFakeHost& h = of(context);
    // The slash at the end keeps neighbours out: copying "/a" takes "/a/x" but not "/ab/x".
    std::string prefix = std::string(from) + "/";
    // Collected apart first, so a target inside the source does not feed new entries into the loop
    // that is reading the map.
    std::map<std::string, std::string> copies;
    for (const auto& [path, bytes] : h.files)
        if (path.compare(0, prefix.size(), prefix) == 0)
            copies[std::string(to) + "/" + path.substr(prefix.size())] = bytes;
    // insert keeps files that are already at the target and adds just the missing ones.
    h.files.insert(copies.begin(), copies.end());
    h.folders.insert(to);
    return true;
}

inline bool tree_remove(void* context, const char* path) {
    OperationsFakeHost& h = of(context);
    std::string prefix = std::string(path) + "/";
    // Takes the folder itself and those below it. erase returns the next entry, which keeps the
    // loop valid while it removes.
    for (auto it = h.folders.begin(); it != h.folders.end();)
        it = (*it == path || it->compare(0, prefix.size(), prefix) == 0) ? h.folders.erase(it)
                                                                         : std::next(it);
    for (auto it = h.files.begin(); it != h.files.end();)
        it = it->first.compare(0, prefix.size(), prefix) == 0 ? h.files.erase(it) : std::next(it);
    return true;
}

// Accepts a build by noting it and setting transientState. A second start for the same id is
// refused until that member is cleared again; both refusals return before anything is stored.
// transient must not be null, while the other two ids may be.
inline bool build_start(const ContainerHost& host, const char* id, const char* source_id,
                        const char* provider_id, const char* transient, ByteBuffer* error) {
    OperationsFakeHost& h = of(host.context);
    if (h.build_start_fails) {
        bytebuf_set_error(error, "Could not start the container build.");
        return false;
    }
    // As the real start: transientState is claimed in one step, and a set one refuses.
    if (h.state_text(id, "transientState") != "<none>") {
        bytebuf_set_error(error, "The container is already rebuilding.");
        return false;
    }
    h.builds.push_back({id, source_id ? source_id : "", provider_id ? provider_id : "", transient});
    state_set(host.context, id, "transientState",
              value_new_data(ValueKind::String, transient, std::strlen(transient)));
    return true;
}

// Stands in for the support-line check: a Dockerfile without the support COPY is refused.
inline char* ensure_support(const char* text, bool, ByteBuffer* error) {
    if (!std::strstr(text, "COPY --from=quernhaven/support")) {
        bytebuf_set_error(error, "Add the support lines to the Dockerfile.");
        return nullptr;
    }
    // Works on a copy, so the text passed in stays unchanged and the result is a separate heap
    // text.
    std::string complete = text;
    // An ENTRYPOINT already in the text is kept and no second one is added. The new line is put
    // directly at the end, so the text should end in a line break.
    if (!std::strstr(text, "ENTRYPOINT"))
        complete += "ENTRYPOINT [\"/usr/local/bin/quernhaven-container-init\"]\n";
    return container_text_dup(complete.c_str());
}

inline bool support_image(void* context, const RuntimeProvider&, bool* built, ByteBuffer*) {
    OperationsFakeHost& h = of(context);
    *built = h.support_built;
    h.support_built = false; // up to date from now on
    return true;
}

// Notes one entry for each publication, with the ids in order, such as "id1,id2". An empty list
// still adds an empty entry, so the number of publications can be counted.
inline void publish(void* context, const ValueNode* workspaces) {
    std::string ids;
    for (uint64_t i = 0; i < value_count(workspaces); i++) {
        ValueText id(value_object_get_string(value_array_at(workspaces, i), "id"));
        ids += (i ? "," : "") + std::string(id ? id.get() : "");
    }
    of(context).published.push_back(ids);
}

} // namespace fake_ops

// Wires the fake so that it can be used at once. The callbacks are free functions or lambdas
// without captures, because the table takes plain function pointers; they reach this object
// through the context.
inline OperationsFakeHost::OperationsFakeHost() {
    using namespace fake_ops;
    // Static because the table keeps the pointer after the constructor has returned.
    static const char* const providers[] = {"docker"};
    ContainerHost& t = table;
    t.context = this;
    t.host_noun = "server";
    t.provider_ids = providers;
    t.provider_count = 1;
    t.ctrhost_provider_display_name = [](void*, const char* id) -> const char* {
        return std::strcmp(id, "docker") == 0 ? "Docker" : nullptr;
    };
    t.ctrhost_provider_available = [](void* c, const char*, int, ByteBuffer* error) {
        // The reason is filled in just for the failing case; otherwise the caller's error buffer
        // stays as it was.
        if (!of(c).available) bytebuf_set_error(error, "Docker is not running.");
        return of(c).available;
    };
    t.ctrhost_provider_updates_resources = [](void* c, const char*) {
        return of(c).updates_resources;
    };
    t.ctrhost_provider_open = provider_open;
    t.ctrhost_records_list = records_list;
    t.ctrhost_record_save = record_save;
    t.ctrhost_record_remove = record_remove;
    t.ctrhost_configuration_delete = configuration_delete;
    t.ctrhost_runtime_name = runtime_name;
    t.ctrhost_container_folder = container_folder;
    t.ctrhost_build_context_folder = build_context_folder;
    t.ctrhost_state_load = state_load;
    t.ctrhost_state_set = state_set;
    t.ctrhost_runtime_state = runtime_state;
    t.ctrhost_image_remove = image_remove;
    t.ctrhost_provider_image_removed = [](void* c, const char* p) { notice(c, "images", p); };
    t.ctrhost_container_stopped = [](void* c, const char* id) { notice(c, "stopped", id); };
    t.ctrhost_container_started = [](void* c, const char* id) { notice(c, "started", id); };
    t.ctrhost_containers_changed = [](void* c) { notice(c, "changed", "-"); };
    // Counts and does not block, so the fake can't show a deadlock. run uses the depth to count
    // the commands given under the lock.
    t.ctrhost_operation_lock = [](void* c) { of(c).lock_depth++; };
    t.ctrhost_operation_unlock = [](void* c) { of(c).lock_depth--; };
    // The bare root "/" is refused along with relative paths, as at least one character has to
    // follow the slash.
    t.ctrhost_is_absolute_path = [](void*, const char* path) {
        return path[0] == '/' && path[1] != 0;
    };
    // Points into the path passed in, so it lives no longer than that. "/a/b" gives "b", and a
    // path that ends in a slash gives an empty name.
    t.ctrhost_path_base_name = [](void*, const char* path) -> const char* {
        const char* slash = std::strrchr(path, '/');
        return slash ? slash + 1 : path;
    };
    t.ctrhost_tree_copy = tree_copy;
    t.ctrhost_tree_remove = tree_remove;
    // A fixed time, so creation times can be compared exactly.
    t.ctrhost_time_wall_ms = [](void*) -> uint64_t { return 1700000000000ull; };
    t.ctrhost_sleep_ms = [](void* c, uint64_t ms) { of(c).sleeps.push_back(ms); };

    jobs.build_start = build_start;
    jobs.ensure_support = ensure_support;
    // Operations and summary use the same table, so a change a test makes to one of its callbacks
    // reaches both.
    operations.host = &table;
    operations.summary.host = &table;
    operations.summary.provider = {"docker", "Docker", "docker", "x86_64", 0};
    operations.jobs = &jobs;
    operations.context = this;
    operations.support_image_ensure = support_image;
    operations.publish_endpoints = fake_ops::publish;
}

// Adds the record and the runtime container but no state or configuration; a test that needs those
// adds them. Pass null as runtime_state to leave out the container, so that runtime_state reports
// "absent".
inline std::string OperationsFakeHost::add_managed(const std::string& name,
                                                   const char* runtime_state) {
    char id[container_id_size];
    fake_ops::new_identifier(this, id);
    // After the empty build context come created_at 1, 2 cpus, 1024 MB and the flags.
    records.push_back({id, "docker", name, fake_ops::default_name(id), "", 1, 2, 1024, 13});
    if (runtime_state) containers[fake_ops::default_name(id)] = runtime_state;
    return id;
}

// Zero cpus, memory and flags: the record sets no resources of its own. The container is stored
// under the given name and not the default one, so operations have to use the name in the record
// to find it.
inline std::string OperationsFakeHost::add_attached(const std::string& name,
                                                    const std::string& runtime_name) {
    char id[container_id_size];
    fake_ops::new_identifier(this, id);
    records.push_back({id, "docker", name, runtime_name, "", 1, 0, 0, 0});
    containers[runtime_name] = "running";
    return id;
}
