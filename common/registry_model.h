// The in-memory form of one registry file: seven tables of rows with lookups, upserts that
// keep a row's place, and removals that cascade from a backend to everything that names it.
//
// Strings are C strings: an absent (null) input is stored as "", and keys compare as
// NUL-terminated bytes. Every operation that can fail returns false only when memory ran out;
// a model that saw such a failure must be shut without saving (registry_close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using StringList = std::vector<std::string>;

// A table is a plain vector; registry_table_reserve_one grows it 16, 32, 64, ... rows.
template <typename Row> using RegistryTable = std::vector<Row>;

struct BackendRow {
    std::string service_id;
    std::string display_name;
    std::string unit_name; // systemd unit, .quernservice file or Windows task path
    std::string unit_path;
    uint8_t owns_unit = 0; // the product created the unit and removes it with the backend
};

constexpr uint16_t endpoint_kind_none = 0;
constexpr uint16_t endpoint_kind_tcp = 1;
constexpr uint16_t endpoint_kind_unix_socket = 2;
constexpr uint16_t endpoint_kind_named_pipe = 3;

struct FrontendRow {
    std::string frontend_id;
    std::string url; // derived by registry_frontend_upsert; never stored in the file
    std::string service_id;
    std::string display_name;
    uint16_t endpoint_kind = 0; // endpoint_kind_*
    uint16_t scheme = 0;        // 1 HTTP, 2 HTTPS
    uint16_t reserved = 0;      // carried unchanged between requests and the file
    int32_t port = 0;           // TCP only
    std::string host;           // TCP only
    std::string path;
    std::string socket_path;          // Unix socket or named pipe
    std::string external_socket_path; // the socket as seen from outside a container
    std::string icon_path;
};

struct LogPathRow {
    std::string path;
    std::string service_id;
};

struct ContentTypeRow {
    std::string service_id;
    std::string identifier;
    std::string display_name;
    StringList conforms_to;
    StringList extensions;
    StringList mime_types;
};

constexpr uint32_t opener_view = 1;
constexpr uint32_t opener_edit = 2;

struct OpenerRow {
    std::string content_type;
    std::string frontend_id;
    std::string url_template;
    int32_t rank = 0;
    uint32_t capabilities = 0; // opener_view | opener_edit, never 0
};

struct ResourceRow {
    std::string key;
    std::vector<uint8_t> data; // opaque value; empty when the length is 0
};

constexpr uint32_t container_owns_runtime = 1u << 0;
constexpr uint32_t container_owns_build_context = 1u << 2;
constexpr uint32_t container_self_modifying = 1u << 3;
constexpr uint32_t container_flags_mask = 0xD;

struct ContainerRow {
    std::string container_id;
    std::string display_name;
    std::string provider;
    std::string runtime_name;
    std::string build_context; // empty: the program's own folder
    uint64_t created_at_milliseconds = 0;
    uint32_t cpus = 0;      // 0 = host default
    uint32_t memory_mb = 0; // 0 = default
    uint32_t flags = 0;     // container_* bits, masked with container_flags_mask
};

#ifdef _WIN32
constexpr size_t registry_path_capacity = 32768;
#else
constexpr size_t registry_path_capacity = 4096;
#endif

struct RegistryModel {
    RegistryTable<BackendRow> backends;
    RegistryTable<FrontendRow> frontends;
    RegistryTable<LogPathRow> log_paths;
    RegistryTable<ContentTypeRow> content_types;
    RegistryTable<OpenerRow> openers;
    RegistryTable<ResourceRow> resources;
    RegistryTable<ContainerRow> containers;
    std::string path;          // the registry file; shorter than registry_path_capacity
    int lock_fd = -1;          // the locked lock file while this model is a writer
    uint8_t needs_upgrade = 0; // the loader met an older layout; the upgrade saves it

    RegistryModel() = default;
    RegistryModel(const RegistryModel&) = delete;
    RegistryModel& operator=(const RegistryModel&) = delete;
    RegistryModel(RegistryModel&& other) noexcept;
    RegistryModel& operator=(RegistryModel&& other) noexcept;
    ~RegistryModel(); // registry_clear: a forgotten writer still lets its lock go
};

// Lookups: the first row with the key, or null.
BackendRow* registry_backend_find(RegistryModel* model, const char* service_id);
FrontendRow* registry_frontend_find(RegistryModel* model, const char* frontend_id);
ResourceRow* registry_resource_find(RegistryModel* model, const char* key);
ContainerRow* registry_container_find(RegistryModel* model, const char* container_id);

