// The runtime change of a build job: the container and its persistent data move to another
// runtime, and the old one stays usable until the new one is registered.
#include "common/value_tree.h"
#include "containers/container_build_jobs_steps.h"
#include "containers/container_create_arguments.h"
#include "containers/container_error.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The persistent data entries whose volumes a runtime change moves.
std::vector<std::string> moved_entries(const RuntimeProvider& provider,
                                       const BuildDescription& build) {
    // Each id is the last 36 characters of the entry's volume name, so that name must be at least
    // this long.
    std::vector<std::string> ids;
    ValuePtr configuration(build_job_configuration_load(provider, build.record.id));
    const ValueNode* data = value_object_get(configuration.get(), "persistentData");
    for (uint64_t i = 0; i < value_count(data); i++) {
        const ValueNode* entry = value_array_at(data, i);
        ValueText data_id(value_object_get_string(entry, "id"));
        std::string volume;
        // An entry that is not declared, has no id or gives no volume name is passed over without
        // failing the job.
        if (!value_is_declared(entry) || !data_id ||
            !container_volume_name(build.record.id, data_id.get(), volume))
            continue;
        std::string lower = volume.substr(volume.size() - 36);
        char* legacy_parent =
            provider_path_join_checked(provider, build.container_folder, "Persistent Data");
        char* legacy = provider_path_join_checked(provider, legacy_parent, lower.c_str());
        // An entry that has its own directory under "Persistent Data" is left out, so its volume
        // is neither exported nor removed by settle_volumes. If the provider cannot test for
        // directories, the entry counts as having none and is exported.
        bool has_legacy = legacy && provider.provider_is_directory &&
                          provider.provider_is_directory(provider.context, legacy);
        std::free(legacy);
        std::free(legacy_parent);
        if (!has_legacy) ids.push_back(lower);
    }
    return ids;
}

// The old runtime writes one archive per data id into the container folder, and the first failure
// ends the loop. Ids archived before the failure stay in c.exported, so the caller must still run
// settle_volumes after a false result.
bool export_volumes(const RuntimeProvider& old_provider, const RuntimeProvider& target,
                    const BuildDescription& build, BuildConversion& c, ByteBuffer* error) {
    char* archives =
        provider_path_join_checked(old_provider, build.container_folder, "Volume Archives");
    bool ok = archives != nullptr;
    for (const std::string& data_id : moved_entries(old_provider, build)) {
        if (!ok) break;
        ok = container_data_tar(old_provider, build.record.id, build.container_folder,
                                data_id.c_str(), archives, false);
        if (!ok) break;
        // Recorded before the target is touched, because settle_volumes works from this list
        // alone.
        c.exported.push_back(data_id);
        std::string volume;
        container_volume_name(build.record.id, data_id.c_str(), volume);
        // A volume of the same name on the target is removed before the new container is created,
        // so that its old contents do not mix with the archived data.
        if (build_job_run_list(target, {"volume", "inspect", volume}, nullptr))
            build_job_run_list(target,
                               {"volume", target.remove_verb ? target.remove_verb : "rm", volume},
                               nullptr);
    }
    std::free(archives);
    if (!ok) bytebuf_set_error(error, "Could not move the container's persistent data.");
    return ok;
}

// Step 8: the volumes stay on the runtime that now holds the container; archives go.
void settle_volumes(const RuntimeProvider& old_provider, const RuntimeProvider& target,
                    const BuildDescription& build, const BuildConversion& c, bool succeeded) {
    // After registration the old runtime's volumes are dropped, otherwise the target's. Swapping
    // the two would delete the data of the container that stays in use, and the archives are
    // removed in both cases.
    const RuntimeProvider& drop = succeeded ? old_provider : target;
    for (const std::string& data_id : c.exported) {
        std::string volume;
        container_volume_name(build.record.id, data_id.c_str(), volume);
        build_job_run_list(drop, {"volume", drop.remove_verb ? drop.remove_verb : "rm", volume},
                           nullptr);
        char* archives =
            provider_path_join_checked(old_provider, build.container_folder, "Volume Archives");
        char* archive =
            provider_path_join_checked(old_provider, archives, (data_id + ".tar").c_str());
        if (provider_path_exists_checked(old_provider, archive) &&
            old_provider.provider_remove_file)
            old_provider.provider_remove_file(old_provider.context, archive);
        std::free(archive);
        std::free(archives);
    }
}

