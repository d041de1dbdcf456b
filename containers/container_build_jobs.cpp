/*
 * Builds a container's image in a background job, then replaces or converts the runtime container
 * and publishes the outcome as host state. container_build_start claims the container, queues a
 * BuildJob and returns; container_build_job later copies data if there is a source, then calls
 * container_build_run, which does the work under the host's operation lock. A rebuild goes through
 * replace, whose Replacement record tells rollback what to undo; a runtime change goes through
 * build_job_convert. A mutex-guarded list of live job ids serves the count, wait and liveness
 * queries. In every ending transientState is cleared after the outcome has been written.
 */
#include "containers/container_build_jobs.h"

#include "common/json_reader.h"
#include "common/value_tree.h"
#include "containers/container_build_jobs_steps.h"
#include "containers/container_build_progress.h"
#include "containers/container_configuration.h"
#include "containers/container_create_arguments.h"
#include "containers/container_dockerfile.h"
#include "containers/container_error.h"
#include "containers/container_state.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const kImageBuildFailed =
    "The image build failed. The existing container was retained. See the container runtime log.";
constexpr uint64_t kLogInError = 65536; // of build.log, in lastError

// Borrowed, not owned: the table passed to container_image_builder_set must live as long as builds
// may use it. While it is null, every build fails with kImageBuildFailed.
std::atomic<const ContainerImageBuilder*> image_builder{nullptr};
// Guards live_jobs, and is the mutex that jobs_ended waits with.
std::mutex jobs_mutex;
std::condition_variable jobs_ended;
// A multiset because one id can be listed twice for a moment: a job clears transientState before
// it calls job_ended, so a new job for the same container can be claimed and listed while the old
// entry is still there.
std::multiset<std::string> live_jobs;

// Must run before the job is handed to the host, and each call needs one matching job_ended, or
// container_build_jobs_wait would run into its timeout.
void job_began(const char* id) {
    std::lock_guard<std::mutex> guard(jobs_mutex);
    live_jobs.insert(id);
}

void job_ended(const char* id) {
    std::lock_guard<std::mutex> guard(jobs_mutex);
    auto it = live_jobs.find(id);
    // Erasing by iterator removes a single entry. Erasing by key would also drop a second job
    // listed under the same id.
    if (it != live_jobs.end()) live_jobs.erase(it);
    // Each waiter checks for an empty list again after waking, so notifying while other jobs are
    // still live does no harm.
    jobs_ended.notify_all();
}

} // namespace

// Build logs may hold any bytes: those that start no character are replaced.
ValueNode* build_job_text_value(const char* text) {
    return value_new_string_lossy(text ? text : "", text ? std::strlen(text) : 0);
}

// Takes ownership of `value` in both cases: it goes to the host, or is freed when the host keeps
// no state. Callers therefore never free what they pass. A null `value` is how this code clears a
// member such as transientState.
void build_job_set_state(const ContainerHost& host, const char* id, const char* member,
                         ValueNode* value) {
    if (host.ctrhost_state_set)
        host.ctrhost_state_set(host.context, id, member, value);
    else
        value_free(value);
}

// `message` must not be null, since its length is measured. It is published twice, as the output
// of the failed progress value and as lastError, while `detail` appears in the progress only.
void build_job_set_failed(const ContainerHost& host, const char* id, const char* detail,
                          const char* message) {
    build_job_set_state(host, id, "buildProgress",
                        build_progress_value("failed", detail,
                                             reinterpret_cast<const uint8_t*>(message),
                                             std::strlen(message), nullptr));
    build_job_set_state(host, id, "lastError", build_job_text_value(message));
    // Last: whoever sees the job ended sees its outcome too.
    build_job_set_state(host, id, "transientState", nullptr);
}

bool build_job_run_list(const RuntimeProvider& provider, const std::vector<std::string>& arguments,
                        ByteBuffer* out) {
    // The pointers refer to the strings in `arguments`, which must stay unchanged until the
    // command returns. The list ends with a null pointer because its length is not passed along.
    std::vector<const char*> list;
    for (const std::string& argument : arguments)
        list.push_back(argument.c_str());
    list.push_back(nullptr);
    return provider_run_capture(provider, list.data(), out);
}

