// The detail record of one container and the definition summary inside it.
#include "common/json_reader.h"
#include "common/shell_quote.h"
#include "common/str_util.h"
#include "common/value_tree.h"
#include "containers/container_configuration.h"
#include "containers/container_dockerfile.h"
#include "containers/container_error.h"
#include "containers/container_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Prints one word for support_status to match: "missing" unless both programs are executable,
// "available" when the daemon's socket exists, else "inactive". The answer is in the text, not the
// exit code, so a failed run points at the exec itself.
const char* const kSupportScript =
    "if [ ! -x /usr/local/bin/quernctl ] || [ ! -x /usr/local/bin/quernhavend ]; then printf "
    "missing; elif [ -S /run/user/0/quernhavend-api ]; then printf available; else printf "
    "inactive; fi";

// The current user's login shell when usable, else the first shell found, else /bin/sh.
const char* const kShellScript =
    "u=$(id -un 2>/dev/null); s=; "
    "while IFS=: read -r n p i g c h l; do if [ \"$n\" = \"$u\" ]; then s=$l; break; fi; "
    "done </etc/passwd; "
    "case \"$s\" in */false|*/nologin) s=;; esac; "
    "if [ -n \"$s\" ] && [ -x \"$s\" ]; then printf '%s' \"$s\"; exit 0; fi; "
    "for c in /bin/bash /usr/bin/bash /bin/zsh /usr/bin/zsh /bin/ash /usr/bin/ash /bin/sh "
    "/usr/bin/sh; do if [ -x \"$c\" ]; then printf '%s' \"$c\"; exit 0; fi; done; "
    "printf /bin/sh";

// Longest path usable_shell accepts, in bytes: 512 passes, 513 does not.
constexpr size_t kShellPathLimit = 512;

// Runs the words as one provider command and captures its output. The argument list only borrows
// the strings' memory, so `words` must outlive the call. Earlier content of `output` is dropped
// first, and callers may read it after a failure too, as support_status does.
bool run(const RuntimeProvider& provider, const std::vector<std::string>& words,
         ByteBuffer& output) {
    std::vector<const char*> list;
    for (const std::string& word : words)
        list.push_back(word.c_str());
    // The list carries no length; the null entry marks its end.
    list.push_back(nullptr);
    bytebuf_free(output);
    return provider_run_capture(provider, list.data(), &output);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in one pass: "%41" gives 4 * 16 + 1 = 65, the letter A. A percent sign without two hex
// digits after it stays as it stands, so "100%" and "%zz" come out unchanged. Decoded text is not
// looked at again: "%2541" becomes "%41", not "A".
std::string percent_decoded(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        int high = field[i] == '%' && i + 2 < field.size() ? hex_value(field[i + 1]) : -1;
        // The second digit is read only when the first was valid, which also means the bounds
        // check on the line before has passed.
        int low = high >= 0 ? hex_value(field[i + 2]) : -1;
        if (field[i] == '%' && high >= 0 && low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += field[i];
        }
    }
    return out;
}

ValueNode* text_value(const std::string& text) {
    return value_new_string_lossy(text.data(), text.size());
}

// The state keeps no icon bytes: a few large icons would push the registry past what its
// reader accepts. Items keep their icon-cache key; views attach the bytes when they are built.
ValueNode* cached_form(const ValueNode* items) {
    // Works on a clone, so the caller's list keeps its icons and can still be shown after the
    // stripped copy has been stored.
    ValueNode* copy = value_clone(items);
    for (uint64_t i = 0; i < value_count(copy); i++) {
        ValueNode* item = value_array_at(copy, i);
        const ValueNode* icon = value_object_get(item, "iconData");
        if (icon && icon->kind == ValueKind::Bytes) value_object_remove(item, "iconData");
    }
    return copy;
}

// `status` points to string literals and needs no owner; `detail` is a string of its own because
// it may carry the error text of a failed probe.
struct Support {
    const char* status;
    std::string detail;
};

