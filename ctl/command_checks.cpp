/*
 * Checks command-line values and stores them in a CommandRequest. The mount, publish and env
 * parsers each handle one option value and append to an optional list, created at first use, after
 * looking for duplicates. The final checks look at how options combine, fill in defaults and set
 * mask and flag bits, so they belong after the options have been read. A false result comes with a
 * message for the user.
 */
#include "ctl/command_checks.h"

#include "common/value_tree.h"
#include "ctl/ctl_platform.h"

#include <cstring>

static const char mount_usage[] =
    "Use --mount HOST_FOLDER:/CONTAINER_FOLDER or HOST_FOLDER:/CONTAINER_FOLDER:ro.";

// Every component between slashes is a real name: not empty, "." or "..".
static bool guest_components_valid(const std::string& guest) {
    // Starts behind the leading slash, which the caller has already verified. The <= lets a
    // trailing slash count as an empty last component: for "/a/" the second round starts at 3, the
    // size, and fails.
    size_t start = 1;
    while (start <= guest.size()) {
        size_t end = guest.find('/', start);
        if (end == std::string::npos) end = guest.size();
        std::string part = guest.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

static bool has_mount_breaker(const std::string& path) {
    return path.find_first_of(",\"\r\n") != std::string::npos;
}

bool ctl_parse_mount(const std::string& value, CommandRequest& out, std::string& error) {
    if (value.size() > 8191) {
        error = "The --mount value is too long.";
        return false;
    }
    std::string rest = value;
    bool read_only = false;
    // Searching from the right keeps colons in the host path. "C:\src:/work:ro" first loses "ro",
    // then splits at the last remaining colon into "C:\src" and "/work". A last part other than
    // "ro" or "rw" is left in place as part of the container path.
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
        std::string suffix = rest.substr(colon + 1);
        if (suffix == "ro" || suffix == "rw") {
            read_only = suffix == "ro";
            rest.resize(colon);
        }
    }
    colon = rest.rfind(':');
    if (colon == std::string::npos) {
        error = mount_usage;
        return false;
    }
    std::string host = rest.substr(0, colon);
    std::string guest = rest.substr(colon + 1);
    // Removes one trailing slash, so "/work/" and "/work" count as the same target in the
    // reserved-path and duplicate checks. A lone "/" is kept here and refused below.
    if (guest.size() > 1 && guest.back() == '/') guest.pop_back();
    if (host.empty() || guest.empty() || guest[0] != '/' || guest == "/" ||
        !guest_components_valid(guest)) {
        error = mount_usage;
        return false;
    }
    if (guest == "/var/lib/quernhaven/project") {
        error = "/var/lib/quernhaven/project is reserved. Use --self-modifying to mount the build "
                "context there.";
        return false;
    }
    std::string resolved;
    if (!ctl_platform_resolve_folder(host, resolved)) {
        error = "The folder to mount does not exist: " + host;
        return false;
    }
    // Tests the resolved host path rather than the typed one, because that is what gets stored.
    if (has_mount_breaker(resolved) || has_mount_breaker(guest)) {
        error = "Mounted folder paths can't contain commas, quotes, or line breaks.";
        return false;
    }
    if (!out.mounts) out.mounts.emplace();
    for (const CtlMount& mount : *out.mounts) {
        if (mount.guest_path == guest) {
            error = "More than one --mount uses " + guest;
            return false;
        }
    }
    out.mounts->push_back(CtlMount{resolved, guest, read_only});
    return true;
}

// A decimal 1 to 65535 of at most `max_length` digits (the value check ends long texts early).
static bool port_text_valid(const std::string& text, size_t max_length, uint32_t& port) {
    if (text.empty() || text.size() > max_length) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so the value is at most 65535 before the next step and can't
        // overflow: the largest result is 655359. "70000" is refused at its fifth digit.
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    port = value;
    return true;
}

bool ctl_parse_publish(const std::string& value, CommandRequest& out, std::string& error) {
    size_t colon = value.find(':');
    uint32_t host_port = 0, container_port = 0;
    // The split is at the first colon, so a second one lands in the container part and fails as a
    // non-digit: "8080:80:90" is refused. The host part may have up to 7 digits, leading zeros
    // included; the container part has no digit limit.
    if (value.find_first_not_of("0123456789:") != std::string::npos || colon == std::string::npos ||
        !port_text_valid(value.substr(0, colon), 7, host_port) ||
        !port_text_valid(value.substr(colon + 1), std::string::npos, container_port)) {
        error = "Use --publish HOST_PORT:CONTAINER_PORT.";
        return false;
    }
    if (!out.published_ports) out.published_ports.emplace();
    for (const CtlPublishedPort& port : *out.published_ports) {
        // Compares numbers, not text, so "080" and "80" clash. Container ports may repeat.
        if (port.host_port == host_port) {
            error = "More than one --publish uses host port " + value.substr(0, colon);
            return false;
        }
    }
    out.published_ports->push_back(CtlPublishedPort{host_port, container_port});
    return true;
}

static bool env_name_valid(const std::string& name) {
    if (name.empty() || name.size() > 255 || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool ctl_parse_env(const std::string& value, CommandRequest& out, std::string& error) {
    size_t equals = value.find('=');
    // Without "=", `equals` is npos and the whole value becomes the name. Otherwise the first "="
    // splits, so "A=b=c" sets A to "b=c" and "A=" sets it to an empty text.
    std::string name = value.substr(0, equals);
    if (!env_name_valid(name)) {
        error = "Use --env NAME=VALUE, or --env NAME to copy the variable from this environment.";
        return false;
    }
    std::string text;
    if (equals != std::string::npos) {
        text = value.substr(equals + 1);
    } else if (!ctl_platform_getenv(name.c_str(), text)) {
        error = "This environment variable isn't set: " + name;
        return false;
    }
    if (!out.environment) out.environment.emplace();
    for (const CtlEnvironmentEntry& entry : *out.environment) {
        if (entry.name == name) {
            error = "More than one --env sets " + name;
            return false;
        }
    }
    // Covers typed and copied values alike, since both arrive in `text`.
    if (!str_utf8_valid(text.data(), text.size())) {
        error = "Environment variable values must be UTF-8.";
        return false;
    }
    out.environment->push_back(CtlEnvironmentEntry{name, text});
    return true;
}

static bool check_build_context(CommandRequest& out, std::string& error) {
    bool given = !out.build_context.empty();
    if (given && out.quernhaven_build_context) {
        error = "Use either --build-context or --quernhaven-build-context, not both.";
        return false;
    }
    // self_modifying has three states: negative when neither option was given, 0 for --sealed and
    // 1 for --self-modifying. Either option needs a build context to apply to.
    if (out.self_modifying >= 0 && !given && !out.quernhaven_build_context) {
        error = "--self-modifying and --sealed need --build-context or --quernhaven-build-context.";
        return false;
    }
    if (out.quernhaven_build_context) {
        out.field_mask |= ctl_field_build_context;
        out.container_flags |= ctl_container_owns_build_context;
        // Self-modifying is the default for this kind of context, and only --sealed turns it off.
        // For a folder given by the user, below, it must be asked for with --self-modifying.
        if (out.self_modifying != 0) out.container_flags |= ctl_container_self_modifying;
        return true;
    }
    if (given) {
        if (!ctl_platform_resolve_existing(out.build_context, out.build_context_resolved)) {
            error = "The build context folder does not exist: " + out.build_context;
            return false;
        }
        out.field_mask |= ctl_field_build_context;
        if (out.self_modifying == 1) out.container_flags |= ctl_container_self_modifying;
        return true;
    }
    // Relies on check_registration having set the name and provider bits already. An identifier
    // alone, with no field and no configuration, is refused.
    if (out.field_mask == 0 && !ctl_request_has_configuration(out)) {
        error = "Nothing to register; pass --name, --provider, --build-context, or another "
                "container field.";
        return false;
    }
    return true;
}

static bool check_registration(CommandRequest& out, std::string& error) {
    if (!out.name.empty()) out.field_mask |= ctl_field_name;
    if (!out.provider.empty()) {
        out.field_mask |= ctl_field_provider;
    } else if (!out.runtime_name.empty()) {
        error = "Use --provider together with --runtime-name.";
        return false;
    }
    return check_build_context(out, error);
}

static bool check_opener_query(CommandRequest& out, std::string& error) {
    // Tests the flag instead of the text, so an empty --file value still goes to path resolution.
    // A content type is optional when a file is given.
    if (out.file_given) {
        if (!ctl_platform_absolute_file(out.file, out.file_resolved)) {
            error = "Could not resolve the path: " + out.file;
            return false;
        }
        return true;
    }
    if (out.content_type.empty()) {
        error = "Usage: quernctl opener query --file PATH [--content-type TYPE]\n"
                "       quernctl opener query --content-type TYPE";
        return false;
    }
    return true;
}

bool ctl_parse_final_checks(CommandRequest& out, std::string& error) {
    switch (out.type) {
    case 27:
        if (out.backend.empty()) {
            error = "Missing bundled-app backend identifier.";
            return false;
        }
        if (out.bundled_app_scope.empty()) out.bundled_app_scope = "user";
        // The stage root is required for "install" alone; other actions pass without it.
        if (out.action == "install" && out.stage_root.empty()) {
            error = "Missing --stage-root for bundled-app install.";
            return false;
        }
        return true;
    case 28:
    case 29:
    case 30:
        if (out.resource_key.empty()) {
            error = "Missing resource key.";
            return false;
        }
        return true;
    case 31:
    case 32:
        if (out.container_id.empty()) {
            error = "Missing container identifier.";
            return false;
        }
        // Type 32 needs nothing but the identifier; type 31 goes on to the registration checks,
        // which also set the request's mask and flags.
        return out.type == 32 || check_registration(out, error);
    case 25:
        return check_opener_query(out, error);
    default:
        return true;
    }
}
