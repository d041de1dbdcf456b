// The options of the registry command vocabulary, shared by quernctl's parser and the daemon's
// registry command executor so that names, aliases and value rules cannot drift apart.
#pragma once

#include <cstdint>
#include <string>

enum class RegistryOptionId : uint8_t {
    Backend,
    Name,
    Plist,
    Unit,
    ServiceFile,
    WindowsTask,
    Path,
    Url,
    Host,
    Scheme,
    EndpointId,
    IconPath,
    SocketPath,
    ExternalSocketPath,
    File,
    ContentType,
    ConformsTo,
    Extensions,
    MimeTypes,
    UrlTemplate,
    Capabilities,
    Port,
    Rank,
    QuernhavenOwns,
    Icons,
    Scope,
    StageRoot,
    SudoPasswordStdin,
    Key,
    Container,
    Provider,
    RuntimeName,
    BuildContext,
    QuernhavenBuildContext,
    SelfModifying,
    Sealed,
    QuernhavenOwnsRuntime,
    Cpus,
    MemoryMb,
    Mount,
    Publish,
    Env,
    ClearMounts,
    ClearPorts,
    ClearEnv,
    CreatedAtMilliseconds,
};

struct RegistryOption {
    RegistryOptionId id;
    const char* name;       // the name that messages use ("Missing value for <name>")
    const char* aliases[2]; // other spellings, nullptr when unused
    bool takes_value;       // the next argument is the option's value
    bool executor;          // the daemon's registry command executor accepts it
};

// The option spelled exactly `argument` (name or alias), or nullptr.
const RegistryOption* registry_option_find(const char* argument);
// The entry of `id` (every id has one).
const RegistryOption& registry_option_get(RegistryOptionId id);
// "Missing value for <name>" without a line end.
std::string registry_option_missing_value_message(const RegistryOption& option);

// Value rules both sides apply the same way.
// A boolean option is true for exactly "true", "1" or "yes", false for anything else.
bool registry_option_is_true(const char* value);
// An unsigned base-10 number that uses the whole text and is at most `max`.
bool registry_decimal_parse(const char* text, uint64_t max, uint64_t& out);
// "--rank": a whole decimal 0 to 2147483647.
bool registry_rank_parse(const char* text, int32_t& out);
// "--capabilities": comma items "view"/"viewer" (bit 0) and "edit"/"editor" (bit 1); an empty
// value, an empty item or any other word fails.
bool registry_capabilities_parse(const char* text, uint32_t& bits);
// "--scheme": "http" gives 1, "https" 2 (case-sensitive); anything else fails.
bool registry_scheme_parse(const char* text, uint16_t& scheme);
