// A host table with two providers over an in-memory runtime, for the build, storage and state
// tests: records, state and configuration documents and files are maps, and the runtime's
// client keeps containers, images and volumes and can be told to fail the Nth create, start,
// stop or rename.
#pragma once

#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_build_jobs.h"
#include "containers/container_error.h"
#include "containers/container_host.h"
#include "containers/container_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace builds_fake {

// A container as the fake client keeps it. Its name is the key in Runtime::containers, so a rename
// has to move the entry.
struct FakeContainer {
    std::string id;
    std::string image;
    bool running = false;
};

// An image can have several tags, and commands may name it by its id or by any of them.
struct FakeImage {
    std::string id;
    std::vector<std::string> tags;
    bool managed_label = false;
    int64_t size = 1000;
};

// What one provider's client would know. The fields are filled by the test beforehand or changed
// by the commands that fake_run carries out, and the test reads them afterwards.
struct Runtime {
    std::map<std::string, FakeContainer> containers; // by name
    std::vector<FakeImage> images;
    std::vector<std::string> vanished_images; // listed, but gone when inspected
    std::set<std::string> volumes;
    std::map<std::string, int> fail_at; // verb -> the call number that fails (1-based)
    // Counted in fails(), so only for the verbs that are passed to it: create, rename, start, stop
    // and run. Other commands show up in the log alone.
    std::map<std::string, int> calls;
    std::vector<std::string> log; // every command line
    // "exec": the output of the first answer whose key occurs in the command line; none fails.
    std::vector<std::pair<std::string, std::string>> exec_answers;
    int next_id = 1;
};

// Everything a test sets up and inspects. The host table and the open providers keep plain
// pointers to it, so it must outlive them and all jobs.
struct Host {
    // Guards the data below and is held for one access at a time. It is separate from the
    // operation lock, which the code under test holds through whole operations while these
    // functions go on being called.
    std::recursive_mutex mutex;
    std::mutex operation;
    std::vector<ContainerRecord> records;
    std::map<std::string, ValuePtr> state;
    std::map<std::string, ValuePtr> configuration;
    std::map<std::string, std::string> files;
    // An entry comes into being at the first command for its provider, so a test needs to fill in
    // only what it wants to differ from an empty runtime.
    std::map<std::string, Runtime> runtimes; // by provider id
    // Destroying a thread that was not joined ends the program, so join_jobs has to run before the
    // host goes away.
    std::vector<std::thread> jobs;
    bool async_fails = false;
    uint64_t clock = 1700000000000;
    std::vector<std::string> notices;
    std::vector<std::string> state_writes; // member names in order, "" for a whole entry
};

// For the functions of the host table, whose context is the Host itself. Provider functions get a
// ProviderContext and must use pc() instead; the cast cannot notice a mix-up.
inline Host& of(void* context) {
    return *static_cast<Host*>(context);
}

// Made by fake_open for each opened provider and deleted by fake_close. The id selects which
// runtime the commands act on.
struct ProviderContext {
    Host* host;
    std::string provider;
};

inline ProviderContext& pc(void* context) {
    return *static_cast<ProviderContext*>(context);
}

// The list ends at a null pointer. "image" and "ls" become "image ls", without quotes, so a word
// that contains spaces cannot be told from several words in the log.
inline std::string joined(const char* const* arguments) {
    std::string line;
    for (size_t i = 0; arguments[i]; i++)
        line += (i ? " " : "") + std::string(arguments[i]);
    return line;
}

// Counts the call before comparing. With fail_at["start"] = 2 the first start works, the second
// fails and the third works again, which lets a test see how a retry or a rollback behaves.
inline bool fails(Runtime& runtime, const std::string& verb) {
    int n = ++runtime.calls[verb];
    auto it = runtime.fail_at.find(verb);
    return it != runtime.fail_at.end() && it->second == n;
}

// Writes the one-element array that an image inspect returns. Ids and tags are pasted in without
// escaping, so they must not contain quotes or backslashes.
inline void image_json(const FakeImage& image, ByteBuffer* out) {
    std::string tags;
    for (const std::string& tag : image.tags)
        tags += (tags.empty() ? "\"" : ",\"") + tag + "\"";
    std::string json = "[{\"Id\":\"" + image.id + "\",\"RepoTags\":[" + tags +
                       "],\"RepoDigests\":[],\"Size\":" + std::to_string(image.size) +
                       ",\"Config\":{\"Labels\":{" +
                       (image.managed_label ? "\"org.quernhaven.managed\":\"true\"" : "") +
                       "},\"Volumes\":{}}}]";
    bytebuf_append_str(*out, json.c_str());
}

