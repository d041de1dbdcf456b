/*
 * Keeps the fixed table of built-in apps and writes one app's rows into a registry model.
 * host_app_rows_write goes from backend to frontend to opener, the later rows referring to the
 * earlier ones by identifier. The version name check stands apart and works on plain text.
 */
#include "windows/host/host_apps.h"

#include "common/registry_frontend.h"

#include <cstring>
#include <string>

namespace {

const HostAppEntry kApps[HOST_APP_COUNT] = {
    {"org.quernhaven.Drawer", "Drawer", "DrawerBackend.exe", "folder", false, nullptr},
    {"org.quernhaven.Quill", "Quill", "QuillBackend.exe", "doc.plaintext", true, "public.text"},
    {"org.quernhaven.Gauge", "Gauge", "GaugeBackend.exe", "waveform.path.ecg", false, nullptr},
    {"org.quernhaven.Cinder", "Cinder", "CinderBackend.exe", "flame", false, nullptr},
    {"org.quernhaven.Lens", "Lens", "LensBackend.exe", "chart.bar.xaxis", false, nullptr},
    {"org.quernhaven.Prompter", "Prompter", "PrompterBackend.exe", "apple.terminal", false,
     nullptr},
};

} // namespace

const HostAppEntry* host_app_table() {
    return kApps;
}

const HostAppEntry* host_app_find(const char* identifier) {
    if (!identifier) return nullptr;
    for (const HostAppEntry& app : kApps)
        if (std::strcmp(app.identifier, identifier) == 0) return &app;
    return nullptr;
}

bool host_app_rows_write(RegistryModel& model, const HostAppEntry& app, const char* pipe_path) {
    // Checked before the first write. A later failure returns with the rows written so far still
    // in the model.
    if (!pipe_path || !*pipe_path) return false;
    std::string frontend = std::string(app.identifier) + ":main";
    if (!registry_backend_upsert(model, app.identifier, app.name, "", "", false)) return false;
    if (!registry_frontend_upsert(model, frontend.c_str(), app.identifier, app.name,
                                  endpoint_kind_named_pipe, 1, 0, "", 0, "/", pipe_path, "", false))
        return false;
    FrontendRow* row = registry_frontend_find_or_append(model, frontend.c_str());
    if (!row) return false;
    row->external_socket_path.clear();
    // Runs for apps without an opener too, so such an app ends with none. Quill then gets one for
    // "public.text" that leads to "org.quernhaven.Quill:main"; for Gauge the null type alone gives
    // true.
    registry_openers_remove_for_backend(model, app.identifier);
    return !app.opener_type ||
           registry_opener_upsert(model, app.opener_type, frontend.c_str(), "?file={file}", 0, 3);
}

bool host_app_version_name_valid(const char* text, size_t length) {
    if (length == 0 || length > 64) return false;
    // Refusing every dot rules out ".." and the separators rule out subfolders, so the name stays
    // a single folder: "1-2" passes, "1.2" does not.
    for (size_t i = 0; i < length; i++)
        if (text[i] == '\\' || text[i] == '/' || text[i] == '.' || text[i] == ':' || text[i] == 0)
            return false;
    return true;
}
