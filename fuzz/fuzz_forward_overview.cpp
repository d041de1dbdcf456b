// A backends overview from inside a workspace, as the app list and the app-manager intercept
// read it: neither may read outside the bytes, and a rewritten overview reads back.
#include "windows/containers/winctr_forward.h"

#include <cstdlib>

namespace {

std::string every_pipe(void*, const std::string& path, bool system) {
    return (system ? "\\\\.\\pipe\\root" : "\\\\.\\pipe\\user") + path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<OverviewApp> apps;
    bool parsed = forward_overview_parse(data, size, apps);
    if (apps.size() > forward_app_limit) std::abort();
    for (const OverviewApp& app : apps) {
        if (app.endpoints.size() > forward_endpoint_limit) std::abort();
        for (const OverviewEndpoint& endpoint : app.endpoints)
            if (endpoint.icon &&
                (endpoint.icon < data || endpoint.icon + endpoint.icon_length > data + size))
                std::abort();
    }
    ByteBuffer out;
    if (forward_overview_rewrite(data, size, every_pipe, nullptr, out)) {
        std::vector<OverviewApp> again;
        // A message survives the rewrite; otherwise what was read reads back.
        if (parsed && !forward_overview_parse(out.data, out.length, again)) std::abort();
        if (parsed && again.size() != apps.size()) std::abort();
    }
    return 0;
}
