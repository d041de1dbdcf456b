/*
 * Keeps a registry's rows in memory as plain vectors and finds, fills and removes them by linear
 * search on text keys. Upserts go through a shared find-or-append helper and then overwrite the
 * fields, so a known key keeps its place and a new one goes to the end. Row pointers point
 * straight into the vectors, so appending to or erasing from a table can invalidate pointers taken
 * from it earlier. Removing a backend walks the tables that refer to it before dropping its own
 * row. The model also owns a lock descriptor, which moves along with the tables and is let go on
 * clearing. The rest are helpers for string lists, request fields, argument lists and text.
 */
#include "common/registry_model.h"

#include "common/byte_buffer.h"
#include "common/registry_store.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

static const char* text_or_empty(const char* text) {
    return text ? text : "";
}

// The comparison stops at the first NUL, so bytes stored after one play no part. A null key
// matches a row whose key is "".
static bool key_equals(const std::string& stored, const char* key) {
    return std::strcmp(stored.c_str(), text_or_empty(key)) == 0;
}

// The lock descriptor has to leave the source as -1. A plain copy would give two models the same
// lock, and the source's destructor would release it under the new owner.
RegistryModel::RegistryModel(RegistryModel&& other) noexcept
    : backends(std::move(other.backends)), frontends(std::move(other.frontends)),
      log_paths(std::move(other.log_paths)), content_types(std::move(other.content_types)),
      openers(std::move(other.openers)), resources(std::move(other.resources)),
      containers(std::move(other.containers)), path(std::move(other.path)),
      lock_fd(std::exchange(other.lock_fd, -1)),
      needs_upgrade(std::exchange(other.needs_upgrade, 0)) {}

RegistryModel& RegistryModel::operator=(RegistryModel&& other) noexcept {
    // Without this test a self-assignment would clear the model first and then move from the
    // emptied tables.
    if (this != &other) {
        // Clearing comes before the moves because lock_fd is overwritten below; a lock this model
        // still held would otherwise never be let go.
        registry_clear(*this);
        backends = std::move(other.backends);
        frontends = std::move(other.frontends);
        log_paths = std::move(other.log_paths);
        content_types = std::move(other.content_types);
        openers = std::move(other.openers);
        resources = std::move(other.resources);
        containers = std::move(other.containers);
        path = std::move(other.path);
        lock_fd = std::exchange(other.lock_fd, -1);
        needs_upgrade = std::exchange(other.needs_upgrade, 0);
    }
    return *this;
}

RegistryModel::~RegistryModel() {
    registry_clear(*this);
}

// The first row whose key field equals key, or null.
template <typename Row, typename Field>
static Row* table_find(RegistryTable<Row>& table, Field Row::*field, const char* key) {
    // Walking by reference matters: the address returned is that of the stored row, so callers can
    // change it in place or work out its index.
    for (Row& row : table) {
        if (key_equals(row.*field, key)) return &row;
    }
    return nullptr;
}

// The row with the key, or a new zeroed one holding it at the end; null when memory ran out.
// Keys are unique in a table, so the search may start at the end, where the loader has just
// appended the row of a key it met for the first time.
template <typename Row, typename Field>
static Row* table_find_or_append(RegistryTable<Row>& table, Field Row::*field, const char* key) {
    for (size_t i = table.size(); i-- > 0;) {
        if (key_equals(table[i].*field, key)) return &table[i];
    }
    if (!registry_table_reserve_one(table)) return nullptr;
    // The row is completed outside the table, so running out of memory while the key is copied
    // leaves no row with a missing key behind.
    Row fresh;
    fresh.*field = text_or_empty(key);
    table.push_back(std::move(fresh)); // capacity is there: no reallocation, no throw
    return &table.back();
}

BackendRow* registry_backend_find(RegistryModel* model, const char* service_id) {
    return model ? table_find(model->backends, &BackendRow::service_id, service_id) : nullptr;
}

FrontendRow* registry_frontend_find(RegistryModel* model, const char* frontend_id) {
    return model ? table_find(model->frontends, &FrontendRow::frontend_id, frontend_id) : nullptr;
}