// `name` may be a runtime name or a container id: rollback passes the new id, replace passes a
// name. A provider without its own remove verb gets "rm".
bool build_job_rm_force(const RuntimeProvider& provider, const std::string& name) {
    return build_job_run_list(
        provider, {provider.remove_verb ? provider.remove_verb : "rm", "--force", name}, nullptr);
}

// Cuts at the first CR or LF and then drops trailing spaces and tabs, so "4f2a \r\nnote" gives
// "4f2a". Text that begins with a line break gives an empty string, which
// build_job_create_container treats as failure.
std::string build_job_first_line_of(std::string text) {
    size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

namespace {

std::string first_line(const ByteBuffer& output) {
    return build_job_first_line_of(std::string(output.c_str(), output.length));
}

// What the replacement did, for the rollback and the notices.
struct Replacement {
    std::string standard_name;
    std::string old_name; // how the old container is addressed now
    // Name that a Docker container is moved to while the new one takes over its standard name.
    std::string parking_name;
    // Empty until creation has succeeded, which tells rollback that there is no new container to
    // remove.
    std::string new_id;
    bool parked = false;
    // Set only where the old container had to go before the new one was created. From then on
    // rollback has nothing to restart. The removal at the end of a successful replacement does not
    // set it.
    bool old_removed = false;
    // True only when this job did the stopping, so rollback does not start a container that was
    // already stopped before.
    bool old_stopped = false;
    bool started_new = false;
    bool changed = false; // the runtime container changed
};

// Undoes a failed replacement in reverse order, guided by the flags in `r`. The caller sets its
// own error first, because the lines added here are appended behind it.
void rollback(const RuntimeProvider& provider, Replacement& r, ByteBuffer* error) {
    // The new container goes first because it was created under the standard name, which the
    // parked one needs back in the next step.
    if (!r.new_id.empty()) build_job_rm_force(provider, r.new_id);
    if (r.parked) {
        if (!build_job_run_list(provider, {"rename", r.parking_name, r.standard_name}, nullptr)) {
            // The replacement's own message stays first; this one says what is left.
            bytebuf_append_error_line(error, "The replacement failed, and the previous container "
                                             "could not get its name back. Its data was retained.");
            return;
        }
        r.parked = false;
        // The restart below addresses the container by old_name, so it has to follow the rename
        // back.
        r.old_name = r.standard_name;
    }
    if (r.old_stopped && !r.old_removed) {
        ByteBuffer ignored;
        if (!provider_start_container(provider, r.old_name.c_str(), "", ignored))
            bytebuf_append_error_line(error, "The replacement failed, and the previous container "
                                             "could not restart. Its data was retained.");
    }
}

// Carries the arguments of set_realized through the untyped callback pointer. Both members are
// borrowed from the caller of build_job_store_realized.
struct RealizedChange {
    const BuildDescription* build;
    const char* dockerfile;
};

// Callback for container_configuration_update: it edits the loaded configuration in place, and its
// result says whether the member was stored.
bool set_realized(ValueNode* configuration, void* argument) {
    const RealizedChange& change = *static_cast<RealizedChange*>(argument);
    const BuildDescription& build = *change.build;
    ContainerRealizedInputs inputs;
    inputs.dockerfile = change.dockerfile;
    inputs.cpus = build.cpus;
    inputs.memory_mb = build.memory_mb;
    // An empty path stands for the default build context; the folder is recorded only when the
    // container has a custom one.
    inputs.build_context_path = build.custom_build_context ? build.build_context_folder : "";
    inputs.self_modifying = build.self_modifying != 0;
    ValueNode* realized = container_realized_make(configuration, inputs);
    // The setter takes ownership of `realized` even when it fails, so there is nothing to free
    // here.
    return realized && value_object_set(configuration, "realized", realized);
}

} // namespace

// Reload, set `realized`, save: the volume entries that the build recorded stay.
bool build_job_store_realized(const RuntimeProvider& provider, const BuildDescription& build,
                              const char* dockerfile) {
    RealizedChange change{&build, dockerfile};
    return container_configuration_update(provider, build.record.id, set_realized, &change);
}

// The caller owns the result. A configuration that cannot be loaded is replaced by an empty one,
// so callers cannot tell the two cases apart. The configuration mutex is a plain std::mutex, so
// calling this while holding it would deadlock.
ValueNode* build_job_configuration_load(const RuntimeProvider& provider, const char* id) {
    std::lock_guard<std::mutex> guard(container_configuration_mutex());
    ValueNode* configuration = provider.provider_configuration_load
                                   ? provider.provider_configuration_load(provider.context, id)
                                   : nullptr;
    return configuration ? configuration : container_configuration_empty();
}

// Steps 1 and 2: the final Dockerfile and the image with its declared volumes.
bool build_job_build_image(const RuntimeProvider& provider, const BuildDescription& build,
                           std::string& dockerfile, ByteBuffer* error) {
    char* path = provider_path_join_checked(provider, build.build_context_folder, "Dockerfile");
    ValueText text(provider_read_text(provider, path));
    std::free(path);
    ValuePtr configuration(build_job_configuration_load(provider, build.record.id));
    const char* invalid = container_configuration_validate(provider, configuration.get());
    if (invalid) {
        bytebuf_set_error(error, "%s", invalid);
        return false;
    }
    if (!text || !text.get()[0]) {
        bytebuf_set_error(error, "The container configuration is invalid.");
        return false;
    }
    // `final_text` is the migrated Dockerfile and goes to the builder only. The caller gets the
    // text as it was read, and that is what is later stored as the realized Dockerfile.
    ValueText final_text(dockerfile_migrate_for_build(provider, build, text.get(), error));
    if (!final_text) {
        bytebuf_set_error(error, "The container configuration is invalid.");
        return false;
    }
    dockerfile = text.get();
    // Loaded once, so the build and the volume recording use the same table even if another one is
    // set in between.
    const ContainerImageBuilder* builder = image_builder.load();
    ByteBuffer output;
    if (!builder || !builder->image_build ||
        !builder->image_build(provider, build, final_text.get(), output)) {
        bytebuf_set_error(error, "%s", kImageBuildFailed);
        return false;
    }
    if (builder->image_volumes_record) {
        // Recording runs under the configuration mutex, so the callback must not lock it again.
        // The configuration above was loaded before this point for the same reason. A null result
        // means success, otherwise it is the error message.
        std::lock_guard<std::mutex> guard(container_configuration_mutex());
        const char* message =
            builder->image_volumes_record(provider, build.record.id, build.image_tag);
        if (message) {
            bytebuf_set_error(error, "%s", message);
            return false;
        }
    }
    return true;
}

// Turns the build description and the saved configuration into a create command and runs it.
// `new_id` is the first line of the command's output; empty output counts as failure even when the
// command itself succeeded. The container is created here but not started.
bool build_job_create_container(const ContainerHost* host, const RuntimeProvider& provider,
                                const BuildDescription& build, const char* name,
                                std::string& new_id, ByteBuffer* error) {
    // Read after the volumes were recorded, so their entries are in it.
    ValuePtr configuration(build_job_configuration_load(provider, build.record.id));
    ContainerCreateInputs inputs;
    inputs.id = build.record.id;
    inputs.container_folder = build.container_folder;
    inputs.build_context_folder = build.build_context_folder;
    inputs.self_modifying = build.self_modifying != 0;
    inputs.cpus = build.cpus;
    inputs.memory_mb = build.memory_mb;
    inputs.image_tag = build.image_tag;
    inputs.host = host;
    std::vector<std::string> arguments;
    ByteBuffer output;
    if (!container_create_arguments(provider, inputs, name, configuration.get(), arguments,
                                    error) ||
        !build_job_run_list(provider, arguments, &output))
        return false;
    new_id = first_line(output);
    return !new_id.empty();
}

namespace {

// Builds the image before touching the old container, so a failed build leaves it as it was. Then
// it frees the standard name if needed, creates the new container, stops the old one, starts the
// new one and saves its name. A failure in the steps from creation to saving the name goes through
// rollback; after that the replacement stands.
bool replace(const ContainerHost& host, const RuntimeProvider& provider,
             const BuildDescription& build, Replacement& r, ByteBuffer* error) {
    std::string dockerfile;
    if (!build_job_build_image(provider, build, dockerfile, error)) return false;
    char standard[container_runtime_name_size] = "";
    if (host.ctrhost_runtime_name)
        host.ctrhost_runtime_name(host.context, build.record.id, standard);
    r.standard_name = standard;
    r.old_name = build.existing_runtime_name;
    bool exists = !r.old_name.empty();
    // Only an old container that holds the standard name is in the way of the new one. Under
    // another name it can stay where it is until the end.
    bool is_standard = exists && r.old_name == r.standard_name;
    // The new container takes over the old running state: running is replaced by running, and
    // stopped by stopped. When there was no container, the new one is started.
    bool start_new = !exists || build.running;
    // The 32 extra bytes cover the suffix: "-replaced-" takes 10 and the largest 64-bit number 20,
    // which makes 30. With name "web" and clock 1700 the result is "web-replaced-1700".
    char parking[container_runtime_name_size + 32];
    uint64_t now = provider.provider_clock_ms ? provider.provider_clock_ms(provider.context) : 0;
    std::snprintf(parking, sizeof parking, "%s-replaced-%llu", standard,
                  static_cast<unsigned long long>(now));
    r.parking_name = parking;
    const char* step = nullptr;
    // Sets the message and returns false, so a step can fail in one statement. It does not roll
    // back; callers that have already changed something must do that themselves.
    auto fail = [&](const char* message) {
        bytebuf_set_error(error, "%s", message);
        return false;
    };
    if (is_standard) {
        if (provider.is_docker) {
            // A rename leaves the old container running and whole, so it can be put back if a
            // later step fails. Nothing has changed yet when the rename itself fails, so no
            // rollback is needed.
            if (!build_job_run_list(provider, {"rename", r.standard_name, r.parking_name}, nullptr))
                return fail("Could not rename the existing container for replacement.");
            r.parked = true;
            r.old_name = r.parking_name;
        } else {
            // Without the rename, the old container must be stopped and removed before its name is
            // free. A failed stop returns directly, as nothing was changed.
            if (build.running) {
                if (!provider_run_verb(provider, "stop", nullptr, r.standard_name.c_str()))
                    return fail("Could not stop the existing container for replacement.");
                r.old_stopped = true;
            }
            if (!build_job_rm_force(provider, r.standard_name)) {
                fail("Could not remove the existing container for replacement.");
                // The old container still exists but may have been stopped just above; rollback
                // starts it again in that case.
                rollback(provider, r, error);
                return false;
            }
            r.old_removed = true;
            // Set this early because the old container is gone even if a later step fails, and
            // container_build_run must then still report it as stopped.
            r.changed = true;
        }
    }
    step = "Could not create the replacement container. The existing container was retained.";
    bool ok = build_job_create_container(&host, provider, build, r.standard_name.c_str(), r.new_id,
                                         error);
    // The old container is stopped only now, after the new one exists, so a failed creation does
    // not interrupt it. It is skipped when the branch above already stopped or removed it.
    if (ok && build.running && exists && !r.old_removed && !r.old_stopped) {
        step = "Could not stop the existing container for replacement.";
        ok = provider_run_verb(provider, "stop", nullptr, r.old_name.c_str());
        r.old_stopped = ok;
    }
    if (ok && start_new) {
        ByteBuffer started;
        const char* message = r.old_removed
                                  ? "The replacement container could not start."
                                  : "The replacement container could not start. The previous "
                                    "container was retained.";
        ok = provider_start_container(provider, r.new_id.c_str(), message, started);
        if (!ok) {
            bytebuf_set_error(error, "%s", started.c_str());
            // The start call has given its own message, so the general one below must not replace
            // it.
            step = nullptr;
        }
        r.started_new = ok;
    }
    // Last step that can still be rolled back. A provider that cannot save the name counts as a
    // failure.
    if (ok) {
        step = "The replacement container could not be registered. The previous container was "
               "retained.";
        ok = provider.provider_save_runtime_name &&
             provider.provider_save_runtime_name(provider.context, build.record.id,
                                                 r.standard_name.c_str());
    }
    if (!ok) {
        if (step) bytebuf_set_error(error, "%s", step);
        rollback(provider, r, error);
        return false;
    }
    r.changed = true;
    // The new container is already in service, so a leftover old one is only logged and does not
    // fail the job. After a rename, old_name is the parking name here.
    if (exists && !r.old_removed && !build_job_rm_force(provider, r.old_name) &&
        provider.provider_log) {
        std::string line = "Could not remove replaced container " + r.old_name;
        provider.provider_log(provider.context, line.c_str());
    }
    // No rollback from here on, since the old container may already have been removed. The result
    // is false although the container was replaced.
    if (!build_job_store_realized(provider, build, dockerfile.c_str()))
        return fail("The container was rebuilt, but its saved build state could not be updated.");
    return true;
}

// The message with at most the last 64 KiB of build.log behind it.
std::string failure_text(const RuntimeProvider& provider, const BuildDescription& build,
                         const ByteBuffer& error) {
    std::string message = bytebuf_has_error(&error) ? error.c_str() : container_build_failed;
    char* path = provider_path_join_checked(provider, build.container_folder, "build.log");
    ValueText log(provider_read_text(provider, path));
    std::free(path);
    if (log && log.get()[0]) {
        // A log of 100000 bytes is read from offset 34464, which leaves its last 65536; a log up
        // to that size is kept from the start.
        size_t length = std::strlen(log.get());
        size_t start = length > kLogInError ? length - kLogInError : 0;
        // Bytes of the form 10xxxxxx continue a UTF-8 character. Skipping them keeps the text from
        // starting in the middle of one that the cut has split.
        while (start < length && (static_cast<uint8_t>(log.get()[start]) & 0xC0) == 0x80)
            start++;
        message += "\n";
        message.append(log.get() + start);
    }
    return message;
}

void remove_previous_image(const ContainerHost& host, const RuntimeProvider& own,
                           const ContainerRecord& record) {
    ByteBuffer error;
    if (!host.ctrhost_image_remove ||
        host.ctrhost_image_remove(host.context, &record, record.provider, &error))
        return;
    if (!own.provider_log) return;
    std::string line =
        std::string("Could not remove the previous image of ") + record.id + ": " + error.c_str();
    own.provider_log(own.context, line.c_str());
}

// Runs before each build attempt, so that failure_text cannot attach the log of an earlier build
// to a new error.
void remove_build_log(const RuntimeProvider& provider, const BuildDescription& build) {
    char* path = provider_path_join_checked(provider, build.container_folder, "build.log");
    if (path && provider.provider_remove_file)
        provider.provider_remove_file(provider.context, path);
    std::free(path);
}

} // namespace

void container_image_builder_set(const ContainerImageBuilder* builder) {
    image_builder.store(builder);
}

// Frees the owned parts and zeroes the rest, which leaves no dangling pointers behind. It also
// accepts a description that container_build_description_make filled only partly.
void container_build_description_clear(BuildDescription& build) {
    container_record_clear(build.record);
    std::free(build.container_folder);
    std::free(build.build_context_folder);
    std::memset(&build, 0, sizeof build);
}

// Fills `out` with copies, so it does not depend on `record` afterwards. `provider_id` is the
// runtime to build for, which during a conversion differs from record.provider; the CPU and memory
// values are worked out for it. On false, `out` may be partly filled and still has to be cleared.
bool container_build_description_make(const ContainerHost& host, const ContainerRecord& record,
                                      const char* provider_id, const char* runtime_state,
                                      BuildDescription& out) {
    // Overwrites without freeing, so `out` must not own anything yet.
    std::memset(&out, 0, sizeof out);
    std::memcpy(out.record.id, record.id, sizeof out.record.id);
    out.record.provider = container_text_dup(record.provider);
    out.record.display_name = container_text_dup(record.display_name);
    out.record.runtime_name = container_text_dup(record.runtime_name);
    out.record.build_context_path = container_text_dup(record.build_context_path);
    out.record.created_at = record.created_at;
    out.record.cpus = record.cpus;
    out.record.memory_mb = record.memory_mb;
    out.record.flags = record.flags;
    out.custom_build_context = record.build_context_path && record.build_context_path[0];
    out.self_modifying = (record.flags & container_record_self_modifying) != 0;
    if (host.ctrhost_container_folder)
        out.container_folder = host.ctrhost_container_folder(host.context, &record, 1);
    if (host.ctrhost_build_context_folder)
        out.build_context_folder =
            host.ctrhost_build_context_folder(host.context, &record, !out.custom_build_context);
    out.cpus = ctrhost_effective_cpus(host, provider_id, record.cpus);
    out.memory_mb = ctrhost_effective_memory(host, provider_id, record.memory_mb);
    if (host.ctrhost_image_name) host.ctrhost_image_name(host.context, record.id, out.image_tag);
    // A missing state counts as "absent". "absent" leaves existing_runtime_name empty, which
    // replace reads as no old container; "running" sets both the name and `running`; any other
    // state sets the name only.
    const char* state = runtime_state ? runtime_state : "absent";
    if (std::strcmp(state, "absent") != 0) {
        char buffer[container_runtime_name_size];
        std::snprintf(out.existing_runtime_name, sizeof out.existing_runtime_name, "%s",
                      ctrhost_runtime_name_of(host, record, buffer));
    }
    out.running = std::strcmp(state, "running") == 0;
    return out.record.provider && out.container_folder && out.build_context_folder;
}

// Claims the container, publishes the first progress and queues the job. True means only that the
// job was accepted; how it ended is found in the host state. `source_id` asks for a data copy
// before the build and `new_provider` for a conversion; either may be null.
bool container_build_start(const ContainerHost& host, const char* id, const char* source_id,
                           const char* new_provider, const char* transient_state,
                           ByteBuffer* error) {
    // The claim comes before any other state change, so a refused second request does not
    // overwrite the progress of the running job.
    if (!container_state_claim_transient(host, id, transient_state)) {
        bytebuf_set_error(error, "The container is already rebuilding.");
        return false;
    }
    build_job_set_state(host, id, "lastError", build_job_text_value(""));
    build_job_set_state(host, id, "terminalShell", nullptr);
    const char* detail = new_provider ? "Preparing the container for its new runtime…"
                                      : "Preparing the container build…";
    build_job_set_state(host, id, "buildProgress",
                        build_progress_value("preparing", detail, nullptr, 0, nullptr));
    BuildJob* job = static_cast<BuildJob*>(std::calloc(1, sizeof(BuildJob)));
    bool started = false;
    if (job) {
        // The job keeps the address of `host`, not a copy, so the host must outlive the job.
        job->host = &host;
        std::snprintf(job->id, sizeof job->id, "%s", id);
        std::snprintf(job->source_id, sizeof job->source_id, "%s", source_id ? source_id : "");
        job->new_provider = new_provider ? container_text_dup(new_provider) : nullptr;
        // Listed before the hand-over because the job may finish before ctrhost_run_async returns.
        // Its job_ended would then find no entry, and a later insertion would stay in the list for
        // good.
        job_began(job->id);
        // Once the host accepts, container_build_job owns `job` and frees it, so it is not touched
        // here again. A host that returns false must not run the job, as it is freed below.
        started = (!new_provider || job->new_provider) && host.ctrhost_run_async &&
                  host.ctrhost_run_async(host.context, container_build_job, job);
        if (!started) {
            job_ended(job->id);
            std::free(job->new_provider);
            std::free(job);
        }
    }
    if (started) return true;
    // The state says so too, instead of a "preparing" that never ends.
    build_job_set_failed(host, id, container_build_not_started, container_build_not_started);
    bytebuf_set_error(error, "%s", container_build_not_started);
    return false;
}

// Rebuilds on the current runtime, without a data copy. Only containers with the managed flag are
// accepted, and this is checked before anything is claimed.
bool container_rebuild_request(const ContainerHost& host, const ContainerRecord& record,
                               ByteBuffer* error) {
    if (!(record.flags & container_record_managed)) {
        bytebuf_set_error(error, "This container is managed outside Quern Haven. Its Dockerfile "
                                 "and runtime cannot be changed here.");
        return false;
    }
    return container_build_start(host, record.id, nullptr, nullptr, "creating", error);
}

// Entry point on the host's worker; it owns `argument`. A failed data copy ends the job without a
// build. The copy and the build each take and release the operation lock themselves, so it must
// not be held here.
void container_build_job(void* argument) {
    BuildJob* job = static_cast<BuildJob*>(argument);
    const ContainerHost& host = *job->host;
    ByteBuffer error;
    if (job->source_id[0] && !container_data_copy(host, job->source_id, job->id, &error)) {
        build_job_set_failed(host, job->id, "The container could not be duplicated.",
                             bytebuf_has_error(&error)
                                 ? error.c_str()
                                 : "Could not copy the container's persistent data.");
        ctrhost_notify_changed(host);
    } else {
        container_build_run(host, job->id, job->new_provider);
    }
    // Comes after the outcome is published, so whoever waits for the list to empty finds the final
    // state. It reads job->id and therefore must precede the free.
    job_ended(job->id);
    std::free(job->new_provider);
    std::free(job);
}

// Archives the source's declared persistent data into the new container's folder. A running source
// is stopped for the copy and started again afterwards, also when the copy failed. The operation
// lock is held throughout, and all exits run through the common cleanup at the end.
bool container_data_copy(const ContainerHost& host, const char* source_id, const char* new_id,
                         ByteBuffer* error) {
    if (host.ctrhost_operation_lock) host.ctrhost_operation_lock(host.context);
    ContainerRecord source;
    // Zeroed so that container_record_clear at the end also works when the record was not found.
    std::memset(&source, 0, sizeof source);
    bool ok = container_find(host, source_id, source, error);
    RuntimeProvider provider;
    bool opened = ok && ctrhost_provider_create(host, source.provider ? source.provider : "",
                                                &source, 0, provider);
    if (ok && !opened) bytebuf_set_error(error, "%s", container_runtime_unavailable);
    ok = opened;
    bool running = false;
    char buffer[container_runtime_name_size];
    const char* name = ok ? ctrhost_runtime_name_of(host, source, buffer) : "";
    if (ok && host.ctrhost_runtime_state)
        running = std::strcmp(host.ctrhost_runtime_state(host.context, &source), "running") == 0;
    if (ok && running) {
        ok = provider_run_verb(provider, "stop", nullptr, name);
        if (!ok) bytebuf_set_error(error, "Could not stop the source container to copy its data.");
        if (ok && host.ctrhost_container_stopped)
            host.ctrhost_container_stopped(host.context, source_id);
    }
    if (ok) {
        ContainerRecord target;
        std::memset(&target, 0, sizeof target);
        std::snprintf(target.id, sizeof target.id, "%s", new_id);
        char* source_folder = host.ctrhost_container_folder
                                  ? host.ctrhost_container_folder(host.context, &source, 0)
                                  : nullptr;
        char* target_folder = host.ctrhost_container_folder
                                  ? host.ctrhost_container_folder(host.context, &target, 1)
                                  : nullptr;
        char* archives = provider_path_join_checked(provider, target_folder, "Volume Archives");
        // The list of entries comes from the new container's configuration, so that must have been
        // saved before the job runs. The data itself is read from the source.
        ValuePtr configuration(build_job_configuration_load(provider, new_id));
        const ValueNode* data = value_object_get(configuration.get(), "persistentData");
        for (uint64_t i = 0; ok && i < value_count(data); i++) {
            const ValueNode* entry = value_array_at(data, i);
            ValueText data_id(value_object_get_string(entry, "id"));
            // Entries that are not declared or have no usable id are passed over without failing
            // the copy.
            if (!value_is_declared(entry) || !data_id) continue;
            ok = container_data_tar(provider, source_id, source_folder, data_id.get(), archives,
                                    false);
            if (!ok) bytebuf_set_error(error, "Could not copy the container's persistent data.");
        }
        std::free(archives);
        std::free(source_folder);
        std::free(target_folder);
        if (running) {
            ByteBuffer ignored;
            bool restarted = provider_start_container(provider, name, "", ignored);
            if (restarted && host.ctrhost_container_started)
                host.ctrhost_container_started(host.context, source_id);
            // A failed restart becomes the error only when the copy went well; otherwise the
            // copy's own message is kept.
            if (!restarted && ok) {
                bytebuf_set_error(error, "The source container's data was copied, but it could "
                                         "not start again.");
                ok = false;
            }
        }
    }
    if (opened) ctrhost_provider_free(host, provider);
    container_record_clear(source);
    if (host.ctrhost_operation_unlock) host.ctrhost_operation_unlock(host.context);
    return ok;
}

// Runs one build from start to published outcome under the operation lock. A null `new_provider`
// rebuilds in place through replace, otherwise the container is converted. It returns nothing:
// success or failure shows in buildProgress and lastError.
void container_build_run(const ContainerHost& host, const char* id, const char* new_provider) {
    if (host.ctrhost_operation_lock) host.ctrhost_operation_lock(host.context);
    ContainerRecord record;
    std::memset(&record, 0, sizeof record);
    ByteBuffer error;
    if (!container_find(host, id, record, &error)) {
        // Deleted while the job waited: no state for a container that is gone.
        build_job_set_state(host, id, nullptr, nullptr);
        if (host.ctrhost_operation_unlock) host.ctrhost_operation_unlock(host.context);
        ctrhost_notify_changed(host);
        return;
    }
    const char* state =
        host.ctrhost_runtime_state ? host.ctrhost_runtime_state(host.context, &record) : "absent";
    const char* target_id = new_provider ? new_provider : (record.provider ? record.provider : "");
    BuildDescription build;
    bool described = container_build_description_make(host, record, target_id, state, build);
    // `target` is the runtime to build on and `own` the one the container is on now. In a plain
    // rebuild both are opened for the same provider id.
    RuntimeProvider target;
    RuntimeProvider own;
    bool target_open = ctrhost_provider_create(host, target_id, &record, 1, target);
    bool own_open =
        ctrhost_provider_create(host, record.provider ? record.provider : "", &record, 0, own);
    Replacement r;
    bool ok = false;
    std::string message;
    if (target_open && own_open && described) {
        remove_build_log(target, build);
        if (new_provider) {
            if (host.ctrhost_container_stopped) host.ctrhost_container_stopped(host.context, id);
            BuildConversion c;
            ok = build_job_convert(host, own, target, build, c, &error);
            // Copied so that the notifications below work from one record for both kinds of job.
            r.changed = c.changed;
            r.started_new = c.started_new;
        } else {
            ok = replace(host, target, build, r, &error);
        }
        if (!ok) message = failure_text(target, build, error);
        if (ok && new_provider) remove_previous_image(host, own, record);
    } else {
        // When a provider could not be opened the runtime is reported as unavailable. If both
        // opened, the description was incomplete and the general build failure is given.
        message = target_open && own_open ? container_build_failed : container_runtime_unavailable;
    }
    // Also reported for a failed job, since the old container may be gone by then. It comes before
    // the started notification, so the host sees the stop of the old container before the start of
    // the new one.
    if (r.changed && host.ctrhost_container_stopped)
        host.ctrhost_container_stopped(host.context, id);
    if (target_open) ctrhost_provider_free(host, target);
    if (own_open) ctrhost_provider_free(host, own);
    ctrhost_notify_image_removed(host, record.provider ? record.provider : "");
    // The second runtime is notified only when it differs from the first, so one that was
    // converted to itself is not notified twice.
    if (new_provider && (!record.provider || std::strcmp(new_provider, record.provider) != 0))
        ctrhost_notify_image_removed(host, new_provider);
    if (ok && r.started_new && host.ctrhost_container_started)
        host.ctrhost_container_started(host.context, id);
    if (ok) {
        build_job_set_state(host, id, "buildProgress", nullptr);
        build_job_set_state(host, id, "lastError", build_job_text_value(""));
    } else {
        build_job_set_state(host, id, "buildProgress",
                            build_progress_value("failed", container_build_failed,
                                                 reinterpret_cast<const uint8_t*>(message.data()),
                                                 message.size(), nullptr));
        build_job_set_state(host, id, "lastError", build_job_text_value(message.c_str()));
    }
    // Last: a client that sees the job ended (no transientState) already sees its outcome.
    build_job_set_state(host, id, "transientState", nullptr);
    container_build_description_clear(build);
    container_record_clear(record);
    if (host.ctrhost_operation_unlock) host.ctrhost_operation_unlock(host.context);
    ctrhost_notify_changed(host);
}

// Counts jobs from before they are handed to the host until job_ended, so those still queued are
// included.
uint64_t container_build_jobs_running() {
    std::lock_guard<std::mutex> guard(jobs_mutex);
    return live_jobs.size();
}

// Returns true as soon as no job is live, at once if there is none, and false when the time runs
// out first. A timeout of 0 only checks.
bool container_build_jobs_wait(uint64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(jobs_mutex);
    return jobs_ended.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [] { return live_jobs.empty(); });
}

bool container_build_job_live(const char* id) {
    std::lock_guard<std::mutex> guard(jobs_mutex);
    // The null check must come first, as the lookup builds a std::string from `id`.
    return id && live_jobs.count(id) > 0;
}
