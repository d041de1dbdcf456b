/*
 * Turns the argument words into a CommandRequest in one pass from left to right. The resource and
 * action words come first, because the type they give and the resource word itself decide how
 * later options are read. Each option is then routed by its id to a helper that writes its field,
 * and ctl_parse_final_checks runs last on the filled request. The first helper that returns false
 * ends the parse and leaves the request partly filled. ParseState lives as long as the option loop
 * and catches a list that is both cleared and added to.
 */
#include "ctl/command_parser.h"

#include "common/registry_options.h"
#include "ctl/command_checks.h"
#include "ctl/ctl_platform.h"

#include <cstdio>
#include <cstring>

using Id = RegistryOptionId;

// One word pair and its request type. Several pairs may share a type, so a type can't be turned
// back into its words.
struct CtlCommandWord {
    const char* resource;
    const char* action;
    uint16_t type;
};

// "app" repeats the numbers of "endpoint", and "type" those of "content-type": "app list" and
// "endpoint list" both give 15. Install and uninstall share 27, so their action word has to be
// kept beside the type.
static const CtlCommandWord ctl_command_words[] = {
    {"backend", "upsert", 10},   {"backend", "remove", 11},      {"backend", "list", 12},
    {"endpoint", "upsert", 13},  {"endpoint", "remove", 14},     {"endpoint", "list", 15},
    {"app", "upsert", 13},       {"app", "remove", 14},          {"app", "list", 15},
    {"log", "add", 16},          {"log", "remove", 17},          {"log", "list", 18},
    {"content-type", "add", 19}, {"content-type", "remove", 20}, {"content-type", "list", 21},
    {"type", "add", 19},         {"type", "remove", 20},         {"type", "list", 21},
    {"opener", "upsert", 22},    {"opener", "remove", 23},       {"opener", "list", 24},
    {"opener", "query", 25},     {"bundled-app", "install", 27}, {"bundled-app", "uninstall", 27},
    {"resource", "get", 28},     {"resource", "set", 29},        {"resource", "remove", 30},
    {"container", "upsert", 31}, {"container", "remove", 32},    {"container", "list", 33},
};

// A linear search with exact, case-sensitive comparison of both words. No row uses 0, which leaves
// it free to mean that there is no such command.
uint16_t ctl_command_type(const char* resource, const char* action) {
    for (const CtlCommandWord& word : ctl_command_words) {
        if (std::strcmp(word.resource, resource) == 0 && std::strcmp(word.action, action) == 0) {
            return word.type;
        }
    }
    return 0;
}

// State of the option loop that the request record does not keep.
struct ParseState {
    // In each pair at most one becomes true, since note_list_use refuses the step that would set
    // the second.
    bool mounts_cleared = false, mounts_added = false;
    bool ports_cleared = false, ports_added = false;
    bool env_cleared = false, env_added = false;
};

// Looks at the word and not the type, so out.resource must be set before the options are read.
static bool is_endpoint_resource(const CommandRequest& out) {
    return out.resource == "endpoint" || out.resource == "app";
}

// All the service-manager options share one path field, so the first one claims it and a second
// fails, even the same option repeated. The given flag is tested and not the string, so an empty
// value claims it too. Plist and Unit set no backend flag.
static bool set_service_path(const RegistryOption& option, const char* value, CommandRequest& out,
                             std::string& error) {
    if (out.service_path_given) {
        error = "Specify only one service-manager value.";
        return false;
    }
    out.service_path_given = true;
    out.service_path = value;
    if (option.id == Id::ServiceFile) out.backend_flags |= ctl_backend_service_file;
    if (option.id == Id::WindowsTask) out.backend_flags |= ctl_backend_windows_task;
    return true;
}

// The platform refuses the service-manager options of the other one.
static bool service_option_supported(const RegistryOption& option, const char* spelled,
                                     std::string& error) {
#ifdef _WIN32
    if (option.id == Id::Plist || option.id == Id::Unit || option.id == Id::ServiceFile) {
        error = std::string(spelled) + " is not supported on Windows. Use --windows-task.";
        return false;
    }
#else
    if (option.id == Id::WindowsTask) {
        error = "--windows-task is only supported on Windows.";
        return false;
    }
#endif
    return true;
}