// Asks the container as root which support it has. A container that is not running is never probed
// and reads "unknown". Only the status "available" lets detail_of watch the container and read its
// lists.
Support support_status(const RuntimeProvider& provider, const char* name, bool running) {
    if (!running)
        return {"unknown", "Quern Haven support will be verified when the container starts."};
    ByteBuffer output;
    if (!run(provider, {"exec", "--user", "0", name, "/bin/sh", "-c", kSupportScript}, output)) {
        // A failed run with no output counts as missing support; one that left text is "unknown",
        // with that text as the reason.
        std::string error = str_trimmed(output.c_str(), output.length);
        if (error.empty())
            return {"missing", "Quern Haven support is not installed in this image."};
        return {"unknown", "Quern Haven support could not be inspected: " + error};
    }
    std::string answer = str_trimmed(output.c_str(), output.length);
    if (answer == "available") return {"available", "Quern Haven support is available."};
    if (answer == "inactive")
        return {"inactive", "Quern Haven support is installed but its daemon is not running."};
    return {"missing", "Quern Haven support is not installed in this image."};
}

// Builds the text a user can run in a shell. The host's callback gets the bare words and makes the
// whole text itself; without it the provider's label, or "docker", goes first and each word is
// quoted separately. The caller owns the returned text.
char* command_text(const ContainerDetailSource& source, const RuntimeProvider& provider,
                   const std::vector<std::string>& words) {
    std::vector<const char*> list;
    for (const std::string& word : words)
        list.push_back(word.c_str());
    list.push_back(nullptr);
    if (source.command_text) return source.command_text(source.context, list.data());
    ByteBuffer text;
    bytebuf_append_shell_word(text, provider.cli_label ? provider.cli_label : "docker");
    for (const std::string& word : words) {
        bytebuf_append_str(text, " ");
        bytebuf_append_shell_word(text, word.c_str());
    }
    return reinterpret_cast<char*>(bytebuf_release(text));
}

std::string shell_word(const std::string& text) {
    ByteBuffer word;
    bytebuf_append_shell_word(word, text.c_str());
    return std::string(word.c_str(), word.length);
}

// Quoting happens twice. Folder and words are quoted for the shell inside the container; the
// resulting line is then a single argument of the outer command, and command_text quotes it again
// for the user's shell. Leaving out either layer would split words that hold spaces.
ValueNode* command_value(const ContainerDetailSource& source, const RuntimeProvider& provider,
                         const char* runtime_name, const ContainerListedCommand& command) {
    // With folder /srv/app and the words ls and -l this reads, quoting aside, cd /srv/app && exec
    // ls -l. The && keeps the command from running in the wrong folder when cd fails, and exec
    // lets it take the shell's place.
    std::string internal = "cd " + shell_word(command.folder) + " && exec";
    for (const std::string& word : command.words)
        internal += " " + shell_word(word);
    // The --env options name variables without values, so the runtime client passes on the values
    // from the terminal where the text is run.
    ValueText shell(
        command_text(source, provider,
                     {"exec", "-it", "--env", "TERM", "--env", "COLORTERM", "--env", "COLORFGBG",
                      "--user", command.user, runtime_name, "/bin/sh", "-lc", internal}));
    ValueNode* object = value_new_object();
    value_object_set(object, "id", text_value(command.id));
    value_object_set(object, "displayName", text_value(command.display_name));
    value_object_set(object, "shellCommand", text_value(shell ? shell.get() : ""));
    value_object_set(object, "containerCommand", text_value(shell ? shell.get() : ""));
    value_object_set(object, "internalCommand", text_value(internal));
    value_object_set(object, "iconPath", text_value(command.icon_path));
    return object;
}

// Null means the list could not be read, and detail_of then keeps the cached commands. An empty
// array is a real answer and replaces them.
ValueNode* listed_commands(const ContainerDetailSource& source, const RuntimeProvider& provider,
                           const char* runtime_name) {
    ByteBuffer output;
    if (!run(provider,
             {"exec", "--user", "0", runtime_name, "/usr/local/bin/quernctl", "image",
              "list-commands"},
             output))
        return nullptr;
    ValueNode* commands = value_new_array();
    std::string text(output.c_str(), output.length);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline. For "a\nb" the ends are 1 and 3, and the next start
        // of 4 lies past the size of 3, which ends the loop.
        if (end == std::string::npos) end = text.size();
        ContainerListedCommand command;
        if (container_command_line_parse(text.data() + start, end - start, command))
            value_array_push(commands, command_value(source, provider, runtime_name, command));
        start = end + 1;
    }
    return commands;
}

