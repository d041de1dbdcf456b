// The create request (route 4): form fields, derived names, the registry transaction, the unit
// file, daemon-reload, enable and start, and the control answer.
#include "daemon/backend_recipes.h"

#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/registry_frontend.h"
#include "common/registry_store.h"
#include "common/url_http.h"
#include "daemon/allowlist_entries.h"
#include "daemon/app_bundled_internal.h"
#include "daemon/app_bundled_units.h"
#include "daemon/backend_recipes_internal.h"
#include "daemon/control_answer.h"
#include "daemon/priv_command.h"
#include "daemon/quernssh_allowlist.h"
#include "daemon/quernssh_endpoints.h"
#include "daemon/systemd_units.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Turns the query of a create request into a running systemd unit and a registry entry. The query
// is read into a form through a table of fields, names and paths are derived from the identifier,
// and the remaining checks run with the user registry open. The program text, the folders and the
// unit file are written before the registry is saved, so a saved backend has its unit on disk.
// Only then is systemd told to reload, enable and start. Helpers that fail fill one shared failure
// record and return false, and the request function turns it into the answer.
struct Field {
    const char* name;
    size_t size; // the field's buffer, its NUL included
    std::string RecipeForm::*member;
};

// Two query names may feed one member: "name" and "displayName" both end in form.name, and
// read_field picks one of each pair by the kind of form. Sizes count the NUL, so a command may
// have at most 32767 characters.
const Field kFields[] = {
    {"recipe", 128, &RecipeForm::recipe},
    {"name", 512, &RecipeForm::name},
    {"identifier", 256, &RecipeForm::identifier},
    {"displayName", 512, &RecipeForm::name},
    {"serviceID", 256, &RecipeForm::identifier},
    {"command", 32768, &RecipeForm::command},
    {"workdir", 4096, &RecipeForm::workdir},
    {"executablePath", 4096, &RecipeForm::executable},
    {"frontendTransport", 64, &RecipeForm::transport},
    {"port", 32, &RecipeForm::port},
    {"socketPath", 4096, &RecipeForm::socket_path},
    {"iconPath", 4096, &RecipeForm::icon_path},
};

// Set by the helper that returns false. Callers pass it up unchanged, so the first failure is the
// one the user sees.
struct Failure {
    uint32_t status = 0;
    std::string message;
};

void answer(UiResponse& response, uint32_t status, const std::string& message) {
    api_control_reply_send_simple(response, status, status == 200, message);
}

// A value longer than its buffer is refused, never shortened into another command or path.
bool read_field(const char* query, const Field& field, RecipeForm& form, bool plain,
                Failure& failure) {
    // A plain form is read from "displayName" and "serviceID", a recipe form from "name" and
    // "identifier". The pair that does not belong to the form is skipped, so it can neither
    // overwrite the other nor be refused for its length.
    bool recipe_name = field.member == &RecipeForm::name || field.member == &RecipeForm::identifier;
    bool plain_field =
        std::strcmp(field.name, "displayName") == 0 || std::strcmp(field.name, "serviceID") == 0;
    if (recipe_name && plain != plain_field) return true;
    // One byte more than the limit makes an overlong value visible: 128 characters of "recipe"
    // still fit in 129 bytes and are then refused, while 127 pass.
    std::vector<char> buffer(field.size + 1);
    // An absent field is no error here; its member stays empty and read_form or validate decides
    // whether it was needed.
    if (!http_query_get(query, field.name, buffer.data(), buffer.size())) return true;
    if (std::strlen(buffer.data()) >= field.size) {
        failure = {400, std::string(field.name) + " is too long."};
        return false;
    }
    form.*field.member = buffer.data();
    return true;
}

std::string expanded(const std::string& text) {
    char buffer[PATH_TEXT_SIZE];
    path_expand_home(text.c_str(), buffer, sizeof buffer);
    return buffer;
}