// Parses into a local, so `out` keeps its value on failure. The parser gets the upper limit and
// the lower one is checked here: with min 1, "0" ends in `message`.
static bool set_decimal(const char* value, uint64_t min, uint64_t max, uint64_t& out,
                        const char* message, std::string& error) {
    uint64_t parsed = 0;
    if (!registry_decimal_parse(value, max, parsed) || parsed < min) {
        error = message;
        return false;
    }
    out = parsed;
    return true;
}

// The clear option of a list may come once and never together with the adding option.
static bool note_list_use(bool clearing, bool& cleared, bool& added, const char* clear_name,
                          std::string& error) {
    // The order of the options doesn't matter. Two --mount options pass, as only `added` is set; a
    // --clear-mounts after them fails on `clearing && added`, and a --mount after --clear-mounts
    // fails on `cleared`.
    if (cleared || (clearing && added)) {
        error =
            std::string(clear_name) + " can't be combined with options that add to the same list.";
        return false;
    }
    (clearing ? cleared : added) = true;
    return true;
}

// Applies an option that takes no value. Only the clear options can fail here.
static bool apply_flag(const RegistryOption& option, CommandRequest& out, ParseState& state,
                       std::string& error) {
    switch (option.id) {
    case Id::Icons:
        out.icons = true;
        return true;
    case Id::SudoPasswordStdin:
        out.sudo_password_stdin = true;
        return true;
    case Id::QuernhavenBuildContext:
        out.quernhaven_build_context = true;
        return true;
    case Id::SelfModifying:
        // This and Sealed write the same field, so the later of the two on the command line wins.
        out.self_modifying = 1;
        return true;
    case Id::Sealed:
        out.self_modifying = 0;
        return true;
    case Id::ClearMounts:
        if (!note_list_use(true, state.mounts_cleared, state.mounts_added, option.name, error))
            return false;
        // A present but empty list is later sent as an empty array, while an absent one is left
        // out of the configure document.
        out.mounts.emplace();
        return true;
    case Id::ClearPorts:
        if (!note_list_use(true, state.ports_cleared, state.ports_added, option.name, error))
            return false;
        out.published_ports.emplace();
        return true;
    case Id::ClearEnv:
        if (!note_list_use(true, state.env_cleared, state.env_added, option.name, error))
            return false;
        out.environment.emplace();
        return true;
    default:
        // An id without a case is accepted and changes nothing, unlike in the helpers for values,
        // where it fails.
        return true;
    }
}

// The switch only picks the field and the assignment happens once at the end, so a repeated option
// overwrites its earlier value. An id without a case returns false with no message, and
// ctl_run_command then prints its general one.
static bool apply_text(const RegistryOption& option, const char* value, CommandRequest& out) {
    std::string* field = nullptr;
    switch (option.id) {
    case Id::Backend:
        field = &out.backend;
        break;
    case Id::Name:
        field = &out.name;
        break;
    case Id::Path:
        // One option serves two fields: "endpoint upsert --path /x" fills endpoint_path, "log add
        // --path /x" fills log_path.
        field = is_endpoint_resource(out) ? &out.endpoint_path : &out.log_path;
        break;
    case Id::Url:
        field = &out.url;
        break;
    case Id::Host:
        field = &out.host;
        break;
    case Id::EndpointId:
        field = &out.endpoint_id;
        break;
    case Id::IconPath:
        field = &out.icon_path;
        break;
    case Id::SocketPath:
        field = &out.socket_path;
        break;
    case Id::ExternalSocketPath:
        // Recorded apart from the text, so that an empty value still counts as given.
        out.external_socket_path_given = true;
        field = &out.external_socket_path;
        break;
    case Id::File:
        out.file_given = true;
        field = &out.file;
        break;
    case Id::ContentType:
        field = &out.content_type;
        break;
    case Id::ConformsTo:
        field = &out.conforms_to;
        break;
    case Id::Extensions:
        field = &out.extensions;
        break;
    case Id::MimeTypes:
        field = &out.mime_types;
        break;
    case Id::UrlTemplate:
        field = &out.url_template;
        break;
    case Id::StageRoot:
        field = &out.stage_root;
        break;
    case Id::Key:
        field = &out.resource_key;
        break;
    case Id::Container:
        field = &out.container_id;
        break;
    case Id::Provider:
        field = &out.provider;
        break;
    case Id::RuntimeName:
        field = &out.runtime_name;
        break;
    case Id::BuildContext:
        field = &out.build_context;
        break;
    default:
        return false;
    }
    *field = value;
    return true;
}

