// Weak stand-ins for the functions of control_seams.h: a daemon without the bundled-app
// installer answers its failure messages; the lookups read the registries directly.
#include "daemon/control_seams.h"

#include "common/registry_store.h"
#include "daemon/systemd_units.h"

#include <cstring>
#include <string>

namespace {

// Cuts text that does not fit and always terminates it; a null or zero-sized target is left alone.
void put(char* out, size_t size, const char* text) {
    if (out && size) std::snprintf(out, size, "%s", text);
}

// Gives a unit only if the registry loads, has the service and holds a valid unit name. Otherwise
// unit stays unwritten and the caller can try the next registry.
bool unit_in(const std::string& path, const char* service_id, char* unit, size_t unit_size) {
    if (path.empty()) return false;
    RegistryModel model;
    std::string error;
    if (!registry_load(model, path.c_str(), false, error)) return false;
    const BackendRow* row = registry_backend_find(&model, service_id);
    if (!row || !systemd_is_valid_unit_name(row->unit_name.c_str())) return false;
    put(unit, unit_size, row->unit_name.c_str());
    return true;
}

} // namespace

// Weak, so the linker prefers an ordinary definition when the program has one. Clearing the
// password flag makes the request end with status 500 and not with a password demand.
__attribute__((weak)) bool app_bundled_install(const BundledAppEntry*, const char*, const char*,
                                               const char*, bool* password_required, char* message,
                                               size_t message_size) {
    if (password_required) *password_required = false;
    put(message, message_size, "Failed to install bundled app.");
    return false;
}

__attribute__((weak)) bool app_bundled_uninstall(const char*, const char*, const char*,
                                                 bool* password_required, char* message,
                                                 size_t message_size) {
    if (password_required) *password_required = false;
    put(message, message_size, "Failed to uninstall bundled app.");
    return false;
}

// Returning false makes write_root_uninstall fail, so the removal script is discarded without
// being run.
__attribute__((weak)) bool app_root_uninstall_tail(FILE*) {
    return false;
}

// Tries the backend's own name, then the names of its frontends, then the service id, so the label
// is empty only if the id is. Two frontends named Mail and Calendar give "Mail, Calendar".
__attribute__((weak)) void app_backend_display_label(const RegistryModel& registry,
                                                     const char* service_id, char out[1024]) {
    const size_t out_size = 1024;
    // The lookup takes a non-const model; the row it returns is only read here.
    auto& model = const_cast<RegistryModel&>(registry);
    const BackendRow* row = registry_backend_find(&model, service_id);
    if (row && !row->display_name.empty()) return put(out, out_size, row->display_name.c_str());
    std::string names;
    for (const FrontendRow& frontend : registry.frontends) {
        // Frontends without a name are skipped, so the list gets no stray commas.
        if (frontend.service_id != service_id || frontend.display_name.empty()) continue;
        if (!names.empty()) names += ", ";
        names += frontend.display_name;
    }
    put(out, out_size, names.empty() ? service_id : names.c_str());
}

// Looks in the user registry first, then in the system one; unit_scope tells which one matched.
// "system" or "user" limits the search to that registry, while null or any other text searches
// both: with scope "" and the service in both, the user unit wins. When nothing is found, both
// outputs stay as they were.
__attribute__((weak)) bool app_backend_unit_lookup(const char* service_id, const char* scope,
                                                   char unit[256], char unit_scope[32]) {
    const size_t unit_size = 256, scope_size = 32;
    bool system_only = scope && std::strcmp(scope, "system") == 0;
    bool user_only = scope && std::strcmp(scope, "user") == 0;
    if (!system_only && unit_in(registry_user_path(), service_id, unit, unit_size)) {
        put(unit_scope, scope_size, "user");
        return true;
    }
    if (!user_only && unit_in(registry_system_path(), service_id, unit, unit_size)) {
        put(unit_scope, scope_size, "system");
        return true;
    }
    return false;
}