// Works on the words after the caller has checked for at least two. Verbs other than ls also read
// a third, the id or tag of the image.
inline bool run_images(Runtime& runtime, const std::vector<std::string>& a, ByteBuffer* out) {
    if (a[1] == "ls") {
        for (const FakeImage& image : runtime.images)
            bytebuf_append_str(*out, (image.id + "\n").c_str());
        // These ids are only in the listing. A later inspect finds no such image and fails, just
        // as if the image had been deleted between the two commands.
        for (const std::string& id : runtime.vanished_images)
            bytebuf_append_str(*out, (id + "\n").c_str());
        return true;
    }
    for (size_t i = 0; i < runtime.images.size(); i++) {
        FakeImage& image = runtime.images[i];
        bool named = image.id == a[2];
        for (const std::string& tag : image.tags)
            named = named || tag == a[2];
        if (!named) continue;
        if (a[1] == "inspect") {
            image_json(image, out);
        } else if (a[1] == "rm" && image.id != a[2] && image.tags.size() > 1) {
            // As the engine does: a tag of an image with several only goes itself.
            image.tags.erase(std::find(image.tags.begin(), image.tags.end(), a[2]));
        } else if (a[1] == "rm") {
            // Reached by id, or by the last tag left. The erase ends the life of the image
            // reference, so the loop must not go on; the return below sees to that.
            runtime.images.erase(runtime.images.begin() + static_cast<long>(i));
        }
        // Any other verb on a known image also ends here and succeeds without changing anything.
        return true;
    }
    bytebuf_append_str(*out, "Error: No such image");
    return false;
}

// Handles the container verbs. The caller holds the host mutex and has made sure that there is at
// least one word.
inline bool run_containers(Runtime& runtime, const std::vector<std::string>& a, ByteBuffer* out) {
    const std::string& verb = a[0];
    if (verb == "ps") {
        // The format in the last word decides between names and ids. Filters are not applied: all
        // containers are listed, running or not.
        bool names = a.back() == "{{.Names}}";
        for (const auto& [name, container] : runtime.containers)
            bytebuf_append_str(*out, ((names ? name : container.id) + "\n").c_str());
        return true;
    }
    if (verb == "create") {
        // The planned failure comes before any change, so a failed create leaves no container
        // behind.
        if (fails(runtime, verb)) return false;
        // Relies on the order of the words: the name is the third and the image the last, as in
        // "create --name web alpine".
        std::string name = a[2];
        // Names are unique, as in a real engine. A caller that wants to reuse one has to rename or
        // remove the old container first.
        if (runtime.containers.count(name)) return false;
        FakeContainer container{"c" + std::to_string(runtime.next_id++), a.back(), false};
        runtime.containers[name] = container;
        bytebuf_append_str(*out, (container.id + "\n").c_str());
        return true;
    }
    // Clients may give either a name or an id. Names are the map's keys, but ids need this walk
    // through the entries.
    auto find = [&](const std::string& key) {
        for (auto it = runtime.containers.begin(); it != runtime.containers.end(); ++it)
            if (it->first == key || it->second.id == key) return it;
        return runtime.containers.end();
    };
    auto it = find(a.back());
    if (verb == "rename") {
        // Looked up again, because the last word of a rename is the new name, while the container
        // to move is the second word.
        it = find(a[1]);
        // fails() stands first so that the call is counted even when the container does not exist
        // or the new name is taken.
        if (fails(runtime, verb) || it == runtime.containers.end() ||
            runtime.containers.count(a[2]))
            return false;
        // Copied before the erase, which invalidates the iterator. Id, image and running state all
        // go along to the new name.
        FakeContainer moved = it->second;
        runtime.containers.erase(it);
        runtime.containers[a[2]] = moved;
        return true;
    }
    if (verb == "inspect") {
        if (it == runtime.containers.end()) return false;
        // Gives back the image text exactly as create received it, so a tag stays a tag and is not
        // resolved to an id.
        bytebuf_append_str(*out, ("[{\"Image\":\"" + it->second.image + "\"}]").c_str());
        return true;
    }
    // Counted before the container is looked up, so starts and stops of absent containers use up
    // call numbers too.
    if ((verb == "start" || verb == "stop") && fails(runtime, verb)) return false;
    if (it == runtime.containers.end()) return false;
    if (verb == "start") it->second.running = true;
    if (verb == "stop") it->second.running = false;
    if (verb == "rm") runtime.containers.erase(it);
    // A verb that is not handled here fails even if the last word happens to name a container.
    return verb == "start" || verb == "stop" || verb == "rm";
}

