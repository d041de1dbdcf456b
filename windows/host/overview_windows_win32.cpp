// The system's side of the overview: task states, file facts, icons and the state files.
#include "windows/host/api_handlers_win32.h"
#include "windows/host/win_memory.h"

#include "common/registry_store.h"
#include "windows/host/app_status_win32.h"
#include "windows/host/command_apps_win32.h"
#include "windows/host/host_apps.h"
#include "windows/host/host_settings.h"
#include "windows/host/host_update_win32.h"
#include "windows/host/overview_windows.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/update_check.h"
#include "windows/host/version_text.h"
#include "windows/host/win_util_win32.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::string status(void* c, const BackendRow& row, bool& known, bool& running) {
    // The helper takes `running` before `known`, the reverse of the hook's order.
    return app_backend_status(*static_cast<HostState*>(c), row, &running, &known);
}

bool tracked(void* c, const char* service_id) {
    return command_app_list_find(static_cast<HostState*>(c)->command_apps, service_id) != nullptr;
}

// The installed version and, when newer, the latest one the update server listed.
void bundled_versions(void* c, const char* service_id, std::string& installed,
                      std::string& latest) {
    auto* view = static_cast<HostState*>(c);
    const HostAppEntry* app = host_app_find(service_id);
    // Without an installed version there is nothing to compare with, so both texts stay as the
    // caller passed them.
    if (!app || !app_bundled_installed_version(view->state_folder, *app, installed)) return;
    ByteBuffer bytes;
    std::string path = std::string(view->state_folder) + "/" + UPDATE_APP_VERSIONS_FILE;
    std::string listed;
    // `latest` is set only if the file can be read, lists this app and names a newer version;
    // otherwise it is left alone and no update shows.
    if (file_read_all(path.c_str(), UPDATE_APP_VERSIONS_LIMIT, bytes) &&
        update_app_versions_find(reinterpret_cast<const char*>(bytes.data), bytes.length,
                                 service_id, listed) &&
        version_is_newer(listed.c_str(), installed.c_str()))
        latest = listed;
    bytebuf_free(bytes);
}

bool file_read(void*, const std::string& path, uint64_t limit, ByteBuffer& out) {
    // An empty file counts as a miss, so the icon search goes on to its next source.
    return file_read_all_ex(path.c_str(), limit, false, out) && out.length > 0;
}

FileFacts file_facts(void*, const std::string& path) {
    return host_file_facts(path.c_str());
}

bool quernssh_icon(void*, const std::string& key, ByteBuffer& png) {
    return sshpub_endpoint_icon_read(key, WOV_QUERNSSH_ICON_LIMIT, png);
}

// A failed update leaves its text where the staged copy writes it: the default state folder,
// also when this host runs with another one.
std::string product_state() {
    std::string base = win_taken(win_known_folder(FOLDERID_LocalAppData));
    ByteBuffer text;
    std::string state = "running";
    if (!base.empty() &&
        file_read_all((base + "/QuernHaven/update-result.txt").c_str(), WOV_STATUS_FILE_LIMIT,
                      text) &&
        text.length >= 13 && std::memcmp(text.data, "Update failed", 13) == 0)
        state.assign(reinterpret_cast<const char*>(text.data), text.length);
    bytebuf_free(text);
    return state;
}

} // namespace

// A failure at any step returns the default facts with `known` false. The handle and the converted
// path are released by their owners on each return.
FileFacts host_file_facts(const char* path) {
    FileFacts facts;
    std::unique_ptr<wchar_t, decltype(&std::free)> wide(win_utf8_to_wide(path), &std::free);
    if (!wide) return facts;
    // Asking for attributes alone and sharing read, write and delete lets this work on a log that
    // another process is writing, and does not block its removal. Backup semantics allow a folder
    // to be opened too; the attribute test below then rejects it.
    UniqueHandle file(CreateFileW(wide.get(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    // The type test keeps out devices and pipes, which can be opened by path but have no size or
    // write time to show.
    if (!file || GetFileType(file.get()) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return facts;
    facts.known = true;
    // Windows returns the size in two 32-bit halves: high 1 and low 0 give 4294967296 bytes. The
    // cast must come before the shift.
    facts.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts.write_time =
        (uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    // File times count 100-nanosecond steps from 1601, so 10000000 make a second, and 11644473600
    // seconds lie between 1601 and 1970. The file time 116444736000000000 thus gives 0.0.
    facts.modified = double(facts.write_time) / 10000000.0 - 11644473600.0;
    return facts;
}

// The answer is freed on entry and stays empty on failure, so a caller never finds an old or
// partial document in it.
bool overview_build_windows(ByteBuffer& answer, HostState& view) {
    bytebuf_free(answer);
    RegistryModel model;
    std::string error;
    if (!registry_load(model, view.registry_path, false, error)) {
        host_log_append(view.state_folder, error.empty() ? "Registry open failed." : error.c_str());
        return false;
    }
    OverviewView v;
    v.administrator = view.administrator;
    v.same_session = view.same_session;
    v.as_system = sshpub_running_as_system();
    // The host state may hold null folders; a std::string cannot be made from null, so they become
    // empty.
    v.state_folder = view.state_folder ? view.state_folder : "";
    v.web_folder = view.web_folder ? view.web_folder : "";
    // The administrator view skips the update file and the version settings, because the builder
    // uses these fields just for the user view.
    if (!view.administrator) {
        v.product_state = product_state();
        v.product_version = host_setting_version;
        v.product_latest = update_latest_version();
        v.download_url = host_setting_download_url;
    }
    // The hooks cast this pointer back to HostState, so it must be that object and not the
    // OverviewView.
    v.context = &view;
    v.status = status;
    v.tracked = tracked;
    v.bundled_versions = bundled_versions;
    v.file_read = file_read;
    v.file_facts = file_facts;
    v.quernssh_icon = quernssh_icon;
    overview_build_model(answer, v, model);
    // The model is released after the build because the records are made from its rows. If the
    // release fails, the finished document is dropped and the request fails.
    if (!host_registry_release(view, model, false)) {
        bytebuf_free(answer);
        return false;
    }
    return true;
}
