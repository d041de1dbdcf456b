// Recording an installed app in the user registry, and the bundled-apps download cache.
#include "daemon/app_resources.h"

#include "common/content_types.h"
#include "common/daemon_paths.h"
#include "common/registry_frontend.h"
#include "common/registry_store.h"
#include "common/shell_quote.h"
#include "daemon/allowlist_entries.h"
#include "daemon/child_process.h"
#include "daemon/quernssh_allowlist.h"
#include "daemon/quernssh_endpoints.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Records an installed app in the user registry as one locked change and, on its own path, deletes
// a bundled app's downloads. app_register_backend opens the model under the writer lock, lets
// record_app edit it in memory, then saves it or, after a failed edit, closes it with false. The
// QuernSSH allowlist is extended only after that save, so a failure there is reported while the
// registry rows stay. The cache functions build one quoted command and pass it to run_shell, which
// reports no result.
extern char** environ;

namespace {

// A bundled app's own openers, stored for its main frontend in place of the backend's.
bool set_bundled_openers(RegistryModel& model, const BundledAppEntry& app, std::string& error) {
    // Clearing first makes a reinstall replace the whole set; an opener dropped from the bundled
    // table would otherwise stay.
    registry_openers_remove_for_backend(model, app.service_id);
    std::string frontend = std::string(app.service_id) + ":main";
    for (size_t i = 0; i < app.opener_count; i++) {
        const BundledAppOpener& opener = app.openers[i];
        std::string type;
        if (!opener_normalize_content_type(opener.content_type, type)) {
            error = "Invalid bundled opener content type.";
            return false;
        }
        // Zero in the table means the default of view plus edit, so a view-only opener has to say
        // so.
        uint32_t capabilities =
            opener.capabilities != 0 ? opener.capabilities : opener_view | opener_edit;
        if (!registry_opener_upsert(model, type.c_str(), frontend.c_str(), opener.url_template,
                                    opener.rank, capabilities)) {
            error = "Out of memory.";
            return false;
        }
    }
    return true;
}

// Steps 2 to 6 on the open model.
bool record_app(RegistryModel& model, const AppRegistration& app, std::string& error) {
    const char* id = app.service_id.c_str();
    // Preset because the registry calls below return only a bool. set_bundled_openers puts its own
    // text over it, and success clears it.
    error = "Out of memory.";
    if (!registry_backend_upsert(model, id, app.name.c_str(), app.unit.c_str(),
                                 app.unit_path.c_str(), true))
        return false;
    // Drops the old frontends even when the app now has no socket, so a reinstall without one
    // leaves no stale endpoint.
    registry_frontend_remove_by_backend(model, id);
    // Only a file path is stored as the icon: "/srv/a.png" is kept, while "data:image/png,..." is
    // replaced by empty text.
    bool icon = !app.icon_path.empty() && app.icon_path.compare(0, 5, "data:") != 0;
    if (!app.socket_path.empty() &&
        !registry_frontend_upsert(model, (app.service_id + ":main").c_str(), id, app.name.c_str(),
                                  endpoint_kind_unix_socket, 0, 0, "", 0, "",
                                  app.socket_path.c_str(), icon ? app.icon_path.c_str() : "",
                                  false))
        return false;
    registry_log_remove_by_backend(model, id);
    if (!app.log_path.empty() && !registry_log_path_set(model, app.log_path.c_str(), id))
        return false;
    if (const BundledAppEntry* bundled = app_bundled_find(id))
        if (!set_bundled_openers(model, *bundled, error)) return false;
    if (!app.socket_path.empty() &&
        !sshpub_allowlist_entry_record(model, app.socket_path, app.scope == "system"))
        return false;
    error.clear();
    return true;
}

// A single quote written as '\'' takes four bytes, hence the factor of four. False means the text
// could not be quoted, and the callers then run no command.
bool quote(const std::string& text, std::string& out) {
    char word[PATH_TEXT_SIZE * 4 + 8];
    if (!str_shell_quote(text.c_str(), word, sizeof word)) return false;
    out = word;
    return true;
}

// Runs the command through the shell and waits for that one child.
void run_shell(const std::string& command) {
    posix_spawnattr_t attributes;
    if (!child_spawnattr_init(attributes)) return;
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return;
    int status = 0;
    // A signal may interrupt the wait; without the retry the child would stay behind as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

bool app_register_backend(const AppRegistration& app, std::string& error) {
    RegistryModel model;
    if (!registry_open_user_locked(model, error)) return false;
    if (!record_app(model, app, error)) {
        std::string ignored;
        // The close reports into a separate string so that record_app's message reaches the
        // caller.
        registry_close(model, false, ignored);
        return false;
    }
    if (!registry_prune_allowlist_and_save(model, error)) return false;
    app_notify_saved(model);
    registry_clear(model);
    if (app.socket_path.empty()) return true;
    std::string message;
    // Any scope text other than "system" counts as the user scope, matching the test in
    // record_app.
    AllowlistScope scope = app.scope == "system" ? AllowlistScope::System : AllowlistScope::User;
    if (sshpub_allowlist_add(app.socket_path, scope, message)) return true;
    error = "Failed to update Quern Mill Unix socket allowlist.";
    return false;
}

void bundle_cache_remove(const BundledAppEntry& entry) {
    // With an empty name the rm -rf below would aim at the cache folder itself and take every
    // app's downloads.
    if (entry.bundle_name == nullptr || entry.bundle_name[0] == '\0') return;
    char cache[PATH_TEXT_SIZE], apps[PATH_TEXT_SIZE];
    path_cache_dir(cache, sizeof cache);
    path_bundled_apps_cache_dir(apps, sizeof apps);
    std::string folder = apps, name = entry.bundle_name;
    std::string parent = folder.substr(0, folder.rfind('/'));
    static const char* const suffixes[] = {
        ".tar.gz",
        "-linux-aarch64.tar.gz",
        "-linux-x86_64.tar.gz",
        "-linux-aarch64-musl.tar.gz",
        "-linux-x86_64-musl.tar.gz",
        "-macos-arm64.tar.gz",
        "-macos-x86_64.tar.gz",
    };
    std::string word, command = "rm -rf -- ";
    if (!quote(folder + "/" + name, word)) return;
    command += word + "; rm -f --";
    for (const char* suffix : suffixes) {
        if (!quote(folder + "/" + name + suffix, word)) return;
        command += " " + word;
    }
    command += "; rmdir --";
    // Innermost folder first, since a parent can be empty only after its child is gone. rmdir
    // refuses a folder with content, so other apps' archives keep theirs.
    for (const std::string& dir : {folder, parent, std::string(cache)}) {
        if (!quote(dir, word)) return;
        command += " " + word;
    }
    run_shell(command + " >/dev/null 2>&1 || true");
}

void bundle_cache_remove_if_staged(const BundledAppEntry& entry, const char* stage_root) {
    if (!path_is_bundled_app_cache(entry.bundle_name, stage_root)) return;
    bundle_cache_remove(entry);
    std::fprintf(stderr, "Removed staged bundled app cache for %s.\n", entry.service_id);
}
