/*
 * Turns one binary registry request into one binary answer, against the registry at the given
 * path. registry_request_answer checks sizes and path; answer_build then reads the message type,
 * loads the registry into a Call, lets apply run the matching handler and closes the registry,
 * asking for a save only when a change succeeded. A handler returns false on failure and may leave
 * a text in the Call, which answer_default packs into the answer type the request expects.
 * Container requests take their own route, using the two shared pointers set through
 * registry_request_set_container_host. Callers must serialise requests, as that route switches the
 * store's path.
 */
#include "windows/host/registry_request.h"

#include "common/api_messages.h"
#include "common/content_types.h"
#include "common/file_openers.h"
#include "common/registry_frontend.h"
#include "common/registry_lists.h"
#include "common/registry_store.h"
#include "containers/container_registry_request.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <new>

namespace {

// Null until the host sets it; container_request then falls back to clock_only_host. Only the
// pointer is held here, so the object must outlive the requests that use it.
std::atomic<const ContainerHost*> container_host{nullptr};
std::atomic<const ContainerFolderFacts*> container_facts{nullptr};

// The call's error text: the first specific message replaces the default.
struct Call {
    // The copy that changes are made to. On Windows a read-only request leaves it unfilled, so
    // code that serves reads must go through view() instead.
    RegistryModel model;
    std::shared_ptr<const RegistryModel> shared; // a read-only request reads the shared state
    // Falls back to the model when nothing is shared, which is the case for writers and for reads
    // on other platforms.
    const RegistryModel& view() const { return shared ? *shared : model; }
    std::string error = registry_request_invalid;
    bool error_set = false;
    std::string output; // resource data of 28
    ByteBuffer own;     // an answer the request built itself (lists, openers)
    bool built_own = false;
    // Copies the text, so a caller may pass the c_str() of a string that dies soon after. Because
    // the first call wins, a handler's precise reason survives a later failure to close the
    // registry. A handler that returns false without calling this leaves the default
    // invalid-request text.
    void fail(const char* text) {
        if (error_set) return;
        error = text;
        if (error.size() > registry_request_error_max) error.resize(registry_request_error_max);
        error_set = true;
    }
    // Frees an answer that was built but not handed over, for example when closing the registry
    // failed after a list was ready.
    ~Call() { bytebuf_free(own); }
};

// The handlers pass texts on as C strings, so a NUL inside one would silently cut it short: "a\0b"
// would be stored as "a". Empty text passes; handlers that need a value test for that themselves.
bool text_ok(const std::string& text) {
    return text.size() < registry_request_text_max && text.find('\0') == std::string::npos &&
           registry_text_is_utf8(text);
}

// Folds over its arguments with &&, so checking stops at the first bad text.
template <typename... Texts> bool texts_ok(const Texts&... texts) {
    return (text_ok(texts) && ...);
}

bool lists_ok(const std::vector<std::string>& list) {
    for (const std::string& item : list)
        if (!text_ok(item)) return false;
    return true;
}

// Decides two things in answer_build: whether the shared state may be read and whether closing
// saves. A changing type listed here would lose its change, so a new type counts as writing until
// it is added.
bool is_read_only(uint16_t type) {
    switch (type) {
    case API_BACKEND_LIST:
    case API_ENDPOINT_LIST:
    case API_LOG_LIST:
    case API_CONTENT_TYPE_LIST:
    case API_OPENER_LIST:
    case API_OPENER_QUERY:
    case API_RESOURCE_GET:
    case API_CONTAINER_LIST:
        return true;
    default:
        return false;
    }
}

// Tests two inclusive ranges, so it relies on the numeric order of the API constants. A type
// between the ranges is refused before the registry is opened.
bool supported(uint16_t type) {
    return (type >= API_BACKEND_UPSERT && type <= API_OPENER_QUERY) ||
           (type >= API_RESOURCE_GET && type <= API_CONTAINER_LIST);
}

const char* const not_registered = "Backend not registered. Run quernctl backend upsert first.";
const char* const task_message =
    "--windows-task needs a full Task Scheduler path, such as \\MyApp.";

// Adds or updates a backend. The stored unit is either a valid task path or empty: with the task
// flag the unit must pass registry_task_path_valid, and without the flag a non-empty unit is
// refused.
bool backend_upsert(Call& c, const uint8_t* m, uint64_t n) {
    ApiBackendUpsertRequest r;
    std::string ignored;
    // The length test comes first, so a short message is refused without being decoded. The
    // decoder's own error text is dropped, and the client gets the general invalid-request text.
    if (n < 28 || !api_backend_upsert_decode(m, n, r, ignored) ||
        !texts_ok(r.backend_id, r.display_name, r.unit) || r.backend_id.empty())
        return false;
    std::string unit;
    if (r.flags & API_BACKEND_WINDOWS_TASK) {
        if (!registry_task_path_valid(r.unit)) {
            c.fail(task_message);
            return false;
        }
        unit = r.unit;
    } else if (!r.unit.empty()) {
        c.fail("Windows backends can name only a Task Scheduler task. Use --windows-task.");
        return false;
    }
    if (registry_backend_upsert(c.model, r.backend_id.c_str(), r.display_name.c_str(), unit.c_str(),
                                "", (r.flags & API_BACKEND_OWNS_UNIT) != 0))
        return true;
    c.fail("Out of memory.");
    return false;
}

bool backend_remove(Call& c, const uint8_t* m, uint64_t n) {
    ApiIdRequest r;
    std::string ignored;
    if (!api_backend_remove_decode(m, n, r, ignored) || !text_ok(r.id) || r.id.empty())
        return false;
    // The result is not looked at, so a request to remove a backend succeeds whether or not it was
    // registered.
    registry_backend_remove(c.model, r.id.c_str());
    return true;
}

// Adds or updates an endpoint of a registered backend. Every check runs before the first write to
// the model, so a refused request leaves the model as it was.
bool endpoint_upsert(Call& c, const uint8_t* m, uint64_t n) {
    ApiEndpointUpsertRequest r;
    std::string ignored;
    if (n < 82 || !api_endpoint_upsert_decode(m, n, r, ignored) ||
        !texts_ok(r.backend_id, r.frontend_id, r.display_name, r.path, r.host, r.socket_path,
                  r.icon_path, r.external_socket_path) ||
        r.backend_id.empty())
        return false;
    // An endpoint without an id is its backend's main one: backend "notes" gives the key
    // "notes:main". opener_target builds the same key, and the two must agree or openers would not
    // find their endpoint.
    std::string key = r.frontend_id.empty() ? r.backend_id + ":main" : r.frontend_id;
    BackendRow* backend = registry_backend_find(&c.model, r.backend_id.c_str());
    std::string name = r.display_name;
    // An endpoint without a name takes its backend's. The request is refused further down only if
    // that is empty too.
    if (name.empty() && backend) name = backend->display_name;
    if (!backend) {
        c.fail(not_registered);
        return false;
    }
    if (name.empty()) return false;
    // Clients mark every socket path as kind 2; on Windows a socket path is a named pipe.
    if (r.kind == endpoint_kind_unix_socket && registry_pipe_name_valid(r.socket_path))
        r.kind = endpoint_kind_named_pipe;
    // After the conversion above, a socket path that is not a valid pipe name still has the Unix
    // kind and is refused here.
    bool kind_ok = r.kind == endpoint_kind_tcp || r.kind == endpoint_kind_named_pipe;
    if (!kind_ok || r.scheme > 2 || r.reserved != 0) return false;
    if (r.kind == endpoint_kind_named_pipe && !registry_pipe_name_valid(r.socket_path))
        return false;
    if (!r.external_socket_path.empty() && !registry_pipe_name_valid(r.external_socket_path))
        return false;
    if (!registry_frontend_upsert(c.model, key.c_str(), r.backend_id.c_str(), name.c_str(), r.kind,
                                  r.scheme, 0, r.host.c_str(), r.port, r.path.c_str(),
                                  r.socket_path.c_str(), r.icon_path.c_str(),
                                  r.icon_path.empty())) {
        c.fail("Out of memory.");
        return false;
    }
    // The upsert does not take the external path, so it is written to the row afterwards. The key
    // was stored just before, so the lookup finds it. An empty value clears a path set by an
    // earlier request.
    registry_frontend_find(&c.model, key.c_str())->external_socket_path = r.external_socket_path;
    return true;
}

// Removes the backend's endpoints that match the most specific field given: the endpoint id, else
// the socket path, else the port. With id "a" and port 80, only the id counts. No match is still a
// success.
bool endpoint_remove(Call& c, const uint8_t* m, uint64_t n) {
    ApiEndpointRemoveRequest r;
    std::string ignored;
    if (!api_endpoint_remove_decode(m, n, r, ignored) ||
        !texts_ok(r.backend_id, r.frontend_id, r.socket_path) || r.backend_id.empty())
        return false;
    // Runs from the last row to the first, so removing row i does not shift the rows still to be
    // visited. The test reads i before lowering it: three rows give 2, 1, 0, and an empty list
    // ends at once without wrapping below zero.
    for (size_t i = c.model.frontends.size(); i-- > 0;) {
        const FrontendRow& row = c.model.frontends[i];
        if (row.service_id != r.backend_id) continue;
        bool match = !r.frontend_id.empty()   ? row.frontend_id == r.frontend_id
                     : !r.socket_path.empty() ? row.socket_path == r.socket_path
                                              : row.port == int64_t(r.port);
        if (match) registry_frontend_remove_at(c.model, i);
    }
    return true;
}

// Serves both adding and removing a log path. Removal compares backend and path byte for byte and
// skips the absolute-path check, which applies only to a path about to be stored.
bool log_change(Call& c, uint16_t type, const uint8_t* m, uint64_t n) {
    ApiLogRequest r;
    std::string ignored;
    if (!api_log_decode(m, n, r, ignored) || !texts_ok(r.backend_id, r.path) ||
        r.backend_id.empty() || r.path.empty())
        return false;
    if (type == API_LOG_REMOVE) {
        for (size_t i = c.model.log_paths.size(); i-- > 0;) {
            const LogPathRow& row = c.model.log_paths[i];
            if (row.service_id == r.backend_id && row.path == r.path)
                registry_log_remove_at(c.model, i);
        }
        return true;
    }
    if (!registry_windows_path_absolute(r.path)) {
        c.fail("Log paths must be absolute, such as C:\\Logs\\app.log.");
        return false;
    }
    if (registry_log_path_set(c.model, r.path.c_str(), r.backend_id.c_str())) return true;
    c.fail("Out of memory.");
    return false;
}

// The checks of both content-type requests: a registered backend and a valid identifier.
bool content_type_target(Call& c, const std::string& backend, const std::string& given,
                         std::string& identifier) {
    if (backend.empty()) {
        c.fail("Missing backend identifier.");
        return false;
    }
    // Applies to removal as well: content types of an unregistered backend give an error, not an
    // empty success.
    if (!registry_backend_find(&c.model, backend.c_str())) {
        c.fail(not_registered);
        return false;
    }
    if (given.empty()) {
        c.fail("Missing content type.");
        return false;
    }
    // Stored identifiers went through this same normalisation when added, so removal can compare
    // them with plain equality.
    if (!opener_normalize_content_type(given, identifier)) {
        c.fail("Invalid content type.");
        return false;
    }
    return true;
}

bool content_type_add(Call& c, const uint8_t* m, uint64_t n) {
    ApiContentTypeAddRequest r;
    std::string ignored, identifier;
    if (n < 50 || !api_content_type_add_decode(m, n, r, ignored) ||
        !texts_ok(r.backend_id, r.content_type, r.display_name) || !lists_ok(r.conforms_to) ||
        !lists_ok(r.extensions) || !lists_ok(r.mime_types))
        return false;
    if (!content_type_target(c, r.backend_id, r.content_type, identifier)) return false;
    // A type without a display name is shown under its normalised identifier, not under the
    // spelling the client sent.
    std::string name = r.display_name.empty() ? identifier : r.display_name;
    if (registry_content_type_upsert(c.model, r.backend_id.c_str(), identifier.c_str(),
                                     name.c_str(), &r.conforms_to, &r.extensions, &r.mime_types))
        return true;
    c.fail("Out of memory.");
    return false;
}

bool content_type_remove(Call& c, const uint8_t* m, uint64_t n) {
    ApiContentTypeRequest r;
    std::string ignored, identifier;
    if (n < 18 || !api_content_type_decode(m, n, r, ignored) ||
        !texts_ok(r.backend_id, r.content_type))
        return false;
    if (!content_type_target(c, r.backend_id, r.content_type, identifier)) return false;
    for (size_t i = c.model.content_types.size(); i-- > 0;) {
        const ContentTypeRow& row = c.model.content_types[i];
        if (row.service_id == r.backend_id && row.identifier == identifier)
            registry_content_type_remove_at(c.model, i);
    }
    return true;
}

// The opener key and the checks of both opener requests.
bool opener_target(Call& c, const std::string& backend, const std::string& frontend,
                   const std::string& given, std::string& type, std::string& key) {
    if (given.empty()) {
        c.fail("Missing opener content type.");
        return false;
    }
    if (!opener_normalize_content_type(given, type)) {
        c.fail("Invalid content type.");
        return false;
    }
    if (frontend.empty() && backend.empty()) {
        c.fail("Missing frontend id.");
        return false;
    }
    if (!backend.empty() && !registry_backend_find(&c.model, backend.c_str())) {
        c.fail(not_registered);
        return false;
    }
    key = frontend.empty() ? backend + ":main" : frontend;
    FrontendRow* row = registry_frontend_find(&c.model, key.c_str());
    // A missing row passes here, so removing an opener of an endpoint that is gone succeeds with
    // nothing to do. opener_upsert makes its own check that the endpoint exists.
    if (!frontend.empty() && !backend.empty() && row && row->service_id != backend) {
        c.fail("Frontend does not belong to backend.");
        return false;
    }
    return true;
}

bool opener_upsert(Call& c, const uint8_t* m, uint64_t n) {
    ApiOpenerUpsertRequest r;
    std::string ignored, type, key;
    if (n < 42 || !api_opener_upsert_decode(m, n, r, ignored) ||
        !texts_ok(r.backend_id, r.frontend_id, r.content_type, r.url_template))
        return false;
    if (!opener_target(c, r.backend_id, r.frontend_id, r.content_type, type, key)) return false;
    if (!registry_frontend_find(&c.model, key.c_str())) {
        c.fail("Frontend not registered.");
        return false;
    }
    // Only the low eight bits are kept, and zero then becomes 3. So 0x102 is stored as 2, while
    // both 0 and 0x100 are stored as 3.
    uint32_t capabilities = r.capabilities & 0xFF;
    std::string url_template =
        r.url_template.empty() ? opener_default_url_template : r.url_template;
    if (registry_opener_upsert(c.model, type.c_str(), key.c_str(), url_template.c_str(), r.rank,
                               capabilities ? capabilities : 3))
        return true;
    c.fail("Out of memory.");
    return false;
}

// Removes the rows in which both the endpoint key and the normalised type match. Openers of the
// same type on other endpoints stay.
bool opener_remove(Call& c, const uint8_t* m, uint64_t n) {
    ApiOpenerRequest r;
    std::string ignored, type, key;
    if (!api_opener_decode(m, n, r, ignored) ||
        !texts_ok(r.backend_id, r.frontend_id, r.content_type))
        return false;
    if (!opener_target(c, r.backend_id, r.frontend_id, r.content_type, type, key)) return false;
    for (size_t i = c.model.openers.size(); i-- > 0;) {
        const OpenerRow& row = c.model.openers[i];
        if (row.frontend_id == key && row.content_type == type)
            registry_opener_remove_at(c.model, i);
    }
    return true;
}

// Lists: counted first, so that an answer the caps refuse is never built.
bool list_answer(Call& c, uint16_t type, const uint8_t* m, uint64_t n) {
    RegistryListFilters f;
    if (!registry_list_filters_read(type, m, n, f) ||
        !texts_ok(f.backend, f.frontend, f.content_type))
        return false;
    // The filter is normalised as stored types are; otherwise another spelling of the same type
    // would find nothing. An empty filter skips this step.
    if (!f.content_type.empty() && !opener_normalize_content_type(f.content_type, f.content_type)) {
        c.fail("Invalid content type.");
        return false;
    }
    uint64_t count = registry_list_count(type, c.view(), f);
    // A count equal to the cap still passes. Only these two lists are capped here; the size limit
    // in registry_request_answer applies to the others.
    if ((type == API_CONTENT_TYPE_LIST && count > registry_request_content_types_max) ||
        (type == API_OPENER_LIST && count > registry_request_openers_max)) {
        c.fail("The list has too many records.");
        return false;
    }
    uint16_t kind = api_request_answer_type(type);
    ListAnswer list;
    // The chain stops at the first step that fails, and whichever step that was, the client is
    // told of missing memory. Room for the counted rows is reserved before any is added.
    bool ok = api_list_begin(list, kind, 0, "") &&
              bytebuf_reserve(list.rows, count * list.record_size) &&
              registry_list_records_add(list, type, c.view(), f) && api_list_finish(list);
    if (ok) {
        c.own = std::move(list.head);
        c.built_own = true;
    } else {
        c.fail("Out of memory.");
    }
    // Runs on success as well, after the finished head has moved to the Call, to release what the
    // list still holds.
    api_list_free(list);
    return ok;
}

// Finds the content types for a path or a given type, then the openers for them. It reads through
// view(), so it works on the shared state. The two strings are described at offsets 2 and 10,
// hence the least length of 18.
bool opener_query(Call& c, const uint8_t* m, uint64_t n) {
    std::string path, type;
    if (n < 18 || !request_string_utf8(m, n, 2, path) || !request_string_utf8(m, n, 10, type))
        return false;
    ContentTypeSet set;
    ApiFileOpenersAnswer answer;
    std::string error;
    if (!opener_types_for_query(c.view(), path, type, set, error) ||
        !opener_query_records(c.view(), set, path, answer.records, error)) {
        // With no text from the lookup, the Call keeps its default message.
        if (!error.empty()) c.fail(error.c_str());
        return false;
    }
    if (!api_file_openers_answer_encode(c.own, answer)) {
        c.fail("Out of memory.");
        return false;
    }
    c.built_own = true;
    return true;
}

// Gets, removes or sets a value by key. Get and remove need only the key at offset 2, so 10 bytes
// are enough; set also reads a value at offset 10 and needs 18. A found value goes to output,
// which answer_default puts in the command answer.
bool resource_request(Call& c, uint16_t type, const uint8_t* m, uint64_t n) {
    std::string key;
    if (n < 10 || !request_string_utf8(m, n, 2, key) || key.empty()) return false;
    if (type == API_RESOURCE_GET) {
        if (registry_resource_lookup(c.view(), key, c.output)) return true;
        c.fail("Resource not found.");
        return false;
    }
    if (type == API_RESOURCE_REMOVE) {
        // A key that is not there is no error: the request succeeds either way.
        registry_resource_remove_row(c.model, key.c_str());
        return true;
    }
    // The value is opaque: its bytes are taken as they are.
    const uint8_t* data = nullptr;
    uint64_t data_length = 0;
    if (n < 18 || !request_view_string(m, n, 10, &data, &data_length)) return false;
    if (registry_resource_put(c.model, key.c_str(), data, data_length)) return true;
    c.fail("Out of memory.");
    return false;
}

// Picks the handler by type. The default branch takes what is left as a list request, which relies
// on answer_build having turned away unsupported types and sent container requests elsewhere.
bool apply(Call& c, uint16_t type, const uint8_t* m, uint64_t n) {
    switch (type) {
    case API_BACKEND_UPSERT:
        return backend_upsert(c, m, n);
    case API_BACKEND_REMOVE:
        return backend_remove(c, m, n);
    case API_ENDPOINT_UPSERT:
        return endpoint_upsert(c, m, n);
    case API_ENDPOINT_REMOVE:
        return n >= 30 && endpoint_remove(c, m, n);
    case API_LOG_ADD:
    case API_LOG_REMOVE:
        return log_change(c, type, m, n);
    case API_CONTENT_TYPE_ADD:
        return content_type_add(c, m, n);
    case API_CONTENT_TYPE_REMOVE:
        return content_type_remove(c, m, n);
    case API_OPENER_UPSERT:
        return opener_upsert(c, m, n);
    case API_OPENER_REMOVE:
        return opener_remove(c, m, n);
    case API_OPENER_QUERY:
        return opener_query(c, m, n);
    case API_RESOURCE_GET:
    case API_RESOURCE_SET:
    case API_RESOURCE_REMOVE:
        return resource_request(c, type, m, n);
    default:
        return list_answer(c, type, m, n);
    }
}

// The answer of the type the request expects when it built none of its own.
bool answer_default(const Call& c, uint16_t type, bool ok, ByteBuffer& answer) {
    // An unsupported type has no answer type of its own, so it gets a command answer.
    uint16_t kind = supported(type) ? api_request_answer_type(type) : uint16_t(API_ANSWER_COMMAND);
    const std::string& message = ok ? std::string() : c.error;
    if (kind == API_ANSWER_COMMAND) {
        ApiCommandAnswer reply;
        reply.status = ok ? 0 : 1;
        reply.message = message;
        if (ok) reply.output = c.output;
        return api_command_answer_encode(answer, reply);
    }
    if (kind == API_ANSWER_FILE_OPENERS) {
        ApiFileOpenersAnswer reply;
        // Always a failure: a successful opener_query has built its own answer and does not come
        // through here.
        reply.failed = 1;
        reply.message = message;
        return api_file_openers_answer_encode(answer, reply);
    }
    return api_list_answer_empty_encode(answer, kind, ok ? 0 : 1, message);
}

// Answer 100 of the container registry with its trailing line feed cut, as every error text of
// this function carries none.
void container_answer_trim(ByteBuffer& answer) {
    // Decodes the answer, cuts all its trailing line feeds and encodes it again, so "Not
    // found.\n\n" becomes "Not found.". Other answer types, and messages without a final line
    // feed, are left as they are.
    ApiCommandAnswer reply;
    std::string ignored;
    if (api_message_type(answer.data, answer.length) != API_ANSWER_COMMAND ||
        !api_command_answer_decode(answer.data, answer.length, reply, ignored) ||
        reply.message.empty() || reply.message.back() != '\n')
        return;
    while (!reply.message.empty() && reply.message.back() == '\n')
        reply.message.pop_back();
    ByteBuffer trimmed;
    // The old answer is freed only after the new one exists, so if encoding fails the client still
    // gets the untrimmed answer.
    if (!api_command_answer_encode(trimmed, reply)) return;
    bytebuf_free(answer);
    answer = std::move(trimmed);
}

uint64_t wall_clock_ms(void*) {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Until the host brings its container host, registrations are checked against a table that
// knows only the clock: any build-context folder is refused, as nothing can vouch for it.
const ContainerHost& clock_only_host() {
    // Built once, on first use, and C++ makes that initialisation thread-safe. The braces set
    // every other entry of the table to its default before the clock is filled in.
    static const ContainerHost host = [] {
        ContainerHost h{};
        h.ctrhost_time_wall_ms = wall_clock_ms;
        return h;
    }();
    return host;
}

// 31 to 33 open the registry themselves through the store's user path, so the path of this
// call becomes that path first; the caller's serialisation keeps it stable meanwhile.
bool container_request(const std::string& path, const uint8_t* m, uint64_t n, ByteBuffer& answer) {
    // Each pointer is read once into a local, so the null test and the use see the same value even
    // if the host changes it meanwhile.
    const ContainerHost* host = container_host.load();
    const ContainerFolderFacts* facts = container_facts.load();
    static const ContainerFolderFacts no_facts{};
    registry_set_paths(path.c_str(), "");
    if (!container_registry_request(host ? *host : clock_only_host(), facts ? *facts : no_facts, m,
                                    n, answer, nullptr))
        return false;
    container_answer_trim(answer);
    return true;
}

// A read-only request on Windows reads the state the process shares while the file is
// unchanged; a writer loads its own copy.
bool load(Call& c, const std::string& path, bool writing, std::string& error) {
#ifdef _WIN32
    if (!writing) return registry_load_shared(path.c_str(), c.shared, error);
#endif
    return registry_load(c.model, path.c_str(), writing, error);
}

// Runs one request from type to answer. A refused request still yields true with an error answer;
// false means that no answer could be made.
bool answer_build(const std::string& path, const uint8_t* m, uint64_t n, ByteBuffer& answer) {
    uint16_t type = api_message_type(m, n);
    // Must come before the supported() test, which also accepts the last of these types and would
    // let it fall through to the list handler.
    if (type >= API_CONTAINER_REGISTRATION && type <= API_CONTAINER_LIST)
        return container_request(path, m, n, answer);
    Call c;
    if (!supported(type)) {
        c.fail(registry_request_unsupported);
        return answer_default(c, type, false, answer);
    }
    bool writing = !is_read_only(type);
    std::string load_error;
    bool ok = load(c, path, writing, load_error);
    if (!ok) c.fail(load_error.empty() ? "Registry open failed." : load_error.c_str());
    // A failed load skips the handler, so nothing is applied to a model that was not read.
    ok = ok && apply(c, type, m, n);
    std::string save_error;
    // Runs after failures too, so that whatever the load opened is closed. The flag is true only
    // for a change that applied; a refused change is closed without saving.
    if (!registry_close(c.model, ok && writing, save_error)) {
        ok = false;
        c.fail(save_error.empty() ? "Registry save failed." : save_error.c_str());
    }
    if (ok && c.built_own) {
        // Relies on the move leaving own empty, because the Call's destructor frees it right
        // afterwards.
        answer = std::move(c.own);
        return true;
    }
    return answer_default(c, type, ok, answer);
}

} // namespace

// Walks the text one character at a time: the lead byte gives the number of following bytes, which
// must all be continuation bytes. Empty text is valid, and so is a NUL, which text_ok refuses
// separately.
bool registry_text_is_utf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        size_t more = 0;
        // Starts at C2 because C0 and C1 could only begin overlong forms of ASCII. They fall
        // through to the last branch and are refused, as are stray continuation bytes and F5 to
        // FF.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
        } else if (c >= 0x80) {
            return false;
        }
        // Refuses a character cut off by the end. With E2 82 as the last two bytes, more is 2 and
        // n - i is 2, so the third byte would lie outside the text.
        if (more >= n - i) return false;
        for (size_t k = 1; k <= more; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        // The second byte's range rules out overlong forms, surrogates and values above U+10FFFF.
        unsigned char second = more ? s[i + 1] : 0;
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) ||
            (c == 0xF0 && second < 0x90) || (c == 0xF4 && second > 0x8F))
            return false;
        i += more + 1;
    }
    return true;
}