// Runs one command line against the provider's runtime. The mutex is held throughout, so commands
// from several jobs run one after another and the helpers need no lock of their own.
inline bool fake_run(void* context, const char* const* arguments, ByteBuffer* out) {
    ProviderContext& p = pc(context);
    std::lock_guard<std::recursive_mutex> guard(p.host->mutex);
    Runtime& runtime = p.host->runtimes[p.provider];
    // Logged before anything can fail, so refused commands are in the log as well. The exec branch
    // also reads this entry back.
    runtime.log.push_back(joined(arguments));
    std::vector<std::string> a;
    for (size_t i = 0; arguments[i]; i++)
        a.push_back(arguments[i]);
    if (a.empty()) return false;
    if (a[0] == "image" && a.size() >= 2) return run_images(runtime, a, out);
    if (a[0] == "volume" && a.size() == 3) {
        if (a[1] == "inspect") return runtime.volumes.count(a[2]) > 0;
        // Creating a volume that exists is reported as a failure, since insert gives false for a
        // duplicate.
        if (a[1] == "create") return runtime.volumes.insert(a[2]).second;
        return runtime.volumes.erase(a[2]) > 0;
    }
    if (a[0] == "run") { // the data-copy container: an export leaves its archive
        std::string folder;
        // The prefix is 17 characters long. From "type=bind,source=/tmp/x,target=/transfer" this
        // takes "/tmp/x", the host folder that the container would see as /transfer.
        for (const std::string& word : a)
            if (word.rfind("type=bind,source=", 0) == 0 &&
                word.find(",target=/transfer") != std::string::npos)
                folder = word.substr(17, word.find(",target=/transfer") - 17);
        // The word after -cpf is the archive path inside the container. Dropping the 9 characters
        // of "/transfer" turns "/transfer/a.tar" into "/a.tar", and with the folder the file
        // becomes "/tmp/x/a.tar".
        for (size_t i = 0; i + 1 < a.size(); i++)
            if (a[i] == "-cpf") p.host->files[folder + a[i + 1].substr(9)] = "data";
        // Checked after the archive was stored, so a run that is told to fail still leaves a file,
        // as an interrupted export would.
        return !fails(runtime, "run");
    }
    if (a[0] == "exec") {
        // The answers are tried in order, so a more specific key has to come before a general one.
        // An empty answer counts as success whatever the append returns for zero bytes.
        for (const auto& [key, answer] : runtime.exec_answers)
            if (runtime.log.back().find(key) != std::string::npos)
                return bytebuf_append(*out, answer.data(), answer.size()) || answer.empty();
        return false;
    }
    if (a[0] == "builder") {
        bytebuf_append_str(*out, "Deleted\nTotal reclaimed space: 1.5GB\n");
        return true;
    }
    if (a[0] == "system") {
        bytebuf_append_str(*out, "{\"Type\":\"Images\",\"Size\":\"1GB\"}\n"
                                 "{\"Type\":\"Build Cache\",\"Size\":\"512MiB\","
                                 "\"Reclaimable\":\"512MiB (66%)\"}\n");
        return true;
    }
    return run_containers(runtime, a, out);
}

inline char* fake_join(void*, const char* folder, const char* name) {
    return container_text_dup((std::string(folder) + "/" + name).c_str());
}

// Knows only the exact paths in the files map. A folder does not exist for this function even when
// files are stored below it.
inline bool fake_exists(void* context, const char* path) {
    Host& host = *pc(context).host;
    std::lock_guard<std::recursive_mutex> guard(host.mutex);
    return host.files.count(path) > 0;
}

inline bool fake_is_directory(void*, const char* path) {
    return std::strstr(path, "Persistent Data") == nullptr; // no legacy data folders
}