// Parses the numeric options. The container ones also set their field_mask bit, which
// run_container_upsert uses to decide whether there is anything to register.
static bool apply_number(const RegistryOption& option, const char* value, CommandRequest& out,
                         std::string& error) {
    uint64_t number = 0;
    switch (option.id) {
    case Id::Port:
        if (!set_decimal(value, 1, 65535, number, "Invalid port.", error)) return false;
        out.port = static_cast<uint32_t>(number);
        return true;
    case Id::Rank:
        if (!registry_rank_parse(value, out.rank)) {
            error = "Invalid rank.";
            return false;
        }
        return true;
    case Id::Cpus:
        if (!set_decimal(value, 1, 1024, number, "Invalid --cpus value.", error)) return false;
        out.cpus = static_cast<uint32_t>(number);
        out.field_mask |= ctl_field_cpus;
        return true;
    case Id::MemoryMb:
        // The limit is 2^30, which fits in 32 bits, so the cast below loses nothing.
        if (!set_decimal(value, 1, 1073741824, number, "Invalid --memory-mb value.", error))
            return false;
        out.memory_mb = static_cast<uint32_t>(number);
        out.field_mask |= ctl_field_memory;
        return true;
    case Id::CreatedAtMilliseconds:
        // Written straight into the 64-bit field with its full range. Zero is a valid time here,
        // so the mask bit and not the value tells that the option was given.
        if (!set_decimal(value, 0, UINT64_MAX, out.created_at_milliseconds,
                         "Invalid --created-at-milliseconds value.", error))
            return false;
        out.field_mask |= ctl_field_created_at;
        return true;
    default:
        return false;
    }
}

static bool apply_choice(const RegistryOption& option, const char* value, CommandRequest& out,
                         std::string& error) {
    switch (option.id) {
    case Id::Scheme:
        if (!registry_scheme_parse(value, out.scheme)) {
            error = "Invalid app endpoint scheme.";
            return false;
        }
        return true;
    case Id::Capabilities:
        if (!registry_capabilities_parse(value, out.capabilities)) {
            error = "Invalid opener capabilities.";
            return false;
        }
        return true;
    case Id::QuernhavenOwns:
        // False clears the bit instead of leaving it alone, so with a repeated option the last
        // value counts: true and then false ends with the bit off.
        if (registry_option_is_true(value))
            out.backend_flags |= ctl_backend_owned;
        else
            out.backend_flags &= static_cast<uint16_t>(~ctl_backend_owned);
        return true;
    case Id::Scope:
        if (std::strcmp(value, "user") != 0 && std::strcmp(value, "system") != 0) {
            error = "Invalid bundled-app scope; use user or system.";
            return false;
        }
        out.bundled_app_scope = value;
        return true;
    case Id::QuernhavenOwnsRuntime:
        // Keeps an explicit false apart from an option not given. runtime_is_ours refuses on the
        // first but looks up the registration on the second.
        out.owns_runtime_given = true;
        out.owns_runtime = registry_option_is_true(value);
        if (out.owns_runtime)
            out.container_flags |= ctl_container_owns_runtime;
        else
            out.container_flags &= ~ctl_container_owns_runtime;
        // Set for false as well, so giving up ownership also counts as a field of the
        // registration.
        out.field_mask |= ctl_field_owns_runtime;
        return true;
    default:
        return false;
    }
}

