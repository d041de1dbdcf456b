/*
 * Maps command words to option entries and checks the text of option values. One static table
 * serves two lookups: by spelling, which scans it, and by id, which indexes it, so row order is
 * part of the contract. The parsers with an output parameter keep no state and write that output
 * only once the whole text has passed, so a caller's earlier value survives a failure.
 */
#include "common/registry_options.h"

#include <cstring>
#include <iterator>

using Id = RegistryOptionId;

// Order follows the enum so that registry_option_get can index it.
static const RegistryOption registry_options[] = {
    {Id::Backend, "--backend", {nullptr, nullptr}, true, true},
    {Id::Name, "--name", {nullptr, nullptr}, true, true},
    {Id::Plist, "--plist", {"--launchd-plist", nullptr}, true, true},
    {Id::Unit, "--unit", {"--systemd-unit", nullptr}, true, true},
    {Id::ServiceFile, "--service-file", {"--quernservice", nullptr}, true, true},
    {Id::WindowsTask, "--windows-task", {nullptr, nullptr}, true, false},
    {Id::Path, "--path", {nullptr, nullptr}, true, true},
    {Id::Url, "--url", {nullptr, nullptr}, true, true},
    {Id::Host, "--host", {nullptr, nullptr}, true, true},
    {Id::Scheme, "--scheme", {nullptr, nullptr}, true, true},
    {Id::EndpointId, "--endpoint-id", {"--frontend-id", "--id"}, true, true},
    {Id::IconPath, "--icon-path", {"--icon-file", nullptr}, true, true},
    {Id::SocketPath, "--socket-path", {nullptr, nullptr}, true, true},
    {Id::ExternalSocketPath, "--external-socket-path", {nullptr, nullptr}, true, true},
    {Id::File, "--file", {nullptr, nullptr}, true, false},
    {Id::ContentType, "--content-type", {"--type", nullptr}, true, true},
    {Id::ConformsTo, "--conforms-to", {nullptr, nullptr}, true, true},
    {Id::Extensions, "--extensions", {nullptr, nullptr}, true, true},
    {Id::MimeTypes, "--mime-types", {nullptr, nullptr}, true, true},
    {Id::UrlTemplate, "--url-template", {nullptr, nullptr}, true, true},
    {Id::Capabilities, "--capabilities", {nullptr, nullptr}, true, true},
    {Id::Port, "--port", {nullptr, nullptr}, true, true},
    {Id::Rank, "--rank", {nullptr, nullptr}, true, true},
    {Id::QuernhavenOwns, "--quernhaven-owns", {nullptr, nullptr}, true, true},
    {Id::Icons, "--icons", {nullptr, nullptr}, false, true},
    {Id::Scope, "--scope", {nullptr, nullptr}, true, false},
    {Id::StageRoot, "--stage-root", {nullptr, nullptr}, true, false},
    {Id::SudoPasswordStdin, "--sudo-password-stdin", {nullptr, nullptr}, false, false},
    {Id::Key, "--key", {nullptr, nullptr}, true, true},
    {Id::Container, "--container", {nullptr, nullptr}, true, false},
    {Id::Provider, "--provider", {nullptr, nullptr}, true, false},
    {Id::RuntimeName, "--runtime-name", {nullptr, nullptr}, true, false},
    {Id::BuildContext, "--build-context", {nullptr, nullptr}, true, false},
    {Id::QuernhavenBuildContext, "--quernhaven-build-context", {nullptr, nullptr}, false, false},
    {Id::SelfModifying, "--self-modifying", {nullptr, nullptr}, false, false},
    {Id::Sealed, "--sealed", {nullptr, nullptr}, false, false},
    {Id::QuernhavenOwnsRuntime, "--quernhaven-owns-runtime", {nullptr, nullptr}, true, false},
    {Id::Cpus, "--cpus", {nullptr, nullptr}, true, false},
    {Id::MemoryMb, "--memory-mb", {nullptr, nullptr}, true, false},
    {Id::Mount, "--mount", {nullptr, nullptr}, true, false},
    {Id::Publish, "--publish", {nullptr, nullptr}, true, false},
    {Id::Env, "--env", {nullptr, nullptr}, true, false},
    {Id::ClearMounts, "--clear-mounts", {nullptr, nullptr}, false, false},
    {Id::ClearPorts, "--clear-ports", {nullptr, nullptr}, false, false},
    {Id::ClearEnv, "--clear-env", {nullptr, nullptr}, false, false},
    {Id::CreatedAtMilliseconds, "--created-at-milliseconds", {nullptr, nullptr}, true, false},
};