// Folders are not recorded: a file can be stored under any path without one.
inline bool fake_make_directory(void*, const char*) {
    return true;
}

// An empty file is a successful read, whatever the append returns for zero bytes. The size
// argument is ignored, so files of any length are returned.
inline bool fake_read(void* context, const char* path, uint64_t, ByteBuffer* out) {
    Host& host = *pc(context).host;
    std::lock_guard<std::recursive_mutex> guard(host.mutex);
    auto it = host.files.find(path);
    if (it == host.files.end()) return false;
    return bytebuf_append(*out, it->second.data(), it->second.size()) || it->second.empty();
}

inline bool fake_write(void* context, const char* path, const uint8_t* data, uint64_t length) {
    Host& host = *pc(context).host;
    std::lock_guard<std::recursive_mutex> guard(host.mutex);
    host.files[path].assign(reinterpret_cast<const char*>(data), length);
    return true;
}

inline bool fake_remove(void* context, const char* path) {
    Host& host = *pc(context).host;
    std::lock_guard<std::recursive_mutex> guard(host.mutex);
    return host.files.erase(path) > 0;
}

// Hands out a clone that the caller owns, so changes to it reach the host only through a save.
// Without a stored document the result is nullptr.
inline ValueNode* fake_configuration_load(void* context, const char* id) {
    Host& host = *pc(context).host;
    std::lock_guard<std::recursive_mutex> guard(host.mutex);
    auto it = host.configuration.find(id);
    return it == host.configuration.end() ? nullptr : value_clone(it->second.get());
}

// Stores a clone and leaves the document with the caller, unlike fake_state_set, which takes over
// the value it is given.
inline bool fake_configuration_save(void* context, const char* id, const ValueNode* document) {
    Host& host = *pc(context).host;
    std::lock_guard<std::recursive_mutex> guard(host.mutex);
    host.configuration[id].reset(value_clone(document));
    return true;
}

// Records the provider along with the name, so afterwards the record points to the runtime in
// which the container was created.
inline bool fake_save_runtime_name(void* context, const char* id, const char* name) {
    ProviderContext& p = pc(context);
    std::lock_guard<std::recursive_mutex> guard(p.host->mutex);
    for (ContainerRecord& record : p.host->records) {
        if (std::strcmp(record.id, id) != 0) continue;
        // The old text is freed before the new name is copied, so name must not point into this
        // record.
        std::free(record.runtime_name);
        std::free(record.provider);
        record.runtime_name = container_text_dup(name);
        record.provider = container_text_dup(p.provider.c_str());
        return true;
    }
    return false;
}

// Time stands still unless the test changes the field, which keeps time stamps predictable.
inline uint64_t fake_clock(void* context) {
    return pc(context).host->clock;
}

inline void fake_log(void* context, const char* text) {
    Host& host = *pc(context).host;
    std::lock_guard<std::recursive_mutex> guard(host.mutex);
    host.notices.push_back(std::string("log ") + text);
}

inline bool fake_open(void* context, const char* provider_id, const char*, int,
                      RuntimeProvider* out) {
    std::string id = provider_id ? provider_id : "";
    // A null id was turned into an empty one above and is refused here like any unknown provider,
    // before anything is allocated.
    if (id != "docker" && id != "other") return false;
    // Each open gets its own context, so every successful open needs one close.
    out->context = new ProviderContext{&of(context), id};
    out->cli_label = id == "docker" ? "docker" : "other";
    out->remove_verb = id == "docker" ? "rm" : "remove";
    out->is_docker = id == "docker";
    out->supports_init = 1;
    out->supports_stop_timeout = 1;
    out->path_separators = "/";
    out->provider_run = fake_run;
    out->provider_path_exists = fake_exists;
    out->provider_is_directory = fake_is_directory;
    out->provider_path_join = fake_join;
    out->provider_make_directory = fake_make_directory;
    out->provider_read_file = fake_read;
    out->provider_write_file = fake_write;
    out->provider_remove_file = fake_remove;
    out->provider_configuration_load = fake_configuration_load;
    out->provider_configuration_save = fake_configuration_save;
    out->provider_save_runtime_name = fake_save_runtime_name;
    out->provider_clock_ms = fake_clock;
    out->provider_log = fake_log;
    return true;
}

