// Content types: the built-in table, identifier normalisation, the set of types a file or a
// query belongs to (extension, known file names, first bytes) and the conformance closure over
// the built-in and registered types. Shared by the daemon and the Windows host.
#pragma once

#include "common/registry_model.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct BuiltinContentType {
    const char* identifier;
    const char* display_name;
    const char* conforms_to[2]; // nullptr-terminated
    const char* extensions[7];
    const char* mime_types[3];
};

constexpr size_t content_type_builtin_count = 17;
constexpr size_t content_type_set_capacity = 32;
constexpr size_t content_type_identifier_max = 159;

// The built-in types in their order (the extension scan depends on it).
const BuiltinContentType* content_type_builtins();
// The built-in row of a normalised identifier, or nullptr.
const BuiltinContentType* content_type_builtin_find(std::string_view identifier);
// The items of a nullptr-terminated list of a built-in row.
std::vector<std::string> content_type_builtin_list(const char* const* items, size_t capacity);

// 1 to 159 letters, digits, ".", "-" or "_" with at least one "."; letters lower-cased.
bool opener_normalize_content_type(std::string_view text, std::string& out);

// Up to 32 normalised identifiers, each once, in the order they were added.
struct ContentTypeSet {
    std::vector<std::string> identifiers;
};

// Skips (successfully) an empty identifier, one that does not normalise and one already held;
// false only when the set is full.
bool opener_type_set_add(ContentTypeSet& set, std::string_view identifier);
bool opener_type_set_contains(const ContentTypeSet& set, std::string_view identifier);
// Adds the identifier and everything it conforms to (registered rows, then the built-in row).
bool opener_type_closure_add(const RegistryModel& model, ContentTypeSet& set,
                             std::string_view identifier);

// Some item equals the extension (same length, letters compared without regard to case).
bool str_list_has_extension(const StringList& list, std::string_view extension);
// The registered rows of the identifier list the extension, else its built-in row does.
bool opener_type_has_extension(const RegistryModel& model, std::string_view identifier,
                               std::string_view extension);

// The types of a file by its extension, its name and its first bytes; "public.data" when none.
bool opener_types_for_file(const RegistryModel& model, const std::string& path,
                           ContentTypeSet& set);
// A given content type (with its closure, nothing else), else the types of the path.
// Messages: "Invalid content type.", "Missing file opener query."; a full set fails with no
// message of its own.
bool opener_types_for_query(const RegistryModel& model, const std::string& path,
                            const std::string& content_type, ContentTypeSet& set,
                            std::string& error);