bool read_form(const char* query, RecipeForm& form, Failure& failure) {
    // Two bytes are enough to tell an empty recipe from a given one. The full value is read with
    // the other fields, which need form.plain to be set first.
    char recipe[2] = "";
    form.plain = !http_query_get(query, "recipe", recipe, sizeof recipe) || recipe[0] == '\0';
    for (const Field& field : kFields)
        if (!read_field(query, field, form, form.plain, failure)) return false;
    if (form.plain) {
        if (form.name.empty() || form.command.empty()) {
            failure = {400, "Missing displayName or command."};
            return false;
        }
        // A plain command runs in the home folder; a workdir sent with it is overwritten.
        char home[PATH_TEXT_SIZE];
        path_home(home, sizeof home);
        form.workdir = home;
    } else {
        // Defaults go in before the identifier is derived, so a recipe without name or identifier
        // becomes "My Service" with the identifier "My-Service".
        if (form.name.empty()) form.name = "My Service";
        form.workdir = expanded(form.workdir.empty() ? "~" : form.workdir);
        if (form.transport.empty()) form.transport = "port";
    }
    // A typed identifier passes through the same filter as a name, because it becomes part of file
    // names and of the unit name.
    form.identifier =
        app_identifier_from_name((form.identifier.empty() ? form.name : form.identifier).c_str());
    return true;
}

// Root and user installs differ in every place but the app folder call. For the identifier "demo",
// root gets /etc/systemd/system/demo.service and /var/log/quernhaven/demo.log; a user gets
// .config/systemd/user/demo.service under the home folder and output.log in the app folder.
void derive_paths(const RecipeForm& form, RecipePaths& paths) {
    bool root = user_is_root();
    char folder[PATH_TEXT_SIZE], home[PATH_TEXT_SIZE], product[PATH_TEXT_SIZE];
    path_app_dir(form.identifier.c_str(), folder, sizeof folder);
    path_home(home, sizeof home);
    path_product_home(product, sizeof product);
    paths.unit = form.identifier + ".service";
    paths.app_folder = folder;
    paths.log =
        root ? "/var/log/quernhaven/" + form.identifier + ".log" : paths.app_folder + "/output.log";
    paths.unit_path = root ? "/etc/systemd/system/" + paths.unit
                           : std::string(home) + "/.config/systemd/user/" + paths.unit;
    paths.script = paths.app_folder + "/" + form.identifier + ".sh";
    paths.quernctl = root ? "/opt/quernhaven/bin/quernctl" : std::string(product) + "/bin/quernctl";
}

// Must follow the same root test as derive_paths, or systemctl would address a manager that does
// not read the folder the unit was written to.
const char* scope_option() {
    return user_is_root() ? "--system" : "--user";
}

// A unit of this name that exists already is never replaced or overridden.
bool unit_is_taken(const RecipePaths& paths) {
    // Not following links means that a dangling link at this path counts as taken too.
    if (path_exists_nofollow(paths.unit_path.c_str())) return true;
    // The file test covers one folder only. Asking systemd also finds units of this name that were
    // loaded from its other unit folders.
    std::string command = std::string("systemctl ") + scope_option() +
                          " show -p LoadState --value " + shell_word(paths.unit) + " 2>/dev/null";
    char output[256] = "";
    int status = -1;
    if (!priv_run_unprivileged(command.c_str(), output, sizeof output, &status)) return false;
    std::string state = output;
    // systemctl ends its output with a newline, which would make "not-found" compare unequal and a
    // free name look taken.
    while (!state.empty() && (state.back() == '\n' || state.back() == ' '))
        state.pop_back();
    return !state.empty() && state != "not-found";
}

// The custom recipe needs no field, since its script is generated with a working default. A
// transport other than "unixSocket" is checked as a port.
bool validate(const RecipeForm& form, Failure& failure) {
    if (form.plain || form.recipe == "custom") return true;
    if (form.recipe == "existing-executable") {
        if (!form.executable.empty()) return true;
        failure = {400, "Executable is required."};
        return false;
    }
    if (form.recipe != "command-port") {
        failure = {400, "Unknown recipe."};
        return false;
    }
    if (form.command.empty()) {
        failure = {400, "Command is required."};
        return false;
    }
    if (form.transport == "unixSocket") {
        if (!form.socket_path.empty() && form.socket_path[0] == '/' &&
            !text_has_control(form.socket_path))
            return true;
        failure = {400, "Socket Path must be an absolute path."};
        return false;
    }
    const std::string& p = form.port;
    // The length limit keeps std::stoul from throwing on a huge number. "70000" passes this test
    // and fails the range test below; "0" fails there as well.
    bool digits =
        !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos;
    if (digits && std::stoul(p) >= 1 && std::stoul(p) <= 65535) return true;
    failure = {400, "A valid port is required."};
    return false;
}