inline void fake_close(void*, RuntimeProvider* provider) {
    delete static_cast<ProviderContext*>(provider->context);
}

inline bool fake_records_list(void* context, ContainerRecord** out, uint64_t* count, ByteBuffer*) {
    Host& host = of(context);
    std::lock_guard<std::recursive_mutex> guard(host.mutex);
    *count = host.records.size();
    *out = static_cast<ContainerRecord*>(std::calloc(host.records.size() + 1, sizeof **out));
    // The array was allocated with one element more than there are records, so its size is not
    // zero even for an empty list.
    for (size_t i = 0; i < host.records.size(); i++) {
        const ContainerRecord& from = host.records[i];
        ContainerRecord& to = (*out)[i];
        // This copies the fixed fields but also the host's text pointers. The four lines after it
        // replace those with copies, so that clearing the list does not free the host's texts. A
        // new text field in the record needs such a line too.
        to = from;
        to.provider = container_text_dup(from.provider);
        to.display_name = container_text_dup(from.display_name);
        to.runtime_name = container_text_dup(from.runtime_name);
        to.build_context_path = container_text_dup(from.build_context_path);
    }
    return true;
}

inline void fake_runtime_name(void*, const char* id, char out[container_runtime_name_size]) {
    std::snprintf(out, container_runtime_name_size, "quernhaven-container-%s", id);
}

inline void fake_image_name(void*, const char* id, char out[container_image_name_size]) {
    std::snprintf(out, container_image_name_size, "quernhaven/container-%s:latest", id);
}

inline char* fake_container_folder(void*, const ContainerRecord* record, int) {
    return container_text_dup((std::string("/home/c/") + record->id).c_str());
}

// A path set in the record wins. An empty one counts as not set, which is what add_container
// stores, so its containers use the default folder.
inline char* fake_build_context_folder(void*, const ContainerRecord* record, int) {
    if (record->build_context_path && record->build_context_path[0])
        return container_text_dup(record->build_context_path);
    return container_text_dup((std::string("/home/c/") + record->id + "/BuildContext").c_str());
}

// Without an entry the result is an empty object and not nullptr, so callers can read members from
// it at once. Either way the caller owns it.
inline ValueNode* fake_state_load(void* context, const char* id) {
    Host& host = of(context);
    std::lock_guard<std::recursive_mutex> guard(host.mutex);
    auto it = host.state.find(id);
    return it == host.state.end() ? value_new_object() : value_clone(it->second.get());
}

// Takes over the value. Without a member the whole entry goes, without a value only that member
// goes, and otherwise the member is set.
inline void fake_state_set(void* context, const char* id, const char* member, ValueNode* value) {
    Host& host = of(context);
    std::lock_guard<std::recursive_mutex> guard(host.mutex);
    host.state_writes.push_back(member ? member : "");
    if (!member) {
        host.state.erase(id);
        // Nothing is stored in this case, so a value that came along is freed here.
        value_free(value);
        return;
    }
    ValuePtr& entry = host.state[id];
    if (!entry) entry.reset(value_new_object());
    if (value)
        value_object_set(entry.get(), member, value);
    else
        value_object_remove(entry.get(), member);
    // An entry without members is removed, so a test can check for leftovers by looking at the
    // map. This has to come last, because the erase ends the life of the entry reference.
    if (value_count(entry.get()) == 0) host.state.erase(id);
}

inline const char* fake_runtime_state(void* context, const ContainerRecord* record) {
    Host& host = of(context);
    std::lock_guard<std::recursive_mutex> guard(host.mutex);
    char buffer[container_runtime_name_size];
    // A table with only the naming function is enough here, so the state is looked up under the
    // same name that the code under test uses.
    ContainerHost table{};
    table.ctrhost_runtime_name = fake_runtime_name;
    const char* name = ctrhost_runtime_name_of(table, *record, buffer);
    // A record without a provider is treated as belonging to docker.
    Runtime& runtime = host.runtimes[record->provider ? record->provider : "docker"];
    auto it = runtime.containers.find(name);
    if (it == runtime.containers.end()) return "absent";
    return it->second.running ? "running" : "stopped";
}

