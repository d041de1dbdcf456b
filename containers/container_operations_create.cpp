// The operations that make a container or change what it is built from: create, duplicate,
// changeRuntime, rename and rebuild. The long part of a build runs afterwards as a build job.
#include "common/value_tree.h"
#include "containers/container_configuration.h"
#include "containers/container_error.h"
#include "containers/container_operations.h"
#include "containers/container_resources.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kInvalidDockerfile = "Invalid initial Dockerfile.";
const char* const kFolder = "Could not create the container's folder.";
const char* const kConfiguration = "Could not save the container configuration.";
// Counted in bytes. The definitions file has its own constant of the same value for later edits;
// if the two drift apart, a Dockerfile accepted at creation could be refused when it is saved
// again unchanged.
constexpr uint64_t kDockerfileLimit = 1000000;

// Empty text is blank too, because with length 0 the loop never runs. The range from tab to
// carriage return also takes in line feed, vertical tab and form feed. The text is read by its
// length and needs no terminator.
bool blank(const char* text, uint64_t length) {
    for (uint64_t i = 0; i < length; i++)
        if (!(text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) return false;
    return true;
}

// A base image goes into the FROM line as it is: white space or a control character there
// would add words or whole lines to the Dockerfile.
bool base_image_usable(const char* image) {
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass. As signed chars they
    // would be negative and fall under the test for control characters. "debian:12" passes, while
    // "debian:12 AS x" is refused at its first space.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(image); *c; c++)
        if (*c <= ' ' || *c == 0x7F) return false;
    return true;
}

// The given Dockerfile, or the three lines of a plain container of the base image.
bool initial_dockerfile(const ValueNode* arguments, std::string& out, ByteBuffer* error) {
    // A dockerfile argument takes precedence over baseImage, and one that is present but unusable
    // is an error: the code doesn't fall back to the base image then.
    const ValueNode* given = value_object_get(arguments, "dockerfile");
    if (given) {
        // The kind is tested first because only a string's data is text, and the length before the
        // two scans, so that an oversized argument is never walked through. A NUL byte is refused
        // because the text is later handed to ensure_support as a C string, which would end at
        // that byte.
        if (given->kind != ValueKind::String || given->data.length > kDockerfileLimit ||
            blank(given->data.bytes, given->data.length) ||
            std::memchr(given->data.bytes, 0, given->data.length)) {
            bytebuf_set_error(error, "%s", kInvalidDockerfile);
            return false;
        }
        out.assign(given->data.bytes, given->data.length);
        return true;
    }
    ValueText base(value_object_get_string(arguments, "baseImage"));
    // A missing and an empty baseImage both select the default image. The default goes through the
    // same check below as a given one.
    const char* image = base && base.get()[0] ? base.get() : container_default_base_image;
    if (!base_image_usable(image)) {
        bytebuf_set_error(error, "%s", kInvalidDockerfile);
        return false;
    }
    // With baseImage "debian:12" the first line becomes "FROM debian:12". The COPY line then adds
    // the support files, and the ENTRYPOINT line starts the init program from /usr/local/bin.
    out = std::string("FROM ") + image +
          "\nCOPY --from=quernhaven/support /quernhaven-rootfs/ /\n"
          "ENTRYPOINT [\"/usr/local/bin/quernhaven-container-init\"]\n";
    return true;
}

// Sets the list to empty rather than leaving it absent. True means that the array could be
// allocated. It isn't freed here, since the pointer is passed on to the state.
bool cached_apps_empty(const ContainerHost& host, const ContainerRecord& record) {
    ValueNode* apps = value_new_array();
    if (!apps) return false;
    ctrhost_state_set_member(host, record, "cachedApps", apps);
    return true;
}

// The first progress value of a new container, shown until something replaces it. The log starts
// as an empty text, so a reader finds all three members from the beginning. Null is returned when
// the object can't be allocated.
ValueNode* preparing_progress() {
    ValueNode* progress = value_new_object();
    if (!progress) return nullptr;
    value_object_set_text(progress, "phase", "preparing");
    value_object_set_text(progress, "detail", "Preparing the container\xE2\x80\xA6");
    value_object_set_text(progress, "log", "");
    return progress;
}

// Writes through the provider, so its runtime must be open: create_store calls this between
// opening and closing its hold. No message is set here; false covers a path that could not be
// joined, a provider without a write callback and a failed write, and the caller words the error.
bool write_dockerfile(const ContainerHost& host, const RuntimeProvider& provider,
                      const ContainerRecord& record, const std::string& text) {
    ValueText folder(host.ctrhost_build_context_folder
                         ? host.ctrhost_build_context_folder(host.context, &record, 1)
                         : nullptr);
    ValueText path(provider_path_join_checked(provider, folder.get(), "Dockerfile"));
    return path && provider.provider_write_file &&
           provider.provider_write_file(provider.context, path.get(),
                                        reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Everything a failed create or duplicate left: configuration, state entry and folder, so the
// registry keeps nothing of it.
void roll_back(const ContainerHost& host, const ContainerRecord& record, const char* folder) {
    // Each callback is optional, and a missing one only skips its own step. The folder may be null
    // as well, which duplicate_store relies on when the folder itself was what failed. The record
    // is used just for its id, so this must run before the record is cleared.
    if (host.ctrhost_configuration_delete)
        host.ctrhost_configuration_delete(host.context, record.id);
    if (host.ctrhost_state_set) host.ctrhost_state_set(host.context, record.id, nullptr, nullptr);
    if (folder && host.ctrhost_tree_remove) host.ctrhost_tree_remove(host.context, folder);
}

// Shared by create, duplicate and rename. A host without the save callback counts as a failed
// save, so no operation can report success for a record that was not stored.
bool save_record(const ContainerHost& host, const ContainerRecord& record, ByteBuffer* error) {
    bool saved = host.ctrhost_record_save && host.ctrhost_record_save(host.context, &record, error);
    if (!saved) bytebuf_set_error(error, "Could not save the container record.");
    return saved;
}

// Steps 12 and 13 of create: folder, Dockerfile, configuration, cachedApps, record.
bool create_store(const ContainerHost& host, const ContainerRecord& record,
                  const std::string& dockerfile, const ValueNode* configuration,
                  ByteBuffer* error) {
    ValueText folder(host.ctrhost_container_folder
                         ? host.ctrhost_container_folder(host.context, &record, 1)
                         : nullptr);
    // Returns directly instead of going through roll_back, as no Dockerfile, configuration, state
    // or record has been written for the new id at this point.
    if (!folder) {
        bytebuf_set_error(error, "%s", kFolder);
        return false;
    }
    ContainerProviderHold hold(host, record.provider, &record);
    const RuntimeProvider& provider = hold.provider;
    bool ok = hold.open;
    if (!ok) bytebuf_set_error(error, "%s", container_runtime_unavailable);
    // The steps from here on share one pattern: a step runs only while ok is still true, stores
    // its own result in ok and sets its message if it was the one that failed. So the first
    // failure skips the rest and leads to the single roll_back at the end.
    if (ok && !(ok = write_dockerfile(host, provider, record, dockerfile)))
        bytebuf_set_error(error, "The Dockerfile could not be saved.");
    if (ok &&
        !(ok = provider.provider_configuration_save &&
               provider.provider_configuration_save(provider.context, record.id, configuration)))
        bytebuf_set_error(error, "%s", kConfiguration);
    // Only the two writes above need the runtime. It is closed on success and failure alike,
    // before the state, the record or the rollback is touched.
    hold.close();
    if (ok && !(ok = cached_apps_empty(host, record))) bytebuf_set_error(error, "Out of memory.");
    // The record comes last, so it is stored only once the Dockerfile and configuration that
    // belong to its id are in place.
    if (ok) ok = save_record(host, record, error);
    if (!ok) roll_back(host, record, folder.get());
    return ok;
}

// Steps 1 to 7: the definition, its checks against the runtime and the runtime's readiness.
bool create_definition(ContainerOperationCall& call, ValuePtr& definition,
                       const char*& provider_id) {
    const ContainerHost& host = *call.host;
    const ValueNode* arguments = call.request->arguments;
    // Starts from an empty configuration and takes over just the runtime options from the request.
    // The result is handed to the caller through `definition` and is not written anywhere yet.
    definition.reset(container_configuration_empty());
    if (!definition || !container_copy_runtime_options(definition.get(), arguments)) {
        bytebuf_set_error(call.error, "Out of memory.");
        return false;
    }
    ContainerRuntimeOptions options;
    // The result is kept instead of reported at once, because the provider is chosen first. If
    // both the provider and the options are wrong, the function ends with the provider's error.
    // The call also fills `options`, which the limits check below needs.
    const char* invalid = container_runtime_options_validate(definition.get(), options);
    ValueText requested(value_object_get_string(arguments, "runtimeProviderID"));
    // The id is still used by the caller after `requested` has been destroyed, so it must point to
    // storage that outlives this function and not into the request's text.
    provider_id = ctrhost_provider_chosen(host, requested.get(), call.error);
    if (!provider_id) return false;
    if (invalid) {
        bytebuf_set_error(call.error, "%s", invalid);
        return false;
    }
    RuntimeProvider provider;
    // Opened only to read which restart policies and host networking the runtime supports, and
    // freed right after the check, before its result is looked at, so both outcomes release it.
    if (!ctrhost_provider_create(host, provider_id, nullptr, 0, provider)) {
        bytebuf_set_error(call.error, "%s", container_runtime_unavailable);
        return false;
    }
    invalid = container_runtime_limits_check(provider.supports_restart_policies,
                                             provider.supports_host_networking, options);
    ctrhost_provider_free(host, provider);
    if (invalid) {
        bytebuf_set_error(call.error, "%s", invalid);
        return false;
    }
    return host.ctrhost_provider_available &&
           host.ctrhost_provider_available(host.context, provider_id, 1, call.error);
}

// Common entry to the build job. Duplicate alone passes a source_id, the container it was copied
// from, and changeRuntime alone passes a provider_id, the runtime to move to. Create and rebuild
// pass null for both.
bool start_build(ContainerOperationCall& call, const ContainerRecord& record, const char* source_id,
                 const char* provider_id, const char* transient) {
    if (!call.jobs->build_start) {
        bytebuf_set_error(call.error, "Could not start the container build.");
        return false;
    }
    return call.jobs->build_start(*call.host, record.id, source_id, provider_id, transient,
                                  call.error);
}

// The provider that the request names, refreshed and usable now.
const char* ready_required_provider(ContainerOperationCall& call) {
    const ContainerHost& host = *call.host;
    ValueText requested(value_object_get_string(call.request->arguments, "runtimeProviderID"));
    const char* provider_id = ctrhost_provider_required(host, requested.get(), call.error);
    if (!provider_id) return nullptr;
    // A host without the availability callback is treated like a runtime that isn't ready. Null
    // tells the caller to stop, with the error already set.
    if (host.ctrhost_provider_available &&
        host.ctrhost_provider_available(host.context, provider_id, 1, call.error))
        return provider_id;
    bytebuf_set_error(call.error, "%s", container_runtime_unavailable);
    return nullptr;
}

// The given name, or the old one followed by the provider's name in parentheses.
std::string duplicate_name(const ContainerOperationCall& call, const char* provider_id) {
    ValueText given(value_object_get_trimmed(call.request->arguments, "name"));
    // The name is trimmed, so one of spaces only counts as not given. A container "Web" duplicated
    // to a provider displayed as "Local" is then called "Web (Local)".
    if (given && given.get()[0]) return given.get();
    const char* old = call.record->display_name ? call.record->display_name : "";
    return std::string(old) + " (" + ctrhost_display_name_of(*call.host, provider_id) + ")";
}

bool definition_copy(const ContainerHost& host, const ContainerRecord& old,
                     const ContainerRecord& copy, ByteBuffer* error) {
    if (!host.ctrhost_build_context_folder || !host.ctrhost_tree_copy) return false;
    // Copies the whole build context folder, so files that the Dockerfile refers to go along with
    // it. The caller sets the message for a missing callback or path, where this function sets
    // none.
    ValueText from(host.ctrhost_build_context_folder(host.context, &old, 0));
    ValueText to(host.ctrhost_build_context_folder(host.context, &copy, 0));
    return from && to && host.ctrhost_tree_copy(host.context, from.get(), to.get(), error);
}

// The old configuration without what its last build realized, saved for the copy.
bool configuration_copy(const ContainerHost& host, const ContainerRecord& old,
                        const ContainerRecord& copy) {
    ContainerProviderHold hold(host, copy.provider, &copy);
    const RuntimeProvider& provider = hold.provider;
    if (!hold.open || !provider.provider_configuration_save) return false;
    // Loading and saving both go through the copy's provider; only the container id differs. If
    // the old configuration can't be loaded, the copy starts from an empty one.
    ValuePtr configuration(provider.provider_configuration_load
                               ? provider.provider_configuration_load(provider.context, old.id)
                               : nullptr);
    if (!configuration) configuration.reset(container_configuration_empty());
    if (!configuration) return false;
    // "realized" describes what the old container was built with. The copy has not been built, so
    // keeping it would claim a result that does not exist.
    value_object_remove(configuration.get(), "realized");
    return provider.provider_configuration_save(provider.context, copy.id, configuration.get());
}

// Folder, definition, configuration, cachedApps and record of a duplicate; a failure takes
// back what was made.
bool duplicate_store(const ContainerHost& host, const ContainerRecord& old,
                     const ContainerRecord& copy, ByteBuffer* error) {
    ValueText folder(host.ctrhost_container_folder
                         ? host.ctrhost_container_folder(host.context, &copy, 1)
                         : nullptr);
    // Unlike create_store, a missing folder does not return early here: all later steps are
    // skipped and roll_back gets a null folder, which it accepts.
    bool ok = folder != nullptr;
    if (!ok) bytebuf_set_error(error, "%s", kFolder);
    if (ok && !(ok = definition_copy(host, old, copy, error)))
        bytebuf_set_error(error, "Could not copy the container's definition.");
    if (ok && !(ok = configuration_copy(host, old, copy)))
        bytebuf_set_error(error, "%s", kConfiguration);
    if (ok && !(ok = cached_apps_empty(host, copy))) bytebuf_set_error(error, "Out of memory.");
    if (ok) ok = save_record(host, copy, error);
    if (!ok) roll_back(host, copy, folder.get());
    return ok;
}

} // namespace

bool container_op_create(ContainerOperationCall& call) {
    const ContainerHost& host = *call.host;
    const ValueNode* arguments = call.request->arguments;
    ValuePtr definition;
    const char* provider_id = nullptr;
    // Everything up to container_record_new checks or computes without storing the new container,
    // so those failures simply return. Only create_store and what follows have something to take
    // back.
    if (!create_definition(call, definition, provider_id)) {
        bytebuf_set_error(call.error, "%s", container_runtime_unavailable);
        return false;
    }
    std::string dockerfile;
    if (!initial_dockerfile(arguments, dockerfile, call.error)) return false;
    char* supported = call.jobs->ensure_support
                          ? call.jobs->ensure_support(dockerfile.c_str(), false, call.error)
                          : nullptr;
    if (!supported) {
        bytebuf_set_error(call.error, "%s", container_op_failed);
        return false;
    }
    // The build must use the text that ensure_support returned, not the one passed in. It is
    // copied before the C string is freed, as this function owns that string.
    dockerfile = supported;
    std::free(supported);
    uint32_t cpus = 0, memory = 0;
    if (!container_resources_read(host, provider_id, arguments, cpus, memory, call.error))
        return false;
    ValueText name(value_object_get_trimmed(arguments, "name"));
    ContainerRecord record{};
    if (!container_record_new(host, provider_id, name.get(), cpus, memory, record, call.error))
        return false;
    bool ok = create_store(host, record, dockerfile, definition.get(), call.error);
    if (ok) {
        // Set before the job starts, so that this first text can't replace progress the job itself
        // reports under the same member.
        ctrhost_state_set_member(host, record, "buildProgress", preparing_progress());
        // The job start claims transientState "creating" itself (tested and set in one step):
        // set here first, the claim would refuse the new container as "already rebuilding".
        // A job that cannot start leaves the saved container in place: a rebuild retries it.
        ok = start_build(call, record, nullptr, nullptr, "creating");
    }
    // Reached after success and failure alike. The record is local, so its id is valid only while
    // build_start runs.
    container_record_clear(record);
    return ok;
}

bool container_op_duplicate(ContainerOperationCall& call) {
    const ContainerHost& host = *call.host;
    const ContainerRecord& old = *call.record;
    if (!container_op_require_managed(call)) return false;
    const char* provider_id = ready_required_provider(call);
    if (!provider_id) return false;
    std::string name = duplicate_name(call, provider_id);
    ContainerRecord copy{};
    // The old limits are passed through the effective values for the new provider, as the copy may
    // run on a different runtime than the original.
    if (!container_record_new(
            host, provider_id, name.c_str(), ctrhost_effective_cpus(host, provider_id, old.cpus),
            ctrhost_effective_memory(host, provider_id, old.memory_mb), copy, call.error))
        return false;
    bool ok = duplicate_store(host, old, copy, call.error);
    // duplicate_store takes back only its own failures. If the job can't start, the stored copy
    // stays, as with create, and can be rebuilt.
    if (ok) ok = start_build(call, copy, old.id, nullptr, "creating");
    container_record_clear(copy);
    return ok;
}

bool container_op_change_runtime(ContainerOperationCall& call) {
    const ContainerHost& host = *call.host;
    if (!container_op_require_managed(call)) return false;
    ValueText requested(value_object_get_string(call.request->arguments, "runtimeProviderID"));
    const char* provider_id = ctrhost_provider_required(host, requested.get(), call.error);
    if (!provider_id) return false;
    // Asking for the runtime already in use succeeds without a build. This comes before the
    // transient and readiness tests, so it works even while the container is being rebuilt or its
    // runtime is down; ready_required_provider would test readiness too early for that.
    if (call.record->provider && std::strcmp(call.record->provider, provider_id) == 0) return true;
    if (container_op_is_transient(host, *call.record)) {
        bytebuf_set_error(call.error, "%s", container_op_rebuilding);
        return false;
    }
    if (!host.ctrhost_provider_available ||
        !host.ctrhost_provider_available(host.context, provider_id, 1, call.error)) {
        bytebuf_set_error(call.error, "%s", container_runtime_unavailable);
        return false;
    }
    // The record is not changed here. The new provider id goes to the build job, so a job that
    // fails to start leaves the container on its old runtime.
    return start_build(call, *call.record, nullptr, provider_id, "rebuilding");
}

bool container_op_rename(ContainerOperationCall& call) {
    ValueText name(value_object_get_trimmed(call.request->arguments, "name"));
    size_t length = name ? std::strlen(name.get()) : 0;
    // A null name gives length 0, which also keeps strpbrk from being called with null. The ends
    // are already trimmed, so the line break and tab test concerns the inside of the name.
    if (length == 0 || length > 200 || std::strpbrk(name.get(), "\r\n\t")) {
        bytebuf_set_error(call.error, "Enter a name of at most 200 characters, on one line.");
        return false;
    }
    ContainerRecord& record = *call.record;
    // The record owns its display name as a malloc'ed string. The old one is freed and release()
    // hands over the new one, so `name` no longer frees it.
    std::free(record.display_name);
    record.display_name = name.release();
    return save_record(*call.host, record, call.error);
}

bool container_op_rebuild(ContainerOperationCall& call) {
    if (!container_op_require_managed(call)) return false;
    // Gives an early, clear refusal. Two requests may still both pass this test at once; the claim
    // inside the job start decides between them.
    if (container_op_is_transient(*call.host, *call.record)) {
        bytebuf_set_error(call.error, "%s", container_op_rebuilding);
        return false;
    }
    return start_build(call, *call.record, nullptr, nullptr, "creating");
}