// The mode includes the execute bit because the unit's shell runs the script by its path.
bool write_script(const std::string& path, const std::string& text, Failure& failure) {
    std::string error;
    if (!path_mkdir_parent(path.c_str(), error)) {
        failure = {500, error};
        return false;
    }
    // The launcher holds copies of the user's shell start-up files: for the user alone.
    if (file_write_atomic(path.c_str(), text.data(), text.size(), 0700)) return true;
    failure = {500, "Failed to write " + path + ": " + strerror(errno)};
    return false;
}

// The ExecStart argument of /bin/sh -lc: what sh is to run, as one systemd-quoted word.
bool program_word(const RecipeForm& form, const RecipePaths& paths, std::string& word,
                  Failure& failure) {
    std::string program;
    // A plain command goes to sh as shell text, so pipes and variables work. A path is quoted as
    // one shell word instead, so a space in it does not split it.
    if (form.plain) {
        program = form.command;
    } else if (form.recipe == "existing-executable") {
        program = shell_word(expanded(form.executable));
    } else {
        std::string text;
        char home[PATH_TEXT_SIZE];
        path_home(home, sizeof home);
        if (form.recipe == "custom") {
            text = recipe_starter_script(form);
        } else if (!recipe_launcher_script(form, home, paths.script, text)) {
            failure = {500, "Failed to generate script."};
            return false;
        }
        // This runs before make_folders, so write_script creates the parent folder itself;
        // make_folders then sets that folder's mode.
        if (!write_script(paths.script, text, failure)) return false;
        program = shell_word(paths.script);
    }
    // The second layer of quoting is for systemd, which parses ExecStart before sh sees the text.
    if (unit_exec_word(program, false, word)) return true;
    failure = {500, "Failed to generate script."};
    return false;
}

bool make_folders(const RecipePaths& paths, Failure& failure) {
    // The explicit chmod also narrows a folder that existed before with wider access.
    if (!path_mkdir_all(paths.app_folder.c_str()) || chmod(paths.app_folder.c_str(), 0700) != 0) {
        failure = {500, "Failed to create " + paths.app_folder + ": " + strerror(errno)};
        return false;
    }
    std::string folder = path_folder_of(paths.unit_path);
    // Only a root install logs here; a user's log lies in the app folder made above.
    if (user_is_root() && !path_mkdir_all("/var/log/quernhaven")) {
        failure = {500, std::string("Failed to create /var/log/quernhaven: ") + strerror(errno)};
        return false;
    }
    if (!path_mkdir_all(folder.c_str())) {
        failure = {500, "Failed to create " + folder + ": " + strerror(errno)};
        return false;
    }
    return true;
}

bool record_backend(RegistryModel& model, const RecipeForm& form, const RecipePaths& paths) {
    bool port_form = form.recipe == "command-port";
    const char* id = form.identifier.c_str();
    // A command-port backend is stored without a display name, since its name goes to the main
    // frontend. app_backend_display_label then finds it through the frontends.
    if (!registry_backend_upsert(model, id, port_form ? "" : form.name.c_str(), paths.unit.c_str(),
                                 "", true) ||
        !registry_log_path_set(model, paths.log.c_str(), id))
        return false;
    if (!port_form) return true;
    bool socket = form.transport == "unixSocket";
    std::string url = socket ? "/" : "127.0.0.1:" + form.port + "/";
    int32_t port = socket ? 0 : static_cast<int32_t>(std::stoul(form.port));
    if (!registry_frontend_upsert_url(
            model, (form.identifier + ":main").c_str(), url.c_str(), id, form.name.c_str(), port,
            socket ? form.socket_path.c_str() : "", form.icon_path.c_str()))
        return false;
    return !socket || sshpub_allowlist_entry_record(model, form.socket_path, user_is_root());
}

bool register_backend(RegistryModel& model, const RecipeForm& form, const RecipePaths& paths,
                      Failure& failure) {
    std::string error;
    if (!record_backend(model, form, paths)) {
        registry_close(model, false, error);
        failure = {500, "Out of memory."};
        return false;
    }
    if (!registry_prune_allowlist_and_save(model, error)) {
        failure = {500, error};
        return false;
    }
    // The notification reads the saved model, so it has to come before the model is cleared.
    app_notify_saved(model);
    registry_clear(model);
    if (form.recipe != "command-port" || form.transport != "unixSocket") return true;
    AllowlistScope scope = user_is_root() ? AllowlistScope::System : AllowlistScope::User;
    if (sshpub_allowlist_add(form.socket_path, scope, error)) return true;
    failure = {500, "Failed to update Quern Mill Unix socket allowlist."};
    return false;
}

