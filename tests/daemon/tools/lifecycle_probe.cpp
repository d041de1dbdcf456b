// The backend removal of the daemon in a small program, for tests that run it as root in the
// test machine:
//   register ID UNIT       records a backend owning the systemd unit in the daemon's registry.
//   uninstall ID SCOPE     app_bundled_uninstall; prints "ok TEXT" or "failed FLAG TEXT".
#include "common/registry_store.h"
#include "daemon/allowlist_entries.h"
#include "daemon/app_uninstall.h"
#include "daemon/daemon_settings.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    DaemonSettings& settings = daemon_settings();
    daemon_settings_from_environment(settings);
    registry_set_paths(settings.user_registry.c_str(), settings.system_registry.c_str());
    if (std::strcmp(argv[1], "register") == 0) {
        RegistryModel model;
        std::string error;
        if (!registry_open_user_locked(model, error) ||
            !registry_backend_upsert(model, argv[2], argv[2], argv[3], "", true) ||
            !registry_prune_allowlist_and_save(model, error)) {
            std::printf("failed %s\n", error.c_str());
            return 1;
        }
        std::printf("ok\n");
        return 0;
    }
    if (std::strcmp(argv[1], "uninstall") != 0) return 2;
    char message[4096] = "";
    bool password_required = false;
    bool ok = app_bundled_uninstall(argv[2], argv[3], nullptr, &password_required, message,
                                    sizeof message);
    if (ok)
        std::printf("ok %s\n", message);
    else
        std::printf("failed %d %s\n", password_required ? 1 : 0, message);
    return ok ? 0 : 1;
}
