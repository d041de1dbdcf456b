/*
 * Turns a create request into a checked plan, and the plan into script text, registry rows and a
 * task name. command_app_form_read fills the form, command_app_form_check makes the plan from it,
 * and command_app_taken has to look at the model before command_app_rows_write adds to it. The
 * one-byte resource written there is what command_app_backend_is_command later looks for and
 * command_app_rows_remove takes away. Nothing is kept between calls; opening, saving and dropping
 * the model is left to the caller.
 */
#include "windows/host/command_apps.h"

#include "common/registry_frontend.h"
#include "windows/host/win_memory.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* PIPE_PREFIX = "\\\\.\\pipe\\";
constexpr size_t PIPE_PREFIX_LENGTH = 9;
constexpr size_t PIPE_PATH_MAX = 110;
constexpr size_t NAME_MAX_BYTES = 256;
constexpr size_t COMMAND_MAX_BYTES = 262144;
constexpr size_t IDENTIFIER_MAX_BYTES = 100;
constexpr const char* ADMIN_PIPE_SUFFIX = ".s-1-5-32-544";
// The 9 characters of the prefix, the 13 of the suffix and at least one between them, so a bare
// suffix is no administrator pipe name.
constexpr size_t ADMIN_PIPE_MIN = 23;

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool ends_with_nocase(const std::string& text, const char* suffix) {
    size_t n = std::strlen(suffix);
    return text.size() >= n && equal_nocase(text.substr(text.size() - n), suffix);
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A form field first, the query second; a value that does not decode counts as absent.
void field_read(const HttpRequest& request, const char* name, std::string& out, bool& has) {
    char* value = http_form_param(request, name);
    if (!value) value = http_query_param(request, name);
    // A field that is present but empty still counts as given; the checks reject empty values on
    // their own.
    has = value != nullptr;
    out = value ? value : "";
    std::free(value);
}

bool identifier_check(const CommandAppForm& form, std::string& message) {
    if (!form.has_name || form.name.empty() || form.name.size() > NAME_MAX_BYTES ||
        !form.has_command || form.command.empty() || form.command.size() > COMMAND_MAX_BYTES ||
        !form.has_identifier || form.identifier.empty() ||
        form.identifier.size() > IDENTIFIER_MAX_BYTES) {
        message = COMMAND_MSG_FIELDS;
        return false;
    }
    // With no dot, slash or colon let through, the identifier can become part of a folder name and
    // of a task name, and the finished app_id passes the character test in
    // command_app_backend_is_command.
    for (char c : form.identifier) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') continue;
        message = COMMAND_MSG_ID_CHARS;
        return false;
    }
    return true;
}

bool pipe_check(const std::string& path, bool admin, std::string& message) {
    // The length test comes first and also catches an absent field, which is read as empty. A
    // further backslash after the prefix fails here with the general message, while a space passes
    // this test and gets the more exact message of the loop below.
    if (path.size() <= PIPE_PREFIX_LENGTH || path.size() > PIPE_PATH_MAX ||
        !equal_nocase(path.substr(0, PIPE_PREFIX_LENGTH), PIPE_PREFIX) ||
        path.find_first_of("/\\:*?\"<>|\t\r\n", PIPE_PREFIX_LENGTH) != std::string::npos) {
        message = COMMAND_MSG_FIELDS;
        return false;
    }
    for (size_t i = PIPE_PREFIX_LENGTH; i < path.size(); i++) {
        char c = path[i];
        if (is_alnum(c) || c == '.' || c == '-' || c == '_') continue;
        message = COMMAND_MSG_PIPE_CHARS;
        return false;
    }
    // The suffix and the scope must agree both ways: an administrator app needs it, a user's app
    // may not have it.
    bool admin_pipe = path.size() >= ADMIN_PIPE_MIN && ends_with_nocase(path, ADMIN_PIPE_SUFFIX);
    if (admin && !admin_pipe) {
        message = COMMAND_MSG_PIPE_NEEDS_ADMIN;
        return false;
    }
    if (!admin && admin_pipe) {
        message = COMMAND_MSG_PIPE_ADMIN_ONLY;
        return false;
    }
    return true;
}

bool port_check(const std::string& text, int32_t& port, std::string& message) {
    int32_t value = 0;
    // At most five digits keeps the value at 99999 or less, so the sum below cannot overflow.
    // Leading zeros are accepted: "00080" gives 80.
    bool digits = !text.empty() && text.size() <= 5;
    for (char c : text) {
        if (c < '0' || c > '9') digits = false;
        if (digits) value = value * 10 + (c - '0');
    }
    if (!digits || value < 1 || value > 65535) {
        message = COMMAND_MSG_PORT;
        return false;
    }
    port = value;
    return true;
}

} // namespace

void command_app_form_read(const HttpRequest& request, CommandAppForm& form) {
    field_read(request, "name", form.name, form.has_name);
    field_read(request, "identifier", form.identifier, form.has_identifier);
    field_read(request, "command", form.command, form.has_command);
    field_read(request, "socketPath", form.socket_path, form.has_socket_path);
    field_read(request, "port", form.port, form.has_port);
    field_read(request, "frontendTransport", form.transport, form.has_transport);
    field_read(request, "scope", form.scope, form.has_scope);
}

