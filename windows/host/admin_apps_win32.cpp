/*
 * Carries out one form request on an app in the administrator scope and writes a control answer
 * for each outcome. The root install or uninstall of a built-in app goes to the bundled-app code;
 * other uninstalls look the app up among the command apps, which are read afresh from the
 * registry. Any other operation is refused before that list is loaded.
 */
#include "windows/host/admin_apps_win32.h"

#include "windows/host/app_bundled_win32.h"
#include "windows/host/command_apps_win32.h"
#include "windows/host/host_apps.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string form_field(const HttpRequest& request, const char* name) {
    char* value = http_form_param(request, name);
    std::string out = value ? value : "";
    std::free(value);
    return out;
}

// The administrator command apps as the registry has them now.
CommandApp* admin_command_find(HostState& admin, const std::string& id) {
    // The old list goes first, so a pointer found earlier in admin.command_apps is invalid after
    // this call.
    command_apps_free(admin);
    if (!command_apps_load(admin)) return nullptr;
    return command_app_list_find(admin.command_apps, id.c_str());
}

} // namespace

void admin_app_operation(ByteBuffer& reply, HostState& admin, const HttpRequest& request) {
    std::string id = form_field(request, "serviceID");
    std::string op = form_field(request, "operation");
    const HostAppEntry* builtin = host_app_find(id.c_str());
    if (builtin && (op == "runRoot" || op == "installRoot" || op == "uninstall")) {
        char message[1024] = "";
        bool ok = app_bundled_operation(admin, *builtin, op.c_str(), message, sizeof message);
        std::string text = "Uninstalled.";
        if (op != "uninstall")
            text = std::string("Installed ") + builtin->name + " as administrator.";
        command_control_answer(reply, ok, ok ? text.c_str() : message);
        return;
    }
    // A built-in app with an operation outside the three above, such as "start", also ends here.
    if (op != "uninstall") {
        command_control_answer(reply, false, ADMIN_MSG_UNSUPPORTED);
        return;
    }
    CommandApp* app = admin_command_find(admin, id);
    if (!app) {
        command_control_answer(reply, false, ADMIN_MSG_NOT_INSTALLED);
        return;
    }
    char message[1024] = "";
    bool ok = command_app_operation(admin, app, "uninstall", message, sizeof message);
    command_control_answer(reply, ok, ok ? "Uninstalled." : message);
}