bool create(const RecipeForm& form, Failure& failure, std::string& started) {
    RecipePaths paths;
    derive_paths(form, paths);
    // Checked before the registry is opened or a file is written, so a refused name leaves nothing
    // behind.
    if (!systemd_is_valid_unit_name(paths.unit.c_str())) {
        failure = {500, "Could not construct a safe systemd unit name."};
        return false;
    }
    RegistryModel model;
    std::string error;
    // The duplicate check and the later save belong to one locked transaction, so two requests for
    // the same identifier cannot both find it free.
    if (!registry_open_user_locked(model, error)) {
        failure = {500, error};
        return false;
    }
    if (registry_backend_find(&model, form.identifier.c_str()) != nullptr) {
        failure = {500, "A backend with this identifier already exists."};
        return false;
    }
    if (!validate(form, failure)) return false;
    // Has to come before the unit file is written, as the file made by this request would itself
    // count as taken.
    if (unit_is_taken(paths)) {
        failure = {500, "A systemd unit named " + paths.unit + " already exists."};
        return false;
    }
    std::string program, unit_text;
    if (!program_word(form, paths, program, failure) || !make_folders(paths, failure)) return false;
    // A failure here is answered with 400 and not 500, since it comes from a value that cannot go
    // into a unit file.
    if (!recipe_unit_text(form, paths, program, unit_text, error)) {
        failure = {400, error};
        return false;
    }
    if (!file_write_atomic(paths.unit_path.c_str(), unit_text.data(), unit_text.size(), 0644)) {
        failure = {500, "Failed to write " + paths.unit_path + ": " + strerror(errno)};
        return false;
    }
    // If registration fails, the unit file is removed again, so the name is not blocked for the
    // next attempt.
    if (!register_backend(model, form, paths, failure)) {
        unlink(paths.unit_path.c_str());
        return false;
    }
    // systemd knows a new unit file only after a reload, so this precedes enable and start. The
    // results of reload and enable are not examined; only the start is reported.
    std::string reload =
        std::string("systemctl ") + scope_option() + " daemon-reload >/dev/null 2>&1";
    bundled_shell(reload);
    bundled_shell(std::string("systemctl ") + scope_option() + " enable " + shell_word(paths.unit) +
                  " >/dev/null 2>&1");
    char output[PRIV_MESSAGE_SIZE] = "";
    bool ok = systemd_unit_operation(paths.unit.c_str(), user_is_root() ? "system" : "user",
                                     "start", nullptr, nullptr, output, sizeof output, false);
    systemd_unit_states_expire();
    // A failed start still returns true, because the backend is registered and its unit is in
    // place. The text lets the caller answer that it was created but not started.
    if (!ok) started = output;
    return true;
}

} // namespace

std::string app_identifier_from_name(const char* name) {
    std::string out;
    // Works on bytes, so a UTF-8 letter counts as several dropped characters that share one "-":
    // "Café 2" becomes "Caf-2". A "-" in the name itself is kept even after another one.
    for (const char* p = name == nullptr ? "" : name; *p && out.size() < 255; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
        if (kept)
            out += static_cast<char>(c);
        else if (out.empty() || out.back() != '-')
            out += '-';
    }
    // "My App!" is "My-App-" at this point and ends as "My-App".
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    return out.empty() ? "backend" : out;
}

void backend_create_request(UiResponse& response, const char* query) {
    RecipeForm form;
    Failure failure;
    if (!read_form(query == nullptr ? "" : query, form, failure)) {
        answer(response, failure.status, failure.message);
        return;
    }
    std::fprintf(stderr, "Create request recipe=%s serviceID=%s displayName=%s.\n",
                 form.plain ? "command" : form.recipe.c_str(), form.identifier.c_str(),
                 form.name.c_str());
    std::string start_failure;
    if (!create(form, failure, start_failure)) {
        answer(response, failure.status, failure.message);
        return;
    }
    // Announced whether or not the start succeeded, since a new backend exists in both cases.
    app_notify_changed();
    if (start_failure.empty()) {
        std::fprintf(stderr, "Created and started backend %s.\n", form.identifier.c_str());
        answer(response, 200, "Created " + form.name + ".");
        return;
    }
    std::fprintf(stderr, "Created backend %s but failed to start it: %s\n", form.identifier.c_str(),
                 start_failure.c_str());
    answer(response, 500, "Created " + form.name + ", but failed to start it: " + start_failure);
}
