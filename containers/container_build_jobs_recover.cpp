// Start-up recovery of build jobs that an earlier run of the program did not finish.
#include "common/value_tree.h"
#include "containers/container_build_jobs_steps.h"
#include "containers/container_state.h"

#include <string>
#include <vector>

namespace {

// Gives a parked container of the record its standard name back when that name is free.
void unpark(const ContainerHost& host, const ContainerRecord& record) {
    RuntimeProvider provider;
    // Without a provider the runtime cannot be asked, so the parked container is left as it is for
    // a later start.
    if (!ctrhost_provider_create(host, record.provider ? record.provider : "", &record, 0,
                                 provider))
        return;
    char standard[container_runtime_name_size] = "";
    if (host.ctrhost_runtime_name) host.ctrhost_runtime_name(host.context, record.id, standard);
    // For the standard name "web", a container called "web-replaced-1700" matches this prefix,
    // while "web" itself and "web-old" do not.
    std::string prefix = std::string(standard) + "-replaced-";
    ByteBuffer names;
    std::vector<std::string> parked;
    bool standard_present = false;
    // "--all" is needed because a stopped container also holds its name. If the listing fails,
    // parked stays empty and nothing is renamed.
    if (build_job_run_list(provider, {"ps", "--all", "--format", "{{.Names}}"}, &names)) {
        std::string text(names.c_str(), names.length);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string name = build_job_first_line_of(text.substr(start, end - start));
            if (name == standard) standard_present = true;
            if (name.compare(0, prefix.size(), prefix) == 0) parked.push_back(name);
            start = end + 1;
        }
    }
    // A container that already has the standard name wins, and the parked ones stay untouched. If
    // several are parked, the last one listed gets the name.
    if (!standard_present && !parked.empty())
        build_job_run_list(provider, {"rename", parked.back(), standard}, nullptr);
    ctrhost_provider_free(host, provider);
}

} // namespace

void container_build_recover(const ContainerHost& host) {
    ContainerRecord* records = nullptr;
    uint64_t count = 0;
    if (!host.ctrhost_records_list ||
        !host.ctrhost_records_list(host.context, &records, &count, nullptr))
        return;
    for (uint64_t i = 0; i < count; i++) {
        const ContainerRecord& record = records[i];
        // This does not depend on the build marker, so a parked container is found even when the
        // state no longer says building. A live job may have parked it on purpose, so its
        // container is skipped.
        if ((record.flags & container_record_managed) && !container_build_job_live(record.id))
            unpark(host, record);
        if (!container_is_transient(host, record) || container_build_job_live(record.id)) continue;
        build_job_set_failed(host, record.id, container_build_failed, container_build_failed);
    }
    container_records_free(records, count);
}