// Compares counts only: a forgotten row stops the build, but two swapped rows would compile and
// make registry_option_get return the wrong entry. An id added after CreatedAtMilliseconds has to
// replace it here.
static_assert(std::size(registry_options) == size_t(Id::CreatedAtMilliseconds) + 1);

// Matches whole words, case included, so "--name=x" is not a spelling of "--name".
static bool option_spelled(const RegistryOption& option, const char* argument) {
    if (std::strcmp(option.name, argument) == 0) return true;
    for (const char* alias : option.aliases) {
        // Unused alias places are nullptr, which strcmp must not be given.
        if (alias && std::strcmp(alias, argument) == 0) return true;
    }
    return false;
}

// The first matching row wins, so a spelling may stand in one row only. "--id" ends at the
// EndpointId row, whose name is "--endpoint-id". The pointer leads into the static table and stays
// valid for the life of the process.
const RegistryOption* registry_option_find(const char* argument) {
    if (!argument) return nullptr;
    for (const RegistryOption& option : registry_options) {
        if (option_spelled(option, argument)) return &option;
    }
    return nullptr;
}

// There is no range check: the id must be a declared enumerator, not a number cast from input.
const RegistryOption& registry_option_get(RegistryOptionId id) {
    return registry_options[static_cast<size_t>(id)];
}

// Uses the main name even if an alias was typed: "--type" without a value is reported as
// "--content-type".
std::string registry_option_missing_value_message(const RegistryOption& option) {
    return std::string("Missing value for ") + option.name;
}

// A null value counts as false, and so does "TRUE", as case matters.
bool registry_option_is_true(const char* value) {
    return value && (std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0 ||
                     std::strcmp(value, "yes") == 0);
}

bool registry_decimal_parse(const char* text, uint64_t max, uint64_t& out) {
    // Without this test an empty text would skip the loop and pass as 0.
    if (!text || !*text) return false;
    uint64_t value = 0;
    for (const char* at = text; *at; at++) {
        // Signs and spaces fail here too; leading zeros pass, so "007" gives 7.
        if (*at < '0' || *at > '9') return false;
        uint64_t digit = static_cast<uint64_t>(*at - '0');
        // Tests the bound before multiplying, so value cannot overflow. With max 65535 and value
        // 6553, digit 5 gives 65530 / 10 = 6553 and passes, while digit 6 gives 65529 / 10 = 6552
        // and fails. max must be at least 9, or max - digit could wrap.
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

bool registry_rank_parse(const char* text, int32_t& out) {
    uint64_t value = 0;
    // The bound is the largest int32_t, so the cast below cannot change the value.
    if (!registry_decimal_parse(text, 2147483647u, value)) return false;
    out = static_cast<int32_t>(value);
    return true;
}

// The item is not terminated at its end: for "view,edit" it points at the whole rest of the text
// with length 4. 0 means an unknown word.
static uint32_t capability_bit(const char* item, size_t length) {
    auto is = [&](const char* word) {
        // Equal lengths are required first, which keeps memcmp inside the item and stops "view"
        // from matching the start of "viewer".
        return std::strlen(word) == length && std::memcmp(item, word, length) == 0;
    };
    if (is("view") || is("viewer")) return 1;
    if (is("edit") || is("editor")) return 2;
    return 0;
}

// Collects the items with OR, so order and repeats do not matter: "view,editor" gives 1 | 2 = 3
// and "view,viewer" gives 1.
bool registry_capabilities_parse(const char* text, uint32_t& bits) {
    if (!text || !*text) return false;
    uint32_t result = 0;
    const char* item = text;
    for (;;) {
        const char* comma = std::strchr(item, ',');
        size_t length = comma ? static_cast<size_t>(comma - item) : std::strlen(item);
        uint32_t bit = capability_bit(item, length);
        // An empty item has length 0 and matches no word, so "view," fails on its second round.
        if (!bit) return false;
        result |= bit;
        if (!comma) break;
        // After a trailing comma this is the terminating null, still a valid string for strchr and
        // strlen.
        item = comma + 1;
    }
    bits = result;
    return true;
}

// Null fails like an unknown word and leaves scheme as it was.
bool registry_scheme_parse(const char* text, uint16_t& scheme) {
    if (text && std::strcmp(text, "http") == 0) {
        scheme = 1;
    } else if (text && std::strcmp(text, "https") == 0) {
        scheme = 2;
    } else {
        return false;
    }
    return true;
}