// Routes an option with a value to the helper for its kind; ids not listed go to apply_text. For
// the lists, note_list_use runs before the value is parsed, so a conflict is reported ahead of a
// malformed value.
static bool apply_value(const RegistryOption& option, const char* value, CommandRequest& out,
                        ParseState& state, std::string& error) {
    switch (option.id) {
    case Id::Plist:
    case Id::Unit:
    case Id::ServiceFile:
    case Id::WindowsTask:
        return set_service_path(option, value, out, error);
    case Id::Mount:
        // The clear option is spelled out because option.name is the adding option here, and the
        // message names the clearing one.
        if (!note_list_use(false, state.mounts_cleared, state.mounts_added, "--clear-mounts",
                           error))
            return false;
        return ctl_parse_mount(value, out, error);
    case Id::Publish:
        if (!note_list_use(false, state.ports_cleared, state.ports_added, "--clear-ports", error))
            return false;
        return ctl_parse_publish(value, out, error);
    case Id::Env:
        if (!note_list_use(false, state.env_cleared, state.env_added, "--clear-env", error))
            return false;
        return ctl_parse_env(value, out, error);
    case Id::Port:
    case Id::Rank:
    case Id::Cpus:
    case Id::MemoryMb:
    case Id::CreatedAtMilliseconds:
        return apply_number(option, value, out, error);
    case Id::Scheme:
    case Id::Capabilities:
    case Id::QuernhavenOwns:
    case Id::Scope:
    case Id::QuernhavenOwnsRuntime:
        return apply_choice(option, value, out, error);
    default:
        return apply_text(option, value, out);
    }
}

static bool parse_options(int argc, const char* const* argv, CommandRequest& out,
                          std::string& error) {
    ParseState state;
    // Words 0 to 2 are the program, the resource and the action.
    for (int i = 3; i < argc; i++) {
        const RegistryOption* option = registry_option_find(argv[i]);
        // Type 25 is "opener query". For other commands the file option is treated as unknown.
        if (option && option->id == Id::File && out.type != 25) option = nullptr;
        if (!option) {
            error = std::string("Unknown argument: ") + argv[i];
            return false;
        }
        // Checked before the value is looked for, so an option of the other platform is refused as
        // such even when its value is missing.
        if (!service_option_supported(*option, argv[i], error)) return false;
        if (!option->takes_value) {
            if (!apply_flag(*option, out, state, error)) return false;
            continue;
        }
        if (i + 1 >= argc) {
            error = registry_option_missing_value_message(*option);
            return false;
        }
        // The next word is taken as the value whatever it looks like, even when it begins with a
        // dash, and `++i` keeps the loop from reading it as an option.
        if (!apply_value(*option, argv[++i], out, state, error)) return false;
    }
    return true;
}

bool ctl_parse_command(int argc, const char* const* argv, CommandRequest& out, std::string& error) {
    // Drops whatever the caller's record held, so fields of options not given have their defaults.
    out = CommandRequest{};
    if (argc < 3) {
        error = "Usage: quernctl <resource> <action> [options]";
        return false;
    }
    // These and the type must be set before parse_options, which reads them for the path and file
    // options.
    out.resource = argv[1];
    out.action = argv[2];
    out.type = ctl_command_type(argv[1], argv[2]);
    if (out.type == 0) {
        error = "Unknown quernctl command.";
        return false;
    }
    // Only a note: parsing goes on, and nothing is printed when stderr is redirected.
    if (out.resource == "app" && ctl_platform_stderr_is_terminal()) {
        std::fprintf(stderr, "note: 'quernctl app' is deprecated; use 'quernctl endpoint %s'.\n",
                     argv[2]);
    }
    // Type 27 alone can't tell install from uninstall.
    if (out.type == 27) out.action_word = out.action;
    if (!parse_options(argc, argv, out, error)) return false;
    // Runs after the loop because it needs the options together, in whatever order they came.
    return ctl_parse_final_checks(out, error);
}