// Accepts an absolute path longer than "/" alone, within the limit and free of whitespace and NUL.
// It checks the stored path as well as the probe's answer, so an unusable stored value leads to a
// new probe instead of being shown.
bool usable_shell(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || path.size() > kShellPathLimit) return false;
    for (char c : path)
        if (str_is_space(static_cast<unsigned char>(c)) || c == '\0') return false;
    return true;
}

// Takes the stored shell first, then asks the running container, then falls back to /bin/sh. The
// probe's result is stored, so later calls answer from the state without another exec for as long
// as the stored path stays usable.
std::string terminal_shell(const ContainerHost& host, const ContainerRecord& record,
                           const RuntimeProvider& provider, const ValueNode* state,
                           const char* name, bool running) {
    ValueText stored(value_object_get_string(state, "terminalShell"));
    if (stored && usable_shell(stored.get())) return stored.get();
    // Not stored, since nothing was probed: a later call with the container running can still find
    // its real shell.
    if (!running) return "/bin/sh";
    ByteBuffer output;
    // No --user is given, so the script looks up the login shell of the container's default user,
    // not that of root as the support probe would.
    std::string shell = run(provider, {"exec", name, "/bin/sh", "-c", kShellScript}, output)
                            ? str_trimmed(output.c_str(), output.length)
                            : "";
    if (!usable_shell(shell)) shell = "/bin/sh";
    container_state_set_if_changed(host, record, state, "terminalShell", text_value(shell));
    return shell;
}

// An owned container's base comes from its Dockerfile, another's from the image name the runtime
// reports. An empty result means unknown, and detail_of hands it to the runtime descriptor as
// null.
std::string base_image(const RuntimeProvider& provider, const char* dockerfile, bool owned,
                       const char* name) {
    if (owned) {
        ValueText base(dockerfile_base_image(dockerfile));
        return base && base.get()[0] ? base.get() : container_default_base_image;
    }
    ByteBuffer output;
    if (!run(provider, {"container", "inspect", "--format", "{{.Config.Image}}", name}, output))
        return "";
    std::string text(output.c_str(), output.length);
    // Keeps the first line only: "alpine:3\r\n" gives "alpine:3". Without a line end find_first_of
    // returns npos and the whole text stays.
    return text.substr(0, text.find_first_of("\r\n"));
}

ValueNode* support_value(const Support& support) {
    ValueNode* object = value_new_object();
    value_object_set_text(object, "status", support.status);
    value_object_set(object, "detail", text_value(support.detail));
    return object;
}

// Replaces a member of the summary in its place (or adds it).
void put(ValueNode* detail, const char* key, ValueNode* value) {
    value_object_set(detail, key, value);
}