bool request_string_utf8(const uint8_t* message, uint64_t length, uint64_t position,
                         std::string& out) {
    return request_view_text(message, length, position, out) && text_ok(out);
}

// Accepts a path with a leading backslash, no trailing one and no empty, "." or ".." part. For
// "\A\B" the loop checks "A", then "B", and stops once start has passed the end; "\A\\B" fails on
// its empty middle part.
bool registry_task_path_valid(const std::string& path) {
    if (path.size() < 2 || path.size() > 1024 || path[0] != '\\' || path.back() == '\\')
        return false;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        // The bytes are taken as unsigned, so those of non-ASCII letters, 0x80 and above, are not
        // mistaken for control characters.
        for (unsigned char ch : part)
            if (ch < 0x20 || std::string_view("/:*?\"<>|").find(char(ch)) != std::string::npos)
                return false;
        start = end + 1;
    }
    return true;
}

// Allows 1 to 101 characters after the nine-character prefix, so 110 in all. Windows ignores case
// in pipe names, but this code compares them exactly; refusing capitals keeps one pipe from being
// registered under two spellings.
bool registry_pipe_name_valid(const std::string& path) {
    static const std::string prefix = "\\\\.\\pipe\\";
    if (path.size() <= prefix.size() || path.size() > prefix.size() + 101 ||
        path.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < path.size(); ++i) {
        char ch = path[i];
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
                  ch == '_';
        if (!ok) return false;
    }
    return true;
}