// Starts a real thread at once. The mutex is held until the thread is in the list, so join_jobs
// cannot miss it. With async_fails set the function is not called.
inline bool fake_run_async(void* context, CtrAsyncFunction function, void* argument) {
    Host& host = of(context);
    std::lock_guard<std::recursive_mutex> guard(host.mutex);
    if (host.async_fails) return false;
    host.jobs.emplace_back(function, argument);
    return true;
}

// Locks a plain mutex: the same thread must not lock it twice, and the thread that locked it has
// to unlock it.
inline void fake_lock(void* context) {
    of(context).operation.lock();
}

inline void fake_unlock(void* context) {
    of(context).operation.unlock();
}

// Serves for started and stopped alike, so the notices tell which container was reported but not
// which of the two happened.
inline void fake_notice(void* context, const char* id) {
    Host& host = of(context);
    std::lock_guard<std::recursive_mutex> guard(host.mutex);
    host.notices.push_back(std::string("notice ") + id);
}

inline bool fake_image_remove(void*, const ContainerRecord*, const char*, ByteBuffer*) {
    return true;
}

inline void fake_changed(void* context) {
    Host& host = of(context);
    std::lock_guard<std::recursive_mutex> guard(host.mutex);
    host.notices.push_back("changed");
}

// The array is static because the table keeps the pointer after this call. The count set in
// table() has to match its length.
inline const char* const* provider_ids() {
    static const char* const ids[] = {"docker", "other"};
    return ids;
}

inline ContainerHost table(Host& host) {
    ContainerHost t;
    // Entries that are not filled in below are null instead of random, so a missing function shows
    // up as a null call.
    std::memset(&t, 0, sizeof t);
    t.context = &host;
    t.host_noun = "computer";
    t.provider_ids = provider_ids();
    t.provider_count = 2;
    t.ctrhost_provider_open = fake_open;
    t.ctrhost_provider_close = fake_close;
    t.ctrhost_records_list = fake_records_list;
    t.ctrhost_runtime_name = fake_runtime_name;
    t.ctrhost_image_name = fake_image_name;
    t.ctrhost_container_folder = fake_container_folder;
    t.ctrhost_build_context_folder = fake_build_context_folder;
    t.ctrhost_state_load = fake_state_load;
    t.ctrhost_state_set = fake_state_set;
    t.ctrhost_runtime_state = fake_runtime_state;
    t.ctrhost_image_remove = fake_image_remove;
    t.ctrhost_container_stopped = fake_notice;
    t.ctrhost_container_started = fake_notice;
    t.ctrhost_containers_changed = fake_changed;
    t.ctrhost_run_async = fake_run_async;
    t.ctrhost_operation_lock = fake_lock;
    t.ctrhost_operation_unlock = fake_unlock;
    return t;
}

// A managed container on the provider with a Dockerfile in its build context.
inline void add_container(Host& host, const char* id, const char* provider,
                          const std::string& dockerfile) {
    // Takes no lock, so containers are added while no job is running.
    ContainerRecord record;
    std::memset(&record, 0, sizeof record);
    std::snprintf(record.id, sizeof record.id, "%s", id);
    record.provider = container_text_dup(provider);
    record.display_name = container_text_dup("c");
    record.runtime_name = container_text_dup("");
    record.build_context_path = container_text_dup("");
    record.flags = container_record_new_flags;
    // Copies the text pointers and not the texts. From here on the host's list owns them, and
    // free_records releases them.
    host.records.push_back(record);
    // The same path that fake_build_context_folder returns for a record without a path of its own,
    // so a build finds this Dockerfile.
    host.files[std::string("/home/c/") + id + "/BuildContext/Dockerfile"] = dockerfile;
    host.configuration[id].reset(container_configuration_empty());
}

// Goes on until the list is empty, so jobs that were started by other jobs are waited for as well.
inline void join_jobs(Host& host) {
    for (;;) {
        std::thread job;
        {
            std::lock_guard<std::recursive_mutex> guard(host.mutex);
            if (host.jobs.empty()) return;
            job = std::move(host.jobs.back());
            host.jobs.pop_back();
        }
        // Joined outside the lock. A running job needs the mutex for its own calls, and waiting
        // for it while holding the mutex would block both for good.
        job.join();
    }
}

// Takes no lock, so it belongs after join_jobs, when no job can read the records any more.
inline void free_records(Host& host) {
    for (ContainerRecord& record : host.records)
        container_record_clear(record);
    host.records.clear();
}

} // namespace builds_fake