// Builds the record in steps that depend on each other: reachability, then the definition, then
// the support probe, which decides whether live lists are read. The two early returns give a plain
// summary and leave before any watch request or exec. `provider` may be used only after `opened`
// has been checked.
ValueNode* detail_of(const ContainerDetailSource& source, const ContainerRecord& record,
                     const RuntimeProvider& provider, bool opened) {
    const ContainerHost& host = *source.summary.host;
    ValuePtr state(host.ctrhost_state_load ? host.ctrhost_state_load(host.context, record.id)
                                           : value_new_object());
    ByteBuffer error;
    const char* runtime_state =
        source.state_query           ? source.state_query(source.context, record, &error)
        : host.ctrhost_runtime_state ? host.ctrhost_runtime_state(host.context, &record)
                                     : "unavailable";
    if (!opened || std::strcmp(runtime_state, "unavailable") == 0) {
        // The state query's own error is preferred as the reason; the general text stands in when
        // it left none.
        std::string message = "Quern Haven could not reach this container's runtime: ";
        message += bytebuf_has_error(&error) ? error.c_str() : container_runtime_unavailable;
        return container_workspace_summary(source.summary, record, state.get(), "unavailable",
                                           message.c_str());
    }
    bool owned = (record.flags & container_record_managed) != 0;
    ValueText dockerfile;
    if (owned) {
        // An owned container without a readable Dockerfile is reported as "absent", even when the
        // runtime says it is running.
        dockerfile.reset(dockerfile_read(host, record, provider));
        if (!dockerfile)
            return container_workspace_summary(
                source.summary, record, state.get(), "absent",
                "This container's saved definition could not be read: The Dockerfile could not "
                "be read.");
    }
    bool running = std::strcmp(runtime_state, "running") == 0;
    // The name may point into this buffer, so the buffer has to live as long as `name` is used,
    // down to the shell lookup.
    char buffer[container_runtime_name_size];
    const char* name = ctrhost_runtime_name_of(host, record, buffer);
    Support support = support_status(provider, name, running);
    // A running container is not enough: without its daemon's socket there is no watch, and the
    // cached lists are shown. The request below goes out each time this point is reached, so a
    // container that stopped or lost its daemon gets an explicit end of the watch.
    bool watched = running && std::strcmp(support.status, "available") == 0;
    if (source.watch_request) source.watch_request(source.context, watched ? 1 : 2, record, name);
    // Start from what was last seen; each list is replaced on its own and only after a successful
    // read, so one failed read does not empty the other.
    ValuePtr apps(value_object_copy_array(state.get(), "cachedApps"));
    ValuePtr commands(value_object_copy_array(state.get(), "cachedCommands"));
    if (watched) {
        ValuePtr read(source.apps_read ? source.apps_read(source.context, record) : nullptr);
        if (read) {
            // Both sides of the comparison are free of icon bytes, so a changed icon alone does
            // not cause a write. The copy must be made before `read` is moved into `apps` below.
            container_state_set_if_changed(host, record, state.get(), "cachedApps",
                                           cached_form(read.get()));
            apps = std::move(read);
        }
        ValuePtr listed(listed_commands(source, provider, name));
        if (listed) {
            container_state_set_if_changed(host, record, state.get(), "cachedCommands",
                                           cached_form(listed.get()));
            commands = std::move(listed);
        }
    }
    // The support text becomes the summary's message, so the probe has to come first. The base
    // image and shell lookups follow the null check, as they may start further commands.
    ValueNode* detail = container_workspace_summary(source.summary, record, state.get(),
                                                    runtime_state, support.detail.c_str());
    if (!detail) return nullptr;
    std::string base = base_image(provider, dockerfile.get(), owned, name);
    put(detail, "runtime",
        ctrhost_runtime_descriptor(host, record.provider ? record.provider : "",
                                   base.empty() ? nullptr : base.c_str()));
    std::string shell = terminal_shell(host, record, provider, state.get(), name, running);
    ValueText shell_command(
        source.summary.shell_command
            ? source.summary.shell_command(source.summary.shell_context, record, shell.c_str())
            : nullptr);
    put(detail, "shellCommand", text_value(shell_command ? shell_command.get() : ""));
    // The callback runs before reset frees the old list, so it can read that list while building
    // the new one. It must return a value of its own, because `apps` takes ownership; null ends up
    // as an empty array.
    if (source.apps_view) apps.reset(source.apps_view(source.context, apps.get(), record, watched));
    put(detail, "apps", apps ? apps.release() : value_new_array());
    put(detail, "commands", commands.release());
    // Placeholders: container_definition_summary replaces both lists for a managed container once
    // its Dockerfile is read. For other containers they stay empty.
    put(detail, "mounts", value_new_array());
    put(detail, "persistentData", value_new_array());
    put(detail, "quernHavenSupport", support_value(support));
    return detail;
}