ResourceRow* registry_resource_find(RegistryModel* model, const char* key) {
    return model ? table_find(model->resources, &ResourceRow::key, key) : nullptr;
}

ContainerRow* registry_container_find(RegistryModel* model, const char* container_id) {
    return model ? table_find(model->containers, &ContainerRow::container_id, container_id)
                 : nullptr;
}

FrontendRow* registry_frontend_find_or_append(RegistryModel& model, const char* frontend_id) {
    return table_find_or_append(model.frontends, &FrontendRow::frontend_id, frontend_id);
}

// A failure partway can leave a new row with empty fields or an old one with mixed fields; nothing
// is rolled back, which is why such a model must not be saved.
bool registry_backend_upsert(RegistryModel& model, const char* service_id, const char* display_name,
                             const char* unit_name, const char* unit_path, bool owns_unit) {
    try {
        BackendRow* row = table_find_or_append(model.backends, &BackendRow::service_id, service_id);
        if (!row) return false;
        row->display_name = text_or_empty(display_name);
        row->unit_name = text_or_empty(unit_name);
        row->unit_path = text_or_empty(unit_path);
        row->owns_unit = owns_unit ? 1 : 0;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The path alone is the key, so a log path has one owner: setting it again for another service
// moves it there instead of adding a second row.
bool registry_log_path_set(RegistryModel& model, const char* path, const char* service_id) {
    try {
        LogPathRow* row = table_find_or_append(model.log_paths, &LogPathRow::path, path);
        if (!row) return false;
        row->service_id = text_or_empty(service_id);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Rows keyed by two fields together (content types, openers).
template <typename Row>
static Row* table_find_or_append2(RegistryTable<Row>& table, std::string Row::*first,
                                  std::string Row::*second, const char* a, const char* b) {
    for (size_t i = table.size(); i-- > 0;) {
        // Both parts must match. The same identifier under two services makes two content type
        // rows, and one content type can have an opener for each of several frontends.
        if (key_equals(table[i].*first, a) && key_equals(table[i].*second, b)) return &table[i];
    }
    if (!registry_table_reserve_one(table)) return nullptr;
    Row fresh;
    fresh.*first = text_or_empty(a);
    fresh.*second = text_or_empty(b);
    table.push_back(std::move(fresh));
    return &table.back();
}

bool registry_content_type_upsert(RegistryModel& model, const char* service_id,
                                  const char* identifier, const char* display_name,
                                  const StringList* conforms_to, const StringList* extensions,
                                  const StringList* mime_types) {
    try {
        ContentTypeRow* row =
            table_find_or_append2(model.content_types, &ContentTypeRow::service_id,
                                  &ContentTypeRow::identifier, service_id, identifier);
        if (!row) return false;
        row->display_name = text_or_empty(display_name);
        // Each list is replaced whole or not at all, but the chain stops at the first failure, so
        // earlier lists may already be new while later ones are still old.
        return str_list_copy(row->conforms_to, conforms_to) &&
               str_list_copy(row->extensions, extensions) &&
               str_list_copy(row->mime_types, mime_types);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool registry_opener_upsert(RegistryModel& model, const char* content_type, const char* frontend_id,
                            const char* url_template, int32_t rank, uint32_t capabilities) {
    try {
        OpenerRow* row = table_find_or_append2(model.openers, &OpenerRow::content_type,
                                               &OpenerRow::frontend_id, content_type, frontend_id);
        if (!row) return false;
        // A null or empty template gets the default, so the stored template is never empty.
        row->url_template = url_template && *url_template ? url_template : "?file={file}";
        row->rank = rank;
        // Unknown bits are dropped first, and if nothing is left both capabilities are granted.
        // For example 6 becomes 2 (edit only), while 0 or 4 becomes 3 (view and edit).
        capabilities &= opener_view | opener_edit;
        row->capabilities = capabilities ? capabilities : opener_view | opener_edit;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool registry_resource_put(RegistryModel& model, const char* key, const void* data,
                           uint64_t length) {
    try {
        // This matters where size_t is narrower than 64 bits: the length would be cut short when
        // used as a size.
        if (length > SIZE_MAX) return false;
        ResourceRow* row = table_find_or_append(model.resources, &ResourceRow::key, key);
        if (!row) return false;
        const auto* bytes = static_cast<const uint8_t*>(data);
        // The value is copied aside and moved in only when complete, so an existing resource keeps
        // its old bytes if the copy fails. With length 0 the data pointer is not used and may be
        // null.
        std::vector<uint8_t> copy;
        if (length) copy.assign(bytes, bytes + length);
        row->data = std::move(copy);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool registry_container_upsert(RegistryModel& model, const char* container_id,
                               const char* display_name, const char* provider,
                               const char* runtime_name, const char* build_context,
                               uint64_t created_at_milliseconds, uint32_t cpus, uint32_t memory_mb,
                               uint32_t flags) {
    try {
        ContainerRow* row =
            table_find_or_append(model.containers, &ContainerRow::container_id, container_id);
        if (!row) return false;
        row->display_name = text_or_empty(display_name);
        row->provider = text_or_empty(provider);
        row->runtime_name = text_or_empty(runtime_name);
        row->build_context = text_or_empty(build_context);
        row->created_at_milliseconds = created_at_milliseconds;
        row->cpus = cpus;
        row->memory_mb = memory_mb;
        // The mask 0xD keeps bits 0, 2 and 3, so an input of 0xF is stored as 0xD and an input of
        // 2 as 0.
        row->flags = flags & container_flags_mask;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Erasing moves the later rows down by one, so the order of the others never changes.
template <typename Row> static void table_remove_at(RegistryTable<Row>& table, size_t i) {
    if (i < table.size()) table.erase(table.begin() + static_cast<std::ptrdiff_t>(i));
}

bool registry_resource_remove_row(RegistryModel& model, const char* key) {
    ResourceRow* row = registry_resource_find(&model, key);
    if (!row) return false;
    // Rows lie side by side in the vector, so the pointer difference is the index. It holds
    // because nothing has changed the table since the lookup.
    table_remove_at(model.resources, static_cast<size_t>(row - model.resources.data()));
    return true;
}

bool registry_container_remove(RegistryModel& model, const char* container_id) {
    ContainerRow* row = registry_container_find(&model, container_id);
    if (!row) return false;
    table_remove_at(model.containers, static_cast<size_t>(row - model.containers.data()));
    return true;
}

void registry_content_type_remove_at(RegistryModel& model, size_t i) {
    table_remove_at(model.content_types, i);
}

void registry_opener_remove_at(RegistryModel& model, size_t i) {
    table_remove_at(model.openers, i);
}

void registry_log_remove_at(RegistryModel& model, size_t i) {
    table_remove_at(model.log_paths, i);
}

void registry_frontend_remove_at(RegistryModel& model, size_t i) {
    if (i >= model.frontends.size()) return;
    // This refers to the text inside the frontend row, not to a copy. It stays good while openers
    // are erased, since that is another table, but not once the frontend itself is erased below.
    const std::string& id = model.frontends[i].frontend_id;
    // Going from the end is what makes erasing inside the loop work: only rows already checked
    // move down. Going forward, the row after an erased one would slip into its place and be
    // skipped.
    for (size_t j = model.openers.size(); j-- > 0;) {
        if (model.openers[j].frontend_id == id) table_remove_at(model.openers, j);
    }
    table_remove_at(model.frontends, i);
}

void registry_openers_remove_for_backend(RegistryModel& model, const char* service_id) {
    for (size_t j = model.openers.size(); j-- > 0;) {
        // An opener does not name its backend, so the link is followed through its frontend row.
        // This therefore has to run while the frontends are still in the model.
        const FrontendRow* frontend =
            registry_frontend_find(&model, model.openers[j].frontend_id.c_str());
        if (frontend && key_equals(frontend->service_id, service_id)) {
            table_remove_at(model.openers, j);
        }
    }
}

// service_id must not point into a frontend row of this model, because erasing shifts the rows and
// the text would change or vanish during the loop.
void registry_frontend_remove_by_backend(RegistryModel& model, const char* service_id) {
    for (size_t i = model.frontends.size(); i-- > 0;) {
        if (key_equals(model.frontends[i].service_id, service_id)) {
            registry_frontend_remove_at(model, i);
        }
    }
}

void registry_log_remove_by_backend(RegistryModel& model, const char* service_id) {
    for (size_t i = model.log_paths.size(); i-- > 0;) {
        if (key_equals(model.log_paths[i].service_id, service_id)) registry_log_remove_at(model, i);
    }
}

// The order follows the links: openers go while their frontends can still be looked up, and the
// backend row goes last, so service_id may point into that row. Resources and containers are not
// touched.
bool registry_backend_remove(RegistryModel& model, const char* service_id) {
    // Only the content type rows go here. An opener that another backend's frontend has for one of
    // these types stays, since openers are removed by frontend and not by type.
    for (size_t i = model.content_types.size(); i-- > 0;) {
        if (key_equals(model.content_types[i].service_id, service_id)) {
            registry_content_type_remove_at(model, i);
        }
    }
    registry_openers_remove_for_backend(model, service_id);
    registry_frontend_remove_by_backend(model, service_id);
    registry_log_remove_by_backend(model, service_id);
    BackendRow* row = registry_backend_find(&model, service_id);
    if (!row) return false;
    table_remove_at(model.backends, static_cast<size_t>(row - model.backends.data()));
    return true;
}

// Swapping with empty tables frees their arrays too (clear() would keep the capacity).
template <typename Row> static void table_free(RegistryTable<Row>& table) {
    RegistryTable<Row>().swap(table);
}

void registry_clear_tables(RegistryModel& model) {
    table_free(model.backends);
    table_free(model.frontends);
    table_free(model.log_paths);
    table_free(model.content_types);
    table_free(model.openers);
    table_free(model.resources);
    table_free(model.containers);
    // The flag describes the rows that were just dropped, so it must not carry over to whatever is
    // loaded next.
    model.needs_upgrade = 0;
}

// The destructor calls this again after an explicit clear, and also on a moved-from model; by then
// the tables are empty and lock_fd is -1.
void registry_clear(RegistryModel& model) {
    registry_clear_tables(model);
    registry_lock_release(model.lock_fd);
    std::string().swap(model.path);
}

// Empties the model but does not delete the object, which still belongs to the caller.
void registry_release(RegistryModel* model) {
    if (model) registry_clear(*model);
}

bool str_list_push(StringList& list, const void* bytes, size_t length) {
    try {
        // Null bytes add an empty item whatever the length says. Otherwise exactly `length` bytes
        // are taken, so the input needs no terminator and NULs inside it are kept.
        const char* text = bytes ? static_cast<const char*>(bytes) : "";
        list.reserve(list.size() + 1);
        list.emplace_back(text, bytes ? length : 0);
        return true;
    } catch (const std::bad_alloc&) {
        // Both exceptions mean the item cannot be held: bad_alloc when memory runs out,
        // length_error when a size is beyond what the string or vector can ever have.
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

bool str_list_copy(StringList& list, const StringList* source) {
    try {
        // Copying first and swapping last keeps the old list on failure and also works when source
        // is the list itself. A null source gives an empty list.
        StringList copy;
        if (source) copy = *source;
        list.swap(copy);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void str_list_free(StringList& list) {
    StringList().swap(list);
}

static bool is_blank(char c) {
    // Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. Spelling them
    // out keeps the test free of the locale and valid for bytes above 127, where char may be
    // negative.
    return c == ' ' || (c >= 9 && c <= 13);
}

bool str_list_parse(StringList& list, const char* text) {
    try {
        StringList parsed;
        const char* p = text_or_empty(text);
        while (*p) {
            // Commas are skipped together with blanks, which is how empty items disappear: in "x,
            // ,y" the skip after x runs straight on to y.
            while (*p == ',' || is_blank(*p))
                p++;
            const char* start = p;
            while (*p && *p != ',')
                p++;
            const char* end = p;
            while (end > start && is_blank(end[-1]))
                end--;
            // The skip above stops at a character that is neither comma nor blank, or at the end
            // of the text, so an item can be empty only at the end, as after the last comma of "x,
            // ".
            if (end > start) parsed.emplace_back(start, static_cast<size_t>(end - start));
        }
        list.swap(parsed);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool request_copy_string_list(const uint8_t* message, uint64_t message_length, uint64_t position,
                              std::string& out) {
    // The order of the tests matters: position is checked first so that the subtraction cannot
    // wrap. Eight bytes are needed for the two 32-bit values. On each failure `out` keeps its old
    // text.
    if (!message || position > message_length || message_length - position < 8) return false;
    // Both values are widened to 64 bits so that count * 8 below cannot overflow, even for the
    // largest 32-bit count.
    uint64_t offset = bytebuf_load_u32(message + position);
    uint64_t count = bytebuf_load_u32(message + position + 4);
    try {
        std::string joined;
        if (count == 0) {
            out.swap(joined);
            return true;
        }
        // Each reference takes 8 bytes. In a message of 40 bytes with the table at 24 there are 16
        // left, so a count of 2 just fits and a count of 3 is refused.
        if (offset == 0 || offset > message_length || count * 8 > message_length - offset) {
            return false;
        }
        for (uint64_t i = 0; i < count; i++) {
            const uint8_t* bytes;
            uint64_t length;
            if (!request_view_string(message, message_length, offset + 8 * i, &bytes, &length)) {
                return false;
            }
            // The comma goes before each item but the first, so empty items keep their place: "a",
            // "" and "b" give "a,,b". str_list_parse would drop the empty one later.
            if (i) joined += ',';
            joined.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        }
        out.swap(joined);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool argv_push(std::vector<std::string>& argv, const char* text) {
    if (argv.size() >= argv_capacity) return false;
    try {
        argv.emplace_back(text_or_empty(text));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool argv_push_option(std::vector<std::string>& argv, const char* option, const char* value) {
    // A missing value is not an error: nothing is added and the caller carries on building the
    // list.
    if (!value || !*value) return true;
    // Room for both entries is checked up front, so a full list never ends in an option without
    // its value. With 63 entries already there, the pair is refused although one more would fit.
    if (argv.size() + 2 > argv_capacity) return false;
    return argv_push(argv, option) && argv_push(argv, value);
}

void str_trim(char* text) {
    if (!text) return;
    size_t start = 0;
    // The terminator is not a blank, so this stops at the end of an all-blank text, which then
    // becomes "".
    while (is_blank(text[start]))
        start++;
    size_t length = std::strlen(text + start);
    // Source and target overlap, so memcpy would not do; the extra byte carries the terminator
    // along. For "  ab " start is 2 and length 3, which gives "ab " here and "ab" after the loop
    // below.
    std::memmove(text, text + start, length + 1);
    while (length > 0 && is_blank(text[length - 1]))
        text[--length] = 0;
}

bool file_read_first_line(const char* path, char* out, size_t size) {
    if (!out || size == 0) return false;
    // The buffer is a valid empty text from here on, even when the path is null or the file cannot
    // be opened.
    out[0] = 0;
    FILE* file = path ? std::fopen(path, "r") : nullptr;
    if (!file) return false;
    // fgets takes its size as an int, so a larger buffer size is capped. A line longer than the
    // buffer is cut, and the rest is not read.
    bool read = std::fgets(out, static_cast<int>(size > INT32_MAX ? INT32_MAX : size), file);
    std::fclose(file);
    // An empty file or a read error ends here. The buffer is emptied again because its content is
    // not defined after a read error. A blank first line, by contrast, gives true with "".
    if (!read) {
        out[0] = 0;
        return false;
    }
    str_trim(out);
    return true;
}