// The order keeps the old container usable for as long as possible: the image is built while it
// still runs, then it is stopped, its data is archived, and the new container is created, tried
// and registered. The old one is removed only after that. A false result does not tell which
// runtime holds the container; c.registered does.
bool convert_steps(const ContainerHost& host, const RuntimeProvider& old_provider,
                   const RuntimeProvider& target, const BuildDescription& build, BuildConversion& c,
                   ByteBuffer* error) {
    std::string dockerfile;
    if (!build_job_build_image(target, build, dockerfile, error)) return false;
    std::string old_name = build.existing_runtime_name;
    bool exists = !old_name.empty();
    if (exists && build.running) {
        if (!provider_run_verb(old_provider, "stop", nullptr, old_name.c_str())) {
            bytebuf_set_error(error, "Could not stop the existing container to move its data.");
            return false;
        }
        // Tells build_job_convert to restart the old container if the change fails. A container
        // that was already stopped leaves this false and is not started.
        c.old_stopped = true;
    }
    // The export comes after the stop, so the container cannot write to its volumes while they are
    // being archived.
    if (!export_volumes(old_provider, target, build, c, error)) return false;
    char standard[container_runtime_name_size] = "";
    if (host.ctrhost_runtime_name)
        host.ctrhost_runtime_name(host.context, build.record.id, standard);
    if (!build_job_create_container(&host, target, build, standard, c.new_id, error)) {
        bytebuf_set_error(error, "The new container runtime could not create the container. The "
                                 "existing container was retained.");
        return false;
    }
    c.changed = true;
    bool ok = true;
    // A container that existed but was stopped is not started on the target. One with no earlier
    // runtime container is started even when it should not run, which shows that it can start.
    if (!exists || build.running) {
        ByteBuffer started;
        ok = provider_start_container(
            target, c.new_id.c_str(),
            "The converted container did not start. The existing container was retained.", started);
        if (!ok) bytebuf_set_error(error, "%s", started.c_str());
        c.started_new = ok;
        // Reached only when there was no earlier container and running is 0: the trial start
        // worked, so the new container is stopped again. A failed stop counts as a failed
        // conversion.
        if (ok && !build.running) {
            ok = provider_run_verb(target, "stop", nullptr, c.new_id.c_str());
            if (!ok) bytebuf_set_error(error, "Could not restore the container's stopped state.");
            c.started_new = false;
        }
    }
    if (ok) {
        // A target without this callback cannot register the container, so the conversion fails
        // here and the new container is removed below.
        ok = target.provider_save_runtime_name &&
             target.provider_save_runtime_name(target.context, build.record.id, standard);
        if (!ok)
            bytebuf_set_error(error, "The converted container could not be registered. The "
                                     "existing container was retained.");
    }
    if (!ok) {
        build_job_rm_force(target, c.new_id);
        c.started_new = false;
        return false;
    }
    // From here on the target holds the container. Later failures no longer bring the old one
    // back: a failed removal is only logged, and a failed save returns false with registered still
    // true.
    c.registered = true;
    if (exists && !build_job_rm_force(old_provider, old_name) && old_provider.provider_log)
        old_provider.provider_log(old_provider.context,
                                  "Could not remove the container from its previous runtime.");
    if (!build_job_store_realized(target, build, dockerfile.c_str())) {
        bytebuf_set_error(error,
                          "The container was converted, but its saved build state could not be "
                          "updated.");
        return false;
    }
    return true;
}

} // namespace

// Settles what convert_steps left behind, whichever step it ended at. The decision rests on
// c.registered and not on the result, because a false result after registration must not restart
// the old container or drop the target's volumes.
bool build_job_convert(const ContainerHost& host, const RuntimeProvider& old_provider,
                       const RuntimeProvider& target, const BuildDescription& build,
                       BuildConversion& c, ByteBuffer* error) {
    bool ok = convert_steps(host, old_provider, target, build, c, error);
    bool registered = c.registered;
    if (!registered && c.old_stopped) {
        ByteBuffer ignored;
        // The restart error is appended, so the message that explains the failed conversion is
        // kept. The old volumes are still in place, since settle_volumes drops only the target's
        // in this case.
        if (!provider_start_container(old_provider, build.existing_runtime_name, "", ignored))
            bytebuf_append_error_line(error, "The conversion failed, and the previous container "
                                             "could not restart. Its data was retained.");
    }
    settle_volumes(old_provider, target, build, c, registered);
    return ok;
}