// Clears both flags whatever the configuration holds, so among the listed mounts only the one from
// project_mount is marked as infrastructure.
ValueNode* mount_copy(const ValueNode* mount) {
    ValueNode* copy = value_clone(mount);
    if (!copy) return nullptr;
    value_object_set_bool(copy, "isInfrastructure", false);
    value_object_set_bool(copy, "isBuildContextMount", false);
    return copy;
}

// Describes the build context folder as a mount. It is made up here and not read from the
// configuration; its id is the same for each container, so it tells mounts apart only within one
// record.
ValueNode* project_mount(const char* build_context) {
    ValueNode* mount = value_new_object();
    value_object_set_text(mount, "id", "00000000-0000-4000-8000-000000000002");
    value_object_set_text(mount, "name", "Container project");
    value_object_set_text(mount, "hostPath", build_context);
    value_object_set_text(mount, "guestPath", container_project_guest_path);
    value_object_set_bool(mount, "isReadOnly", false);
    value_object_set_bool(mount, "isInfrastructure", true);
    value_object_set_bool(mount, "isBuildContextMount", true);
    return mount;
}

ValueNode* transfer_item(const char* name, const std::string& detail, const char* status) {
    ValueNode* item = value_new_object();
    value_object_set_text(item, "name", name);
    value_object_set(item, "detail", text_value(detail));
    value_object_set_text(item, "status", status);
    return item;
}