bool command_app_form_check(const CommandAppForm& form, bool admin, CommandAppPlan& plan,
                            std::string& message) {
    // A request without a scope passes and takes the scope of the host that handles it.
    if (form.has_scope && form.scope != (admin ? "system" : "user")) {
        message = COMMAND_MSG_SCOPE;
        return false;
    }
    bool named_pipe = form.has_transport && form.transport == "namedPipe";
    // Tested before the transport itself, so an administrator request with no transport is told to
    // use a named pipe rather than to choose one of the two.
    if (admin && !named_pipe) {
        message = COMMAND_MSG_ADMIN_PIPE_ONLY;
        return false;
    }
    if (!identifier_check(form, message)) return false;
    if (named_pipe) {
        if (!pipe_check(form.socket_path, admin, message)) return false;
    } else if (!form.has_transport || form.transport != "port") {
        message = COMMAND_MSG_TRANSPORT;
        return false;
    } else if (!port_check(form.port, plan.port, message)) {
        return false;
    }
    // The texts of the plan are filled only after every check has passed. Identifier "web" gives
    // "org.quernhaven.command.web", then the same with ":main", and the resource key
    // "windows.command.org.quernhaven.command.web".
    plan.app_id = std::string(COMMAND_APP_PREFIX) + form.identifier;
    plan.frontend_id = plan.app_id + ":main";
    plan.resource_key = std::string(COMMAND_RESOURCE_PREFIX) + plan.app_id;
    plan.name = form.name;
    plan.command = form.command;
    plan.named_pipe = named_pipe;
    plan.pipe_path = named_pipe ? form.socket_path : "";
    return true;
}

bool command_app_taken(const RegistryModel& model, const CommandAppPlan& plan) {
    for (const BackendRow& row : model.backends)
        if (row.service_id == plan.app_id) return true;
    // Apps on a port are compared by ID alone; the path comparison below ignores case because
    // Windows treats pipe names that way.
    if (!plan.named_pipe) return false;
    for (const FrontendRow& row : model.frontends)
        if (row.endpoint_kind == endpoint_kind_named_pipe &&
            equal_nocase(row.socket_path, plan.pipe_path))
            return true;
    return false;
}

std::string command_script_text(const std::string& command) {
    // Code page 65001 is UTF-8, so cmd reads the command lines after it as UTF-8 text.
    std::string script = "@echo off\r\nchcp 65001 >nul\r\n";
    // Room for the worst case, a command of nothing but line feeds, where each byte becomes two.
    script.reserve(script.size() + command.size() * 2 + 2);
    for (char c : command) {
        // Dropping each CR and writing CR LF for each LF gives the same script for both line end
        // styles: "a\r\nb" and "a\nb" both become "a\r\nb\r\n" after the header.
        if (c == '\r') continue;
        if (c == '\n')
            script += "\r\n";
        else
            script += c;
    }
    script += "\r\n";
    return script;
}

bool command_app_rows_write(RegistryModel& model, const CommandAppPlan& plan, bool owns_allowlist) {
    uint8_t flag = owns_allowlist ? COMMAND_RESOURCE_OWNS_ALLOWLIST : COMMAND_RESOURCE_PLAIN;
    const char* host = plan.named_pipe ? "" : "127.0.0.1";
    uint32_t kind = plan.named_pipe ? endpoint_kind_named_pipe : endpoint_kind_tcp;
    // The chain stops at the first failure and may leave earlier rows in the model, so on false
    // the caller must release the model without saving, as rows_save does.
    return registry_backend_upsert(model, plan.app_id.c_str(), "", "", "", false) &&
           registry_frontend_upsert(
               model, plan.frontend_id.c_str(), plan.app_id.c_str(), plan.name.c_str(), kind, 1, 0,
               host, plan.named_pipe ? 0 : plan.port, "/", plan.pipe_path.c_str(), "", false) &&
           registry_resource_put(model, plan.resource_key.c_str(), &flag, 1);
}

bool command_app_rows_remove(RegistryModel& model, const char* app_id) {
    std::string key = std::string(COMMAND_RESOURCE_PREFIX) + app_id;
    // The result rests on the resource alone, but the backend is removed from the model first.
    // Both callers save the model only on true.
    registry_backend_remove(model, app_id);
    return registry_resource_remove_row(model, key.c_str());
}

bool command_app_backend_is_command(const RegistryModel& model, const std::string& backend_id,
                                    uint8_t* flag) {
    // An ID made by command_app_form_check has at most 123 bytes, 23 of prefix and 100 of
    // identifier, and so stays within the limit.
    if (backend_id.size() > COMMAND_APP_ID_MAX ||
        backend_id.find_first_of("/\\:") != std::string::npos)
        return false;
    std::string key = std::string(COMMAND_RESOURCE_PREFIX) + backend_id;
    for (const ResourceRow& row : model.resources) {
        if (row.key != key) continue;
        // The first row with the key decides: data of another length means no command app, and
        // flag is left untouched.
        if (row.data.size() != 1) return false;
        if (flag) *flag = row.data[0];
        return true;
    }
    return false;
}

std::string command_app_task_name(const std::string& sid, const std::string& app_id, bool admin) {
    // The SID keeps the tasks of different users apart when they choose the same ID. An empty SID
    // still gives a name, so the caller has to test for it before registering, as create_checked
    // does.
    return std::string(admin ? "\\QuernHaven-Admin-App-" : "\\QuernHaven-App-") + sid + "-" +
           app_id;
}

void command_control_answer(ByteBuffer& reply, bool ok, const char* message) {
    bytebuf_free(reply);
    // Four bytes of flags and three references of eight bytes each, at 4, 12 and 20, make the 28.
    // Both version texts are left empty here.
    reply = bytebuf_record_new(28);
    bytebuf_put_u32_or_exit(reply, 0, ok ? 1u : 0u);
    bytebuf_put_str_or_exit(reply, 4, message ? message : "");
    bytebuf_put_str_or_exit(reply, 12, "");
    bytebuf_put_str_or_exit(reply, 20, "");
}