// The frontend row with the key, or a new one holding only the key at the end; null when
// memory ran out. registry_frontend_upsert (common/registry_frontend.h) fills it.
FrontendRow* registry_frontend_find_or_append(RegistryModel& model, const char* frontend_id);

// Upserts: find the row or append one holding the key, then replace the other fields.
// registry_frontend_upsert lives in common/registry_frontend.h.
bool registry_backend_upsert(RegistryModel& model, const char* service_id, const char* display_name,
                             const char* unit_name, const char* unit_path, bool owns_unit);
bool registry_log_path_set(RegistryModel& model, const char* path, const char* service_id);
bool registry_content_type_upsert(RegistryModel& model, const char* service_id,
                                  const char* identifier, const char* display_name,
                                  const StringList* conforms_to, const StringList* extensions,
                                  const StringList* mime_types);
bool registry_opener_upsert(RegistryModel& model, const char* content_type, const char* frontend_id,
                            const char* url_template, int32_t rank, uint32_t capabilities);
bool registry_resource_put(RegistryModel& model, const char* key, const void* data,
                           uint64_t length);
bool registry_container_upsert(RegistryModel& model, const char* container_id,
                               const char* display_name, const char* provider,
                               const char* runtime_name, const char* build_context,
                               uint64_t created_at_milliseconds, uint32_t cpus, uint32_t memory_mb,
                               uint32_t flags);

// Removals. The *_at forms ignore an index at or beyond the count.
bool registry_resource_remove_row(RegistryModel& model, const char* key);
bool registry_container_remove(RegistryModel& model, const char* container_id);
void registry_content_type_remove_at(RegistryModel& model, size_t i);
void registry_opener_remove_at(RegistryModel& model, size_t i);
void registry_log_remove_at(RegistryModel& model, size_t i);
// Removes the frontend's openers first, then the frontend.
void registry_frontend_remove_at(RegistryModel& model, size_t i);
// Openers whose frontend is registered and belongs to the backend; others stay.
void registry_openers_remove_for_backend(RegistryModel& model, const char* service_id);
void registry_frontend_remove_by_backend(RegistryModel& model, const char* service_id);
void registry_log_remove_by_backend(RegistryModel& model, const char* service_id);
// Content types, openers of its frontends, frontends, log rows, then the backend row; true
// only when the backend row existed (the cascade runs either way).
bool registry_backend_remove(RegistryModel& model, const char* service_id);

// Empties the seven tables and the upgrade flag; the path and the lock stay.
void registry_clear_tables(RegistryModel& model);
// Frees everything, lets the lock file go (and the process writer slot when it is this
// model's), and leaves an empty model with lock_fd -1.
void registry_clear(RegistryModel& model);
void registry_release(RegistryModel* model);

// Makes room for one more row: capacity 16 first, then doubled. False when memory ran out.
template <typename Row> bool registry_table_reserve_one(RegistryTable<Row>& table);

// String lists.
// Splits at commas: blanks before an item and at its end are cut, blanks inside stay, empty
// items are dropped ("a b, ,c ," gives "a b" and "c"). The old list stays on failure.
bool str_list_parse(StringList& list, const char* text);
bool str_list_copy(StringList& list, const StringList* source);
bool str_list_push(StringList& list, const void* bytes, size_t length);
void str_list_free(StringList& list);

// Request side, the one reader of a request's list field and the one builder of the
// executor's argument list (the daemon's dispatcher uses both).
// The {u32 offset, u32 count} field at `position` names `count` string references; their
// strings joined with commas ("" for a count of 0). Otherwise the offset must be non-zero and
// the whole table must lie inside the message. False on any bad reference or when memory runs
// out.
bool request_copy_string_list(const uint8_t* message, uint64_t message_length, uint64_t position,
                              std::string& out);
constexpr size_t argv_capacity = 64;
// Appends one argument (null as ""); false when the vector already has argv_capacity entries.
bool argv_push(std::vector<std::string>& argv, const char* text);
// Appends the option and its value, only when the value is a non-empty text.
bool argv_push_option(std::vector<std::string>& argv, const char* option, const char* value);

// Cuts leading and trailing white space in place.
void str_trim(char* text);
// The first line of a text file, trimmed, into out (at most size - 1 bytes).
bool file_read_first_line(const char* path, char* out, size_t size);

template <typename Row> bool registry_table_reserve_one(RegistryTable<Row>& table) {
    if (table.size() < table.capacity()) return true;
    size_t capacity = table.capacity() ? table.capacity() * 2 : 16;
    if (capacity > table.max_size()) return false;
    try {
        table.reserve(capacity);
    } catch (...) {
        return false;
    }
    return true;
}