// Lists the declared persistent data with the place where each entry lives on the host. Entries
// without an id are skipped, because both forms of the place are built from it; a missing guest
// path is shown as empty text.
ValueNode* persistent_value(const ContainerHost& host, const RuntimeProvider& provider,
                            const ContainerRecord& record, const char* container_folder,
                            const ValueNode* configuration) {
    ValueNode* out = value_new_array();
    const ValueNode* data = value_object_get(configuration, "persistentData");
    for (uint64_t i = 0; i < value_count(data); i++) {
        const ValueNode* entry = value_array_at(data, i);
        if (!value_is_declared(entry)) continue;
        ValueText id(value_object_get_string(entry, "id"));
        ValueText guest(value_object_get_string(entry, "guestPath"));
        if (!id) continue;
        char* parent = provider_path_join_checked(provider, container_folder, "Persistent Data");
        char* legacy = provider_path_join_checked(provider, parent, id.get());
        std::free(parent);
        std::string host_path;
        // An existing folder of that id under "Persistent Data" wins. Without one, or when the
        // path could not be joined, hostPath holds a name and not a path.
        if (legacy && host.ctrhost_is_directory &&
            host.ctrhost_is_directory(host.context, legacy)) {
            host_path = legacy;
        } else {
            // Record id "A1" and data id "Db" give "quernhaven-a1-db". Only the letters A to Z are
            // changed, independent of the locale, so other bytes pass through as they are.
            host_path = std::string("quernhaven-") + record.id + "-" + id.get();
            for (char& c : host_path)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        std::free(legacy);
        ValueNode* item = value_new_object();
        value_object_set(item, "id", text_value(id.get()));
        value_object_set(item, "hostPath", text_value(host_path));
        value_object_set(item, "guestPath", text_value(guest ? guest.get() : ""));
        value_array_push(out, item);
    }
    return out;
}

// Describes the definition for display and for a move to another machine. `mount_count` covers the
// configured mounts only, so the project mount that a self-modifying container also shows is not
// part of the number.
ValueNode* definition_value(const ContainerHost& host, const RuntimeProvider& provider,
                            const ContainerRecord& record, const char* build_context,
                            const char* dockerfile, const ValueNode* configuration,
                            uint64_t mount_count) {
    bool self_modifying = (record.flags & container_record_self_modifying) != 0;
    const char* provider_id = record.provider ? record.provider : "";
    ValueText base(dockerfile_base_image(dockerfile));
    ValueNode* definition = value_new_object();
    value_object_set_text(definition, "baseImage",
                          base && base.get()[0] ? base.get() : container_default_base_image);
    value_object_set(definition, "containerfile", text_value(dockerfile));
    char* path = provider_path_join_checked(provider, build_context, "Dockerfile");
    value_object_set_text(definition, "dockerfileHostPath", path ? path : "");
    std::free(path);
    // Written under the same flag that adds the project mount; without that mount the file has no
    // path inside the container.
    if (self_modifying)
        value_object_set_text(definition, "dockerfileGuestPath",
                              "/var/lib/quernhaven/project/Dockerfile");
    value_object_set_bool(
        definition, "buildEngineAvailable",
        host.ctrhost_provider_available &&
            host.ctrhost_provider_available(host.context, provider_id, 0, nullptr));
    value_object_set_text(definition, "definitionDirectory", build_context);
    // Starts as empty text, which is what the image item shows when the host has no naming
    // callback.
    char image[container_image_name_size] = "";
    if (host.ctrhost_image_name) host.ctrhost_image_name(host.context, record.id, image);
    // The longest case is 20 digits plus 24 characters of text and the final NUL, 45 bytes, so
    // nothing is cut off.
    char mounts[64];
    std::snprintf(mounts, sizeof mounts, "%llu local folder mapping(s)",
                  static_cast<unsigned long long>(mount_count));
    ValueNode* items = value_new_array();
    value_array_push(items, transfer_item("Container definition",
                                          "Dockerfile and its build context", "Included"));
    value_array_push(items, transfer_item("Mounted folders", mounts, "Reconnect at destination"));
    value_array_push(
        items, transfer_item("Environment", "Runtime environment values", "Review at destination"));
    value_array_push(items, transfer_item("OCI image", image, "Rebuild or push to a registry"));
    value_object_set(definition, "transferItems", items);
    // Collects what a build would use now, for comparison with the configuration. The limits go
    // through the host's effective values, not the raw numbers of the record, and a null and an
    // empty build context path both become "", so the two do not read as a change.
    ContainerRealizedInputs inputs;
    inputs.dockerfile = dockerfile;
    inputs.cpus = ctrhost_effective_cpus(host, provider_id, record.cpus);
    inputs.memory_mb = ctrhost_effective_memory(host, provider_id, record.memory_mb);
    bool custom = record.build_context_path && record.build_context_path[0];
    inputs.build_context_path = custom ? record.build_context_path : "";
    inputs.self_modifying = self_modifying;
    value_object_set_bool(definition, "needsRebuild",
                          container_needs_rebuild(configuration, inputs));
    value_object_set_bool(definition, "hasUntrackedChanges", false);
    value_object_set(definition, "environment",
                     value_object_copy_array(configuration, "environment"));
    value_object_set(definition, "publishedPorts",
                     value_object_copy_array(configuration, "publishedPorts"));
    value_object_set_bool(definition, "supportsRuntimeSettings", true);
    ContainerRuntimeOptions options;
    container_runtime_options_validate(configuration, options);
    value_object_set_text(definition, "networkMode", options.network_mode);
    value_object_set_bool(definition, "useInit", options.use_init != 0);
    value_object_set_text(definition, "restartPolicy", options.restart_policy);
    return definition;
}

// Loads the state anew instead of taking a caller's copy. The progress is cloned because the
// loaded document is freed on return; without progress the detail gets no such member.
void add_build_progress(const ContainerHost& host, const ContainerRecord& record,
                        ValueNode* detail) {
    ValuePtr state(host.ctrhost_state_load ? host.ctrhost_state_load(host.context, record.id)
                                           : nullptr);
    const ValueNode* progress = value_object_get(state.get(), "buildProgress");
    if (progress) put(detail, "buildProgress", value_clone(progress));
}

} // namespace