// Needs a drive letter, a colon and a slash of either kind: "C:\x" and "C:/x" pass. "C:x" depends
// on the drive's current folder and is refused, as are network paths that begin with two
// backslashes.
bool registry_windows_path_absolute(const std::string& path) {
    if (path.size() < 3) return false;
    char drive = path[0];
    bool letter = (drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z');
    return letter && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

void registry_request_set_container_host(const ContainerHost* host,
                                         const ContainerFolderFacts* facts) {
    // The facts are stored first and container_request loads the host first, so a request that
    // sees the new host also sees facts at least as new. Passing null returns to the built-in
    // defaults.
    container_facts.store(facts);
    container_host.store(host);
}

bool registry_request_answer(const char* registry_path, const uint8_t* message, uint64_t length,
                             ByteBuffer& answer) {
    // Frees what the buffer held, so it must be initialised before the call. After a false return
    // it is empty.
    bytebuf_free(answer);
    if (!registry_path || !message || length < 2 || length > registry_request_message_max)
        return false;
    std::string path(registry_path);
    if (path.size() >= registry_request_path_max) return false;
    // Gives the path one spelling, so that the same file written with either slash reaches the
    // store as the same string.
    for (char& ch : path)
        if (ch == '\\') ch = '/';
    bool built = false;
    try {
        built = answer_build(path, message, length, answer);
    } catch (const std::bad_alloc&) {
        built = false;
    }
    // An answer above the limit is dropped whole, not cut, since a shortened message could not be
    // decoded.
    if (built && answer.length <= registry_request_answer_max) return true;
    bytebuf_free(answer);
    return false;
}