// Needs at least seven fields: the text 1, id, display name, folder, user, icon path and one word.
// A line with the fields 1, b, Build, /srv, root, an empty icon path, make and all gives the words
// make and all. `out` is written only after all checks, so a refused line leaves it untouched.
bool container_command_line_parse(const char* line, size_t length, ContainerListedCommand& out) {
    std::vector<std::string> fields;
    std::string raw(line ? line : "", line ? length : 0);
    // Drops the carriage returns of a CRLF line end. An encoded %0D in the last field survives,
    // since decoding comes later.
    while (!raw.empty() && raw.back() == '\r')
        raw.pop_back();
    size_t start = 0;
    for (;;) {
        size_t tab = raw.find('\t', start);
        // Splits first and decodes afterwards, so %09 puts a tab inside a field and never starts a
        // new one.
        std::string field = percent_decoded(
            raw.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        // A NUL would cut the text short wherever it is passed on: such a line is refused.
        if (field.find('\0') != std::string::npos) return false;
        fields.push_back(field);
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    // An empty line yields one empty field and is refused here as well.
    if (fields.size() <= 6 || fields[0] != "1") return false;
    out.id = fields[1];
    out.display_name = fields[2];
    out.folder = fields[3];
    out.user = fields[4];
    out.icon_path = fields[5];
    out.words.assign(fields.begin() + 6, fields.end());
    return true;
}

// Opens the provider, builds the record and closes the provider before
// container_definition_summary opens one of its own. `detail` belongs to the caller.
ValueNode* container_detail(const ContainerDetailSource& source, const ContainerRecord& record) {
    const ContainerHost& host = *source.summary.host;
    RuntimeProvider provider;
    bool opened =
        ctrhost_provider_create(host, record.provider ? record.provider : "", &record, 0, provider);
    ValueNode* detail = nullptr;
    // An exception, such as std::bad_alloc, is turned into a null result here so that the provider
    // is still released below.
    try {
        detail = detail_of(source, record, provider, opened);
    } catch (...) {
        value_free(detail);
        detail = nullptr;
    }
    if (opened) ctrhost_provider_free(host, provider);
    // Runs for the short "unavailable" and "absent" records too, so a managed container shows its
    // build progress even when its runtime cannot be reached. The return value is not needed: the
    // detail stands without a definition.
    if (detail && (record.flags & container_record_managed))
        container_definition_summary(host, record, detail);
    return detail;
}

// Both ways out add the build progress, which needs only the host; everything else needs an open
// provider and a readable Dockerfile. Members already in `detail` are replaced, among them the
// empty lists set by detail_of.
bool container_definition_summary(const ContainerHost& host, const ContainerRecord& record,
                                  ValueNode* detail) {
    RuntimeProvider provider;
    if (!ctrhost_provider_create(host, record.provider ? record.provider : "", &record, 0,
                                 provider)) {
        add_build_progress(host, record, detail);
        return false;
    }
    ValuePtr configuration(provider.provider_configuration_load
                               ? provider.provider_configuration_load(provider.context, record.id)
                               : nullptr);
    if (!configuration) configuration.reset(container_configuration_empty());
    ValueText dockerfile(dockerfile_read(host, record, provider));
    bool ok = dockerfile != nullptr;
    if (ok) {
        ValueText build_context(host.ctrhost_build_context_folder
                                    ? host.ctrhost_build_context_folder(host.context, &record, 0)
                                    : nullptr);
        ValueText folder(host.ctrhost_container_folder
                             ? host.ctrhost_container_folder(host.context, &record, 0)
                             : nullptr);
        // Points into `build_context`, so that text must stay alive until the definition has been
        // built.
        const char* context_path = build_context ? build_context.get() : "";
        ValueNode* mounts = value_new_array();
        // The project mount comes first in the list, ahead of the configured ones.
        if (record.flags & container_record_self_modifying)
            value_array_push(mounts, project_mount(context_path));
        const ValueNode* configured = value_object_get(configuration.get(), "mounts");
        for (uint64_t i = 0; i < value_count(configured); i++)
            value_array_push(mounts, mount_copy(value_array_at(configured, i)));
        put(detail, "mounts", mounts);
        put(detail, "persistentData",
            persistent_value(host, provider, record, folder ? folder.get() : "",
                             configuration.get()));
        put(detail, "definition",
            definition_value(host, provider, record, context_path, dockerfile.get(),
                             configuration.get(), value_count(configured)));
    }
    // The provider is released only now, because the persistent data and the definition still join
    // paths through it.
    ctrhost_provider_free(host, provider);
    add_build_progress(host, record, detail);
    return ok;
}
