/*
 * Turns API request and answer structs into flat messages and back. A message starts with a u16
 * type and fields at fixed offsets; strings and lists are 8-byte refs (offset, count) to bytes
 * further back, counted from the message start. Tables of Field bindings drive both directions:
 * write_fields fills a zeroed fixed part and appends the variable bytes, read_fields copies the
 * values out under bounds checks. List answers can also be built row by row in a ListAnswer:
 * begin, add rows and strings, then finish or build, which joins its three buffers. Failures come
 * back as false, and the output may then be half filled.
 */
#include "common/api_messages.h"

#include <cstring>
#include <variant>

namespace {

// Shared by the decoders for short, cut-off and inconsistent messages alike, so a caller learns
// that decoding failed but not which field caused it.
const char* const kInvalid = "The API message is invalid.";

// One fixed field of a message or record, bound to the member that holds its value.
using FieldTarget = std::variant<uint16_t*, uint32_t*, int32_t*, uint64_t*, std::string*,
                                 std::vector<std::string>*>;
// The pointer type in `target` decides how many bytes are moved and how, so changing the type of a
// bound member changes the wire format. The pointers aim into the caller's record, which must
// outlive the bindings.
struct Field {
    uint32_t offset;
    FieldTarget target;
    uint32_t needs = 0; // read only when the message is at least this long (0: always)
};
using Fields = std::vector<Field>;

// Clears the buffer (its allocation and growth rule stay) and lays out the zeroed fixed part.
bool begin_message(ByteBuffer& out, uint16_t type, uint32_t fixed) {
    // Starting from zeros matters because not every byte has a binding: bytes 2 and 3 of a
    // container registration, for example, are never written and go out as zero.
    out.length = 0;
    if (out.data) out.data[0] = 0;
    return bytebuf_append_zeros(out, fixed) && bytebuf_put_u16(out, 0, type);
}

// Refs hold 32-bit offsets and the frame header a 32-bit length, so a larger message could not be
// addressed or sent.
bool finish_message(const ByteBuffer& out) {
    return out.length <= UINT32_MAX;
}

// Overwrites bytes that were appended before and never grows the buffer. Position is compared
// first so that the subtraction cannot wrap: with length 30, position 24 leaves 6 bytes and is
// refused.
bool put_u64(ByteBuffer& out, uint64_t position, uint64_t value) {
    if (!out.data || position > out.length || out.length - position < 8) return false;
    bytebuf_store_u64(out.data + position, value);
    return true;
}

bool put_bytes(ByteBuffer& out, uint64_t position, const std::string& text) {
    return bytebuf_put_blob(out, position, text.data(), text.size());
}

// A list ref: a table of refs behind everything written so far, then the items' bytes.
bool put_list(ByteBuffer& out, uint64_t position, const std::vector<std::string>& items) {
    // An empty list needs no table; view_list stops at count 0 before it looks at the offset.
    if (items.empty()) return bytebuf_put_ref(out, position, 0, 0);
    // Keeps the table size, 8 bytes per item, within 32 bits.
    if (items.size() > UINT32_MAX / 8) return false;
    // Taken before the zeros are appended, as the table begins at the old end. With 100 bytes
    // written and two items the ref is (100, 2), the slots lie at 100 and 108, and the strings
    // follow from 116 on.
    uint64_t table = out.length;
    if (!bytebuf_append_zeros(out, 8 * items.size())) return false;
    if (!bytebuf_put_ref(out, position, table, items.size())) return false;
    // Slots are addressed by offset, not by pointer, because appending an item's bytes can move
    // the buffer.
    for (size_t i = 0; i < items.size(); ++i) {
        if (!put_bytes(out, table + 8 * i, items[i])) return false;
    }
    return true;
}

// `base` is 0 for a message and the record's start for a list record, so one set of offsets serves
// each record of a list.
bool write_field(ByteBuffer& out, uint64_t base, const Field& field) {
    uint64_t at = base + field.offset;
    if (auto* v16 = std::get_if<uint16_t*>(&field.target)) return bytebuf_put_u16(out, at, **v16);
    if (auto* v32 = std::get_if<uint32_t*>(&field.target)) return bytebuf_put_u32(out, at, **v32);
    if (auto* i32 = std::get_if<int32_t*>(&field.target))
        return bytebuf_put_u32(out, at, static_cast<uint32_t>(**i32));
    if (auto* v64 = std::get_if<uint64_t*>(&field.target)) return put_u64(out, at, **v64);
    if (auto* text = std::get_if<std::string*>(&field.target)) return put_bytes(out, at, **text);
    // The list is the one alternative left here. A new type in FieldTarget needs its own branch in
    // this function and in read_field, or it would end up here and dereference a null pointer.
    return put_list(out, at, **std::get_if<std::vector<std::string>*>(&field.target));
}

// The order of the bindings decides the order in which string bytes are appended, while their refs
// stay at the fixed offsets. The first failure stops the loop and leaves the message incomplete.
bool write_fields(ByteBuffer& out, uint64_t base, const Fields& fields) {
    for (const Field& field : fields) {
        if (!write_field(out, base, field)) return false;
    }
    return true;
}

// The list table must lie wholly inside the message, and so must every item.
bool view_list(const uint8_t* message, uint64_t length, uint64_t position,
               std::vector<std::string>& out) {
    if (position > length || length - position < 8) return false;
    uint64_t table = bytebuf_load_u32(message + position);
    uint64_t count = bytebuf_load_u32(message + position + 4);
    // Leaves `out` as it is, which is empty because the decoders reset their record first.
    if (count == 0) return true;
    // Dividing avoids an overflow in 8 * count and bounds the resize below by the bytes received:
    // a 116-byte message with its table at 100 can claim at most 2 items.
    if (table > length || count > (length - table) / 8) return false;
    out.resize(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        if (!request_view_text(message, length, table + 8 * i, out[i])) return false;
    }
    return true;
}

// Comparing `at` with the length first keeps the subtraction from wrapping, and no sum is formed
// that could overflow.
bool fits(uint64_t length, uint64_t at, uint64_t width) {
    return at <= length && length - at >= width;
}

// Mirror of write_field. Numbers are bounds-checked here before the load; strings and lists are
// passed on with the message length so that their refs can be checked against it.
bool read_field(const uint8_t* message, uint64_t length, uint64_t base, const Field& field) {
    uint64_t at = base + field.offset;
    if (auto* v16 = std::get_if<uint16_t*>(&field.target)) {
        if (!fits(length, at, 2)) return false;
        **v16 = bytebuf_load_u16(message + at);
    } else if (auto* v32 = std::get_if<uint32_t*>(&field.target)) {
        if (!fits(length, at, 4)) return false;
        **v32 = bytebuf_load_u32(message + at);
    } else if (auto* i32 = std::get_if<int32_t*>(&field.target)) {
        if (!fits(length, at, 4)) return false;
        **i32 = static_cast<int32_t>(bytebuf_load_u32(message + at));
    } else if (auto* v64 = std::get_if<uint64_t*>(&field.target)) {
        if (!fits(length, at, 8)) return false;
        **v64 = bytebuf_load_u64(message + at);
    } else if (auto* text = std::get_if<std::string*>(&field.target)) {
        return request_view_text(message, length, at, **text);
    } else {
        return view_list(message, length, at,
                         **std::get_if<std::vector<std::string>*>(&field.target));
    }
    return true;
}

// Fields are stored one after another, so after a failure the record holds the values read before
// the bad one. `error` is left alone on success.
bool read_fields(const uint8_t* message, uint64_t length, uint64_t base, const Fields& fields,
                 std::string& error) {
    for (const Field& field : fields) {
        // A skipped field keeps its initial value. An endpoint upsert of exactly 74 bytes, for
        // instance, ends where the external socket path would start, so that path is not read.
        if (field.needs && length < field.needs) continue;
        if (!read_field(message, length, base, field)) {
            error = kInvalid;
            return false;
        }
    }
    return true;
}

// ---- Field bindings of every layout ----

Fields fields_of(ApiBackendUpsertRequest& r) {
    // Offsets count from the message start, where bytes 0 and 1 hold the type. The fixed size
    // given to the encoder has to reach the end of the last field: `unit` at 20 takes 8 bytes,
    // hence 28.
    return {{2, &r.flags}, {4, &r.backend_id}, {12, &r.display_name}, {20, &r.unit}};
}
Fields fields_of(ApiIdRequest& r) {
    // Used by both the backend removal and the container unregistration, which differ in their
    // type alone.
    return {{2, &r.id}};
}
Fields fields_of(ApiFilterRequest& r) {
    return {{2, &r.filter}};
}
Fields fields_of(ApiEndpointUpsertRequest& r) {
    // Bytes 66 to 73 have no binding: they are sent as zero and skipped on reading. The last field
    // starts behind them at 74 and ends at 82, which is also the length it needs.
    return {{2, &r.kind},          {4, &r.scheme},      {6, &r.reserved},
            {8, &r.port},          {10, &r.backend_id}, {18, &r.frontend_id},
            {26, &r.display_name}, {34, &r.path},       {42, &r.host},
            {50, &r.socket_path},  {58, &r.icon_path},  {74, &r.external_socket_path, 82}};
}
Fields fields_of(ApiEndpointRemoveRequest& r) {
    // The port has bytes 2 to 5 to itself here but just bytes 8 and 9 in the upsert, so the two
    // layouts cannot share bindings.
    return {{2, &r.port}, {6, &r.backend_id}, {14, &r.frontend_id}, {22, &r.socket_path}};
}
Fields fields_of(ApiLogRequest& r) {
    return {{2, &r.backend_id}, {10, &r.path}};
}
Fields fields_of(ApiContentTypeAddRequest& r) {
    return {{2, &r.backend_id},   {10, &r.content_type}, {18, &r.display_name},
            {26, &r.conforms_to}, {34, &r.extensions},   {42, &r.mime_types}};
}
Fields fields_of(ApiContentTypeRequest& r) {
    return {{2, &r.backend_id}, {10, &r.content_type}};
}
Fields fields_of(ApiOpenerUpsertRequest& r) {
    return {{2, &r.rank},         {6, &r.capabilities},  {10, &r.backend_id},
            {18, &r.frontend_id}, {26, &r.content_type}, {34, &r.url_template}};
}
Fields fields_of(ApiOpenerRequest& r) {
    return {{2, &r.backend_id}, {10, &r.frontend_id}, {18, &r.content_type}};
}
Fields fields_of(ApiOpenerQueryRequest& r) {
    // The first two fields end at 18, the decoder's minimum; the user name is read from 26 bytes
    // on.
    return {{2, &r.file_path}, {10, &r.content_type}, {18, &r.user_name, 26}};
}
Fields fields_of(ApiUiRequest& r) {
    // Bytes 6 and 7 are unbound and stay zero.
    return {{2, &r.route}, {8, &r.query}, {16, &r.body}};
}
Fields fields_of(ApiBundledAppRequest& r) {
    return {{2, &r.action},
            {10, &r.backend_id},
            {18, &r.scope},
            {26, &r.stage_root},
            {34, &r.password}};
}
Fields fields_of(ApiContainerRegistration& r) {
    return {{4, &r.record_flags},  {8, &r.field_mask},   {12, &r.cpus},
            {16, &r.memory_mb},    {20, &r.created_at},  {28, &r.container_id},
            {36, &r.display_name}, {44, &r.provider_id}, {52, &r.runtime_name},
            {60, &r.build_context}};
}
Fields fields_of(ApiContainerRequest& r) {
    return {{2, &r.operation}, {4, &r.options}, {8, &r.container_id}, {16, &r.arguments}};
}
Fields fields_of(ApiBackendRecord& r) {
    // List records carry no type of their own, so their offsets start at 0 and are added to the
    // record's position in the answer.
    return {{0, &r.owns_unit},
            {4, &r.backend_id},
            {12, &r.display_name},
            {20, &r.unit_name},
            {28, &r.unit_path}};
}
Fields fields_of(ApiEndpointRecord& r) {
    // Frontend comes before backend here, the reverse of the upsert request. The offsets of one
    // cannot be copied to the other.
    return {{0, &r.kind},          {2, &r.scheme},
            {4, &r.reserved},      {6, &r.port},
            {8, &r.frontend_id},   {16, &r.backend_id},
            {24, &r.display_name}, {32, &r.host},
            {40, &r.socket_path},  {48, &r.external_socket_path},
            {56, &r.path},         {64, &r.url},
            {72, &r.icon_path}};
}
Fields fields_of(ApiLogRecord& r) {
    // Path first, then backend, while the log request has them the other way round.
    return {{0, &r.path}, {8, &r.backend_id}};
}
Fields fields_of(ApiContentTypeRecord& r) {
    return {{0, &r.backend_id},   {8, &r.identifier},  {16, &r.display_name},
            {24, &r.conforms_to}, {32, &r.extensions}, {40, &r.mime_types}};
}
Fields fields_of(ApiOpenerRecord& r) {
    // `capabilities` closes the record at 28, whereas the upsert request has it near the front at
    // 6.
    return {{0, &r.rank},
            {4, &r.content_type},
            {12, &r.frontend_id},
            {20, &r.url_template},
            {28, &r.capabilities}};
}
Fields fields_of(ApiContainerRecord& r) {
    return {{0, &r.record_flags}, {4, &r.cpus},          {8, &r.memory_mb},
            {16, &r.created_at},  {24, &r.container_id}, {32, &r.display_name},
            {40, &r.provider_id}, {48, &r.runtime_name}, {56, &r.build_context}};
}
Fields fields_of(ApiFileOpenerRecord& r) {
    return {{0, &r.content_type}, {8, &r.service_id}, {16, &r.display_name},
            {24, &r.socket_path}, {32, &r.url},       {40, &r.capabilities}};
}

// The type of `record` selects the fields_of overload, but `fixed` comes from the caller and
// nothing compares the two. If it were too small, a late field would lie beyond the fixed part,
// where string bytes go.
template <class T> bool encode_as(ByteBuffer& out, uint16_t type, uint32_t fixed, const T& record) {
    // The bindings only read through the pointers while encoding.
    return begin_message(out, type, fixed) &&
           write_fields(out, 0, fields_of(const_cast<T&>(record))) && finish_message(out);
}

template <class T>
bool decode_as(const uint8_t* message, uint64_t length, uint32_t minimum, T& out,
               std::string& error) {
    // Resetting first means that optional fields missing from the message, and all fields after an
    // early failure, hold defaults instead of values from a previous use.
    out = T{};
    // A longer message is accepted, since strings lie behind the fixed part. The type in bytes 0
    // and 1 is not compared, so the caller has to pick the decoder by api_message_type.
    if (!message || length < minimum) {
        error = kInvalid;
        return false;
    }
    return read_fields(message, length, 0, fields_of(out), error);
}

struct RequestInfo {
    uint16_t type;
    // The shortest message a decoder takes, which can be less than its encoder writes: an endpoint
    // upsert is read from 74 bytes on but sent with 82. Keep it in step with the minimum passed to
    // decode_as.
    uint16_t minimum;
    uint16_t answer;
};
// Each row holds type, minimum length and answer type: {13, 74, 100} means that type 13 needs 74
// bytes and is answered by type 100. Several requests can share an answer type, but a request type
// appears once.
const RequestInfo kRequests[] = {
    {10, 28, 100}, {11, 10, 100}, {12, 10, 101}, {13, 74, 100}, {14, 30, 100}, {15, 10, 102},
    {16, 18, 100}, {17, 18, 100}, {18, 10, 103}, {19, 50, 100}, {20, 18, 100}, {21, 18, 104},
    {22, 42, 100}, {23, 26, 100}, {24, 26, 105}, {25, 18, 106}, {26, 24, 107}, {27, 42, 100},
    {28, 10, 100}, {29, 18, 100}, {30, 10, 100}, {31, 68, 100}, {32, 10, 100}, {33, 10, 108},
    {34, 2, 100},  {35, 24, 109}, {36, 2, 109},
};

// A plain search in table order, so rows need no sorting. Null marks an unknown type, which the
// two public lookups turn into 0.
const RequestInfo* request_info(uint16_t type) {
    for (const RequestInfo& info : kRequests) {
        if (info.type == type) return &info;
    }
    return nullptr;
}

} // namespace

// Also accepts a null or one-byte message and gives 0 for it, so it can be called before other
// checks.
uint16_t api_message_type(const uint8_t* message, uint64_t length) {
    return message && length >= 2 ? bytebuf_load_u16(message) : 0;
}

// No row has a minimum of 0, so 0 clearly means an unknown type and must not be taken for "no
// minimum".
uint32_t api_request_min_length(uint16_t type) {
    const RequestInfo* info = request_info(type);
    return info ? info->minimum : 0;
}

// Here too 0 is free to mean an unknown request, as no row has it as its answer.
uint16_t api_request_answer_type(uint16_t type) {
    const RequestInfo* info = request_info(type);
    return info ? info->answer : 0;
}

// ---- Requests ----

bool api_backend_upsert_encode(ByteBuffer& out, const ApiBackendUpsertRequest& request) {
    return encode_as(out, API_BACKEND_UPSERT, 28, request);
}
bool api_backend_upsert_decode(const uint8_t* message, uint64_t length,
                               ApiBackendUpsertRequest& out, std::string& error) {
    return decode_as(message, length, 28, out, error);
}
bool api_backend_remove_encode(ByteBuffer& out, const ApiIdRequest& request) {
    return encode_as(out, API_BACKEND_REMOVE, 10, request);
}
bool api_backend_remove_decode(const uint8_t* message, uint64_t length, ApiIdRequest& out,
                               std::string& error) {
    return decode_as(message, length, 10, out, error);
}
// Writers always send the optional external socket path, so the message is 82 bytes.
bool api_endpoint_upsert_encode(ByteBuffer& out, const ApiEndpointUpsertRequest& request) {
    return encode_as(out, API_ENDPOINT_UPSERT, 82, request);
}
bool api_endpoint_upsert_decode(const uint8_t* message, uint64_t length,
                                ApiEndpointUpsertRequest& out, std::string& error) {
    // 74 rather than the encoder's 82, so a message that ends before the external socket path is
    // still accepted.
    return decode_as(message, length, 74, out, error);
}
bool api_endpoint_remove_encode(ByteBuffer& out, const ApiEndpointRemoveRequest& request) {
    return encode_as(out, API_ENDPOINT_REMOVE, 30, request);
}
bool api_endpoint_remove_decode(const uint8_t* message, uint64_t length,
                                ApiEndpointRemoveRequest& out, std::string& error) {
    return decode_as(message, length, 30, out, error);
}
bool api_log_add_encode(ByteBuffer& out, const ApiLogRequest& request) {
    return encode_as(out, API_LOG_ADD, 18, request);
}
bool api_log_remove_encode(ByteBuffer& out, const ApiLogRequest& request) {
    return encode_as(out, API_LOG_REMOVE, 18, request);
}
bool api_log_decode(const uint8_t* message, uint64_t length, ApiLogRequest& out,
                    std::string& error) {
    // Serves add and remove, whose layouts are equal. The result does not tell which of them
    // arrived; the caller has to read the type for that.
    return decode_as(message, length, 18, out, error);
}
bool api_content_type_add_encode(ByteBuffer& out, const ApiContentTypeAddRequest& request) {
    return encode_as(out, API_CONTENT_TYPE_ADD, 50, request);
}
bool api_content_type_add_decode(const uint8_t* message, uint64_t length,
                                 ApiContentTypeAddRequest& out, std::string& error) {
    return decode_as(message, length, 50, out, error);
}
bool api_content_type_remove_encode(ByteBuffer& out, const ApiContentTypeRequest& request) {
    return encode_as(out, API_CONTENT_TYPE_REMOVE, 18, request);
}
bool api_content_type_list_encode(ByteBuffer& out, const ApiContentTypeRequest& request) {
    return encode_as(out, API_CONTENT_TYPE_LIST, 18, request);
}
bool api_content_type_decode(const uint8_t* message, uint64_t length, ApiContentTypeRequest& out,
                             std::string& error) {
    // Removal and listing share this layout, so here as well the type tells them apart.
    return decode_as(message, length, 18, out, error);
}
bool api_opener_upsert_encode(ByteBuffer& out, const ApiOpenerUpsertRequest& request) {
    return encode_as(out, API_OPENER_UPSERT, 42, request);
}
bool api_opener_upsert_decode(const uint8_t* message, uint64_t length, ApiOpenerUpsertRequest& out,
                              std::string& error) {
    return decode_as(message, length, 42, out, error);
}
bool api_opener_remove_encode(ByteBuffer& out, const ApiOpenerRequest& request) {
    return encode_as(out, API_OPENER_REMOVE, 26, request);
}
bool api_opener_list_encode(ByteBuffer& out, const ApiOpenerRequest& request) {
    return encode_as(out, API_OPENER_LIST, 26, request);
}
bool api_opener_decode(const uint8_t* message, uint64_t length, ApiOpenerRequest& out,
                       std::string& error) {
    // One decoder for removing and listing openers, told apart by the message type.
    return decode_as(message, length, 26, out, error);
}
// Writers always send the user name field (quernctl sends it empty), so the message is 26 bytes.
bool api_opener_query_encode(ByteBuffer& out, const ApiOpenerQueryRequest& request) {
    return encode_as(out, API_OPENER_QUERY, 26, request);
}
bool api_opener_query_decode(const uint8_t* message, uint64_t length, ApiOpenerQueryRequest& out,
                             std::string& error) {
    // Covers the file path and the content type; without the user name field that member stays
    // empty.
    return decode_as(message, length, 18, out, error);
}
bool api_ui_request_encode(ByteBuffer& out, const ApiUiRequest& request) {
    return encode_as(out, API_UI_REQUEST, 24, request);
}
bool api_ui_request_decode(const uint8_t* message, uint64_t length, ApiUiRequest& out,
                           std::string& error) {
    return decode_as(message, length, 24, out, error);
}
bool api_bundled_app_request_encode(ByteBuffer& out, const ApiBundledAppRequest& request) {
    return encode_as(out, API_BUNDLED_APP_REQUEST, 42, request);
}
bool api_bundled_app_request_decode(const uint8_t* message, uint64_t length,
                                    ApiBundledAppRequest& out, std::string& error) {
    return decode_as(message, length, 42, out, error);
}

namespace {
// The resource requests use one struct with two layouts, so overloads of fields_of could not tell
// them apart and the bindings have names of their own.
Fields resource_key_fields(ApiResourceRequest& r) {
    return {{2, &r.key}};
}
Fields resource_set_fields(ApiResourceRequest& r) {
    return {{2, &r.key}, {10, &r.data}};
}

// Get and remove send the key alone: `data` is ignored even when the caller has filled it in.
bool resource_key_encode(ByteBuffer& out, uint16_t type, const ApiResourceRequest& request) {
    auto& record = const_cast<ApiResourceRequest&>(request);
    return begin_message(out, type, 10) && write_fields(out, 0, resource_key_fields(record)) &&
           finish_message(out);
}
} // namespace

bool api_resource_get_encode(ByteBuffer& out, const ApiResourceRequest& request) {
    return resource_key_encode(out, API_RESOURCE_GET, request);
}
bool api_resource_set_encode(ByteBuffer& out, const ApiResourceRequest& request) {
    auto& record = const_cast<ApiResourceRequest&>(request);
    return begin_message(out, API_RESOURCE_SET, 18) &&
           write_fields(out, 0, resource_set_fields(record)) && finish_message(out);
}
bool api_resource_remove_encode(ByteBuffer& out, const ApiResourceRequest& request) {
    return resource_key_encode(out, API_RESOURCE_REMOVE, request);
}
bool api_resource_decode(const uint8_t* message, uint64_t length, ApiResourceRequest& out,
                         std::string& error) {
    out = ApiResourceRequest{};
    // The layout depends on the type, so this decoder reads it, unlike decode_as. Length could not
    // decide: in a key-only message the key's own bytes start at 10, just where a set message has
    // the ref of its data. The null check can follow because api_message_type copes with null.
    bool set = api_message_type(message, length) == API_RESOURCE_SET;
    if (!message || length < (set ? 18u : 10u)) {
        error = kInvalid;
        return false;
    }
    return read_fields(message, length, 0,
                       set ? resource_set_fields(out) : resource_key_fields(out), error);
}

bool api_container_registration_encode(ByteBuffer& out, const ApiContainerRegistration& request) {
    return encode_as(out, API_CONTAINER_REGISTRATION, 68, request);
}
bool api_container_registration_decode(const uint8_t* message, uint64_t length,
                                       ApiContainerRegistration& out, std::string& error) {
    return decode_as(message, length, 68, out, error);
}
// Drops strings and numbers together by assigning a fresh record.
void container_registration_clear(ApiContainerRegistration& registration) {
    registration = ApiContainerRegistration{};
}
bool api_container_unregistration_encode(ByteBuffer& out, const ApiIdRequest& request) {
    return encode_as(out, API_CONTAINER_UNREGISTRATION, 10, request);
}
bool api_container_unregistration_decode(const uint8_t* message, uint64_t length, ApiIdRequest& out,
                                         std::string& error) {
    return decode_as(message, length, 10, out, error);
}
bool api_container_request_encode(ByteBuffer& out, const ApiContainerRequest& request) {
    return encode_as(out, API_CONTAINER_REQUEST, 24, request);
}
bool api_container_request_decode(const uint8_t* message, uint64_t length, ApiContainerRequest& out,
                                  std::string& error) {
    return decode_as(message, length, 24, out, error);
}

bool api_filter_list_encode(ByteBuffer& out, uint16_t type, const ApiFilterRequest& request) {
    // Checked before `out` is touched, so a wrong type leaves the caller's buffer as it was. These
    // four requests share the 10-byte layout with a single filter.
    if (type != API_BACKEND_LIST && type != API_ENDPOINT_LIST && type != API_LOG_LIST &&
        type != API_CONTAINER_LIST)
        return false;
    return encode_as(out, type, 10, request);
}
bool api_filter_list_decode(const uint8_t* message, uint64_t length, ApiFilterRequest& out,
                            std::string& error) {
    // Does not say which list was asked for; the message type does.
    return decode_as(message, length, 10, out, error);
}
bool api_backend_list_encode(ByteBuffer& out, const ApiFilterRequest& request) {
    return api_filter_list_encode(out, API_BACKEND_LIST, request);
}
bool api_endpoint_list_encode(ByteBuffer& out, const ApiFilterRequest& request) {
    return api_filter_list_encode(out, API_ENDPOINT_LIST, request);
}
bool api_log_list_encode(ByteBuffer& out, const ApiFilterRequest& request) {
    return api_filter_list_encode(out, API_LOG_LIST, request);
}
bool api_container_list_encode(ByteBuffer& out, const ApiFilterRequest& request) {
    return api_filter_list_encode(out, API_CONTAINER_LIST, request);
}

bool api_environment_directory_encode(ByteBuffer& out) {
    // The message is nothing but its type, so there are no fields to write and no size limit to
    // check.
    return begin_message(out, API_ENVIRONMENT_DIRECTORY, 2);
}
bool api_environment_directory_decode(const uint8_t* message, uint64_t length, std::string& error) {
    // The length must be exactly 2 here, while the snapshot request below also accepts further
    // bytes and ignores them.
    if (message && length == 2) return true;
    error = kInvalid;
    return false;
}
bool api_snapshot_request_encode(ByteBuffer& out) {
    return begin_message(out, API_CONTAINER_SNAPSHOT, 2);
}
bool api_snapshot_request_decode(const uint8_t* message, uint64_t length, std::string& error) {
    if (message && length >= 2) return true;
    error = kInvalid;
    return false;
}

// ---- Answers ----

namespace {
Fields command_fields(ApiCommandAnswer& a) {
    return {{2, &a.status}, {6, &a.output}, {14, &a.message}};
}
Fields ui_fields(ApiUiAnswer& a) {
    // Bytes 8 to 15 are missing on purpose from these bindings: api_ui_answer_encode fills them
    // itself with an empty blob, and decoding passes over them.
    return {{2, &a.status}, {6, &a.body_kind}, {16, &a.body}};
}
Fields container_fields(ApiContainerAnswer& a) {
    return {{2, &a.status}, {6, &a.message}, {14, &a.result}, {22, &a.snapshot}};
}

bool list_head_encode(ByteBuffer& out, uint16_t type, uint32_t status, const std::string& message,
                      uint64_t count) {
    // The count travels as a u32 at offset 14. The record size goes beside it at 18, so a reader
    // can step through records without assuming its own size.
    if (count > UINT32_MAX) return false;
    return begin_message(out, type, API_LIST_ANSWER_SIZE) && bytebuf_put_u32(out, 2, status) &&
           put_bytes(out, 6, message) && bytebuf_put_u32(out, 14, static_cast<uint32_t>(count)) &&
           bytebuf_put_u32(out, 18, api_list_record_size(type));
}

// Records follow the fixed part (the message is empty whenever records are sent), then the heap.
template <class Record>
bool list_encode(ByteBuffer& out, uint16_t type, const ApiListAnswer<Record>& answer) {
    // The message bytes would be appended right behind the fixed part, which is where the reader
    // expects record 0. Hence an answer carries records or a message, not both.
    if (!answer.records.empty() && !answer.message.empty()) return false;
    uint32_t size = api_list_record_size(type);
    if (!list_head_encode(out, type, answer.status, answer.message, answer.records.size()))
        return false;
    uint64_t first = out.length;
    // Space for all records is made in one go, so that the strings written in the loop land behind
    // the last record and the records stay evenly spaced. A backend record is 36 bytes, so the
    // third starts at first + 72.
    if (!bytebuf_append_zeros(out, static_cast<uint64_t>(size) * answer.records.size()))
        return false;
    for (size_t i = 0; i < answer.records.size(); ++i) {
        auto& record = const_cast<Record&>(answer.records[i]);
        if (!write_fields(out, first + static_cast<uint64_t>(size) * i, fields_of(record)))
            return false;
    }
    return finish_message(out);
}

template <class Record>
bool list_decode(const uint8_t* message, uint64_t length, uint16_t type, ApiListAnswer<Record>& out,
                 std::string& error) {
    out = ApiListAnswer<Record>{};
    // Set in advance so that each early exit can simply return false; it is cleared once all
    // records have been read.
    error = kInvalid;
    if (!message || length < API_LIST_ANSWER_SIZE) return false;
    out.status = bytebuf_load_u32(message + 2);
    if (!request_view_text(message, length, 6, out.message)) return false;
    // A nonzero status is a well-formed answer, so decoding succeeds with status and message, and
    // the count and records are not looked at.
    if (out.status != 0) return true;
    uint64_t count = bytebuf_load_u32(message + 14);
    uint64_t size = bytebuf_load_u32(message + 18);
    uint32_t minimum = api_list_record_size(type);
    // Records longer than this reader knows are accepted and their tail is ignored; shorter ones
    // are refused, which also rules out a division by zero. With 100 bytes behind the fixed part
    // and a size of 36, at most 2 records pass, and so the resize stays in proportion to the
    // message.
    if (size < minimum || count > (length - API_LIST_ANSWER_SIZE) / size) return false;
    out.records.resize(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        // Steps by the size the sender gave, not by the reader's own, or longer records would be
        // read from the wrong place.
        if (!read_fields(message, length, API_LIST_ANSWER_SIZE + size * i,
                         fields_of(out.records[i]), error))
            return false;
    }
    error.clear();
    return true;
}
} // namespace

bool api_command_answer_encode(ByteBuffer& out, const ApiCommandAnswer& answer) {
    auto& record = const_cast<ApiCommandAnswer&>(answer);
    return begin_message(out, API_ANSWER_COMMAND, API_COMMAND_ANSWER_SIZE) &&
           write_fields(out, 0, command_fields(record)) && finish_message(out);
}
bool api_command_answer_decode(const uint8_t* message, uint64_t length, ApiCommandAnswer& out,
                               std::string& error) {
    out = ApiCommandAnswer{};
    // Same steps as decode_as, written out because the answer bindings are not fields_of
    // overloads.
    if (!message || length < API_COMMAND_ANSWER_SIZE) {
        error = kInvalid;
        return false;
    }
    return read_fields(message, length, 0, command_fields(out), error);
}

// Sizes on the wire, which must reach at least to the end of the last binding of the matching
// record. 0 means that the type is not a list answer known here; the file-opener answer has its
// own size constant and also gets 0.
uint32_t api_list_record_size(uint16_t answer_type) {
    switch (answer_type) {
    case API_ANSWER_BACKENDS:
        return 36;
    case API_ANSWER_ENDPOINTS:
        // The bindings end at 80; the last 8 bytes of each record go out as zero.
        return 88;
    case API_ANSWER_LOGS:
        return 16;
    case API_ANSWER_CONTENT_TYPES:
        return 48;
    case API_ANSWER_OPENERS:
        return 32;
    case API_ANSWER_CONTAINERS:
        return 64;
    default:
        return 0;
    }
}

bool api_backend_list_answer_encode(ByteBuffer& out, const ApiBackendListAnswer& answer) {
    // The constant selects the record size and the answer's C++ type the bindings. Nothing checks
    // that they belong together, so this pairing has to be right in each of the wrappers that
    // follow.
    return list_encode(out, API_ANSWER_BACKENDS, answer);
}
bool api_backend_list_answer_decode(const uint8_t* message, uint64_t length,
                                    ApiBackendListAnswer& out, std::string& error) {
    return list_decode(message, length, API_ANSWER_BACKENDS, out, error);
}
bool api_endpoint_list_answer_encode(ByteBuffer& out, const ApiEndpointListAnswer& answer) {
    return list_encode(out, API_ANSWER_ENDPOINTS, answer);
}
bool api_endpoint_list_answer_decode(const uint8_t* message, uint64_t length,
                                     ApiEndpointListAnswer& out, std::string& error) {
    return list_decode(message, length, API_ANSWER_ENDPOINTS, out, error);
}
bool api_log_list_answer_encode(ByteBuffer& out, const ApiLogListAnswer& answer) {
    return list_encode(out, API_ANSWER_LOGS, answer);
}
bool api_log_list_answer_decode(const uint8_t* message, uint64_t length, ApiLogListAnswer& out,
                                std::string& error) {
    return list_decode(message, length, API_ANSWER_LOGS, out, error);
}
bool api_content_type_list_answer_encode(ByteBuffer& out, const ApiContentTypeListAnswer& answer) {
    return list_encode(out, API_ANSWER_CONTENT_TYPES, answer);
}
bool api_content_type_list_answer_decode(const uint8_t* message, uint64_t length,
                                         ApiContentTypeListAnswer& out, std::string& error) {
    return list_decode(message, length, API_ANSWER_CONTENT_TYPES, out, error);
}
bool api_opener_list_answer_encode(ByteBuffer& out, const ApiOpenerListAnswer& answer) {
    return list_encode(out, API_ANSWER_OPENERS, answer);
}
bool api_opener_list_answer_decode(const uint8_t* message, uint64_t length,
                                   ApiOpenerListAnswer& out, std::string& error) {
    return list_decode(message, length, API_ANSWER_OPENERS, out, error);
}
bool api_container_list_answer_encode(ByteBuffer& out, const ApiContainerListAnswer& answer) {
    return list_encode(out, API_ANSWER_CONTAINERS, answer);
}
bool api_container_list_answer_decode(const uint8_t* message, uint64_t length,
                                      ApiContainerListAnswer& out, std::string& error) {
    return list_decode(message, length, API_ANSWER_CONTAINERS, out, error);
}
bool api_list_answer_empty_encode(ByteBuffer& out, uint16_t answer_type, uint32_t status,
                                  const std::string& message) {
    // Refuses types without a record size before `out` is changed. With no records to follow, the
    // message is free to use the space behind the fixed part.
    if (api_list_record_size(answer_type) == 0) return false;
    return list_head_encode(out, answer_type, status, message, 0) && finish_message(out);
}

// Records right behind the fixed part, then their strings, then the message bytes.
bool api_file_openers_answer_encode(ByteBuffer& out, const ApiFileOpenersAnswer& answer) {
    uint64_t count = answer.records.size();
    if (count > UINT32_MAX) return false;
    // The message ref at 6 is left zero for now, because its bytes may be appended only after the
    // records and their strings.
    if (!begin_message(out, API_ANSWER_FILE_OPENERS, API_FILE_OPENERS_ANSWER_SIZE) ||
        !bytebuf_put_u32(out, 2, answer.failed) ||
        !bytebuf_put_u32(out, 14, static_cast<uint32_t>(count)) ||
        !bytebuf_append_zeros(out, API_FILE_OPENER_RECORD_SIZE * count))
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        auto& record = const_cast<ApiFileOpenerRecord&>(answer.records[i]);
        // No record size is sent in this answer, so both sides rely on the same constant. Changing
        // it breaks the exchange with programs built with the old value.
        uint64_t base = API_FILE_OPENERS_ANSWER_SIZE + API_FILE_OPENER_RECORD_SIZE * i;
        if (!write_fields(out, base, fields_of(record))) return false;
    }
    // Written last, the message cannot push the records away from the fixed part. This answer can
    // therefore hold records and a message together, which list_encode refuses.
    return put_bytes(out, 6, answer.message) && finish_message(out);
}
bool api_file_openers_answer_decode(const uint8_t* message, uint64_t length,
                                    ApiFileOpenersAnswer& out, std::string& error) {
    out = ApiFileOpenersAnswer{};
    error = kInvalid;
    if (!message || length < API_FILE_OPENERS_ANSWER_SIZE) return false;
    out.failed = bytebuf_load_u32(message + 2);
    if (!request_view_text(message, length, 6, out.message)) return false;
    // On failure the message is the whole result; records are not read even if the count is not 0.
    if (out.failed != 0) return true;
    uint64_t count = bytebuf_load_u32(message + 14);
    // Bounds the count by the bytes present before memory is set aside for the records.
    if (count > (length - API_FILE_OPENERS_ANSWER_SIZE) / API_FILE_OPENER_RECORD_SIZE) return false;
    out.records.resize(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t base = API_FILE_OPENERS_ANSWER_SIZE + API_FILE_OPENER_RECORD_SIZE * i;
        if (!read_fields(message, length, base, fields_of(out.records[i]), error)) return false;
    }
    error.clear();
    return true;
}

bool api_ui_answer_encode(ByteBuffer& out, const ApiUiAnswer& answer) {
    auto& record = const_cast<ApiUiAnswer&>(answer);
    // The blob at 8 is always empty. It goes through the blob call, although the struct has no
    // member for it and the decoder does not read it.
    return begin_message(out, API_ANSWER_UI, API_UI_ANSWER_SIZE) &&
           write_fields(out, 0, ui_fields(record)) && bytebuf_put_blob(out, 8, nullptr, 0) &&
           finish_message(out);
}
bool api_ui_answer_decode(const uint8_t* message, uint64_t length, ApiUiAnswer& out,
                          std::string& error) {
    out = ApiUiAnswer{};
    if (!message || length < API_UI_ANSWER_SIZE) {
        error = kInvalid;
        return false;
    }
    return read_fields(message, length, 0, ui_fields(out), error);
}

bool api_container_answer_encode(ByteBuffer& out, const ApiContainerAnswer& answer) {
    auto& record = const_cast<ApiContainerAnswer&>(answer);
    return begin_message(out, API_ANSWER_CONTAINER, API_CONTAINER_ANSWER_SIZE) &&
           write_fields(out, 0, container_fields(record)) && finish_message(out);
}
bool api_container_answer_decode(const uint8_t* message, uint64_t length, ApiContainerAnswer& out,
                                 std::string& error) {
    out = ApiContainerAnswer{};
    if (!message || length < API_CONTAINER_ANSWER_SIZE) {
        error = kInvalid;
        return false;
    }
    return read_fields(message, length, 0, container_fields(out), error);
}
bool api_container_answer_build(ByteBuffer& out, uint32_t status, const char* message,
                                const uint8_t* document, uint64_t document_length) {
    // The message ends at its first NUL, and a null pointer counts as an empty text.
    uint64_t message_length = message ? std::strlen(message) : 0;
    // Writes the layout of container_fields from loose parts, without copying a large document
    // into a struct first. The result at 14 stays empty and the document takes the snapshot's
    // place at 22; if it is null, the length given is ignored.
    return begin_message(out, API_ANSWER_CONTAINER, API_CONTAINER_ANSWER_SIZE) &&
           bytebuf_put_u32(out, 2, status) && bytebuf_put_blob(out, 6, message, message_length) &&
           bytebuf_put_blob(out, 14, nullptr, 0) &&
           bytebuf_put_blob(out, 22, document, document ? document_length : 0) &&
           finish_message(out);
}

// ---- List-answer builder ----

namespace {
// More lenient than api_list_record_size: a kind from API_ANSWER_BACKENDS upwards that has no size
// of its own gets 64-byte rows, and lower kinds are refused.
uint32_t list_kind_record_size(uint16_t kind) {
    if (kind < API_ANSWER_BACKENDS) return 0;
    uint32_t size = api_list_record_size(kind);
    return size ? size : 64;
}

// Turns a failed allocation into false, so that the builder reports it in the same way as a failed
// buffer append instead of throwing.
bool remember(std::vector<uint64_t>& positions, uint64_t position) {
    try {
        if (positions.capacity() == 0) positions.reserve(32);
        positions.push_back(position); // doubles when full
    } catch (...) {
        return false;
    }
    return true;
}

// Adds `base` to the offset half of each remembered ref; the count half stays. This must happen
// once per ref, since a second pass would shift it again. A failure midway leaves some refs moved
// and others not, so the answer has to be started anew.
bool relocate(ByteBuffer& buffer, const std::vector<uint64_t>& positions, uint64_t base) {
    for (uint64_t position : positions) {
        if (position > buffer.length || buffer.length - position < 8) return false;
        // Summed in 64 bits so that an overflow shows up in the next check instead of wrapping.
        uint64_t offset = uint64_t(bytebuf_load_u32(buffer.data + position)) + base;
        if (offset > UINT32_MAX) return false;
        bytebuf_store_u32(buffer.data + position, static_cast<uint32_t>(offset));
    }
    return true;
}
} // namespace

bool api_list_begin(ListAnswer& answer, uint16_t kind, uint32_t status, const char* message) {
    // Frees the buffers of an earlier answer, so `answer` must be initialised even before its
    // first use, and `message` must not point into its buffers.
    api_list_free(answer);
    uint32_t size = list_kind_record_size(kind);
    if (size == 0) return false;
    // A nonzero record size marks the answer as started; add_row and finish refuse to work without
    // it.
    answer.record_size = size;
    // Rows are later joined behind whatever `head` holds, but list_decode looks for them right
    // after the fixed part. An answer that will get rows therefore has to begin with an empty
    // message. The count at 14 stays zero until api_list_finish.
    return begin_message(answer.head, kind, API_LIST_ANSWER_SIZE) &&
           bytebuf_put_u32(answer.head, 2, status) &&
           bytebuf_put_str(answer.head, 6, message ? message : "") &&
           bytebuf_put_u32(answer.head, 18, size);
}

bool api_list_add_row(ListAnswer& answer, uint64_t& offset) {
    if (answer.record_size == 0 || answer.count == UINT32_MAX) return false;
    // Handed out as an offset into `rows`, which stays valid when later rows make the buffer move.
    // With 36-byte rows the third one gets 72.
    offset = answer.rows.length;
    if (!bytebuf_append_zeros(answer.rows, answer.record_size)) return false;
    // Counted only after the space exists, so rows.length stays equal to count * record_size,
    // which api_list_finish insists on.
    answer.count++;
    return true;
}

bool api_list_put_string(ListAnswer& answer, ByteBuffer& buffer, uint64_t position,
                         const std::string& text) {
    // Where the text will start in the heap. It is not yet a message offset, because the number of
    // rows in front of the heap is still open.
    uint64_t offset = answer.heap.length;
    if (offset > UINT32_MAX || text.size() > UINT32_MAX) return false;
    // Checked before the text is appended, so a bad position adds nothing to the heap.
    if (position > buffer.length || buffer.length - position < 8) return false;
    if (!text.empty() && !bytebuf_append(answer.heap, text.data(), text.size())) return false;
    // The address of `buffer` decides which list remembers the ref, so it must be the answer's own
    // `rows` or `heap`. Any other buffer would be booked as rows and a wrong place patched later.
    std::vector<uint64_t>& positions =
        &buffer == &answer.heap ? answer.heap_relocations : answer.row_relocations;
    return bytebuf_put_ref(buffer, position, offset, text.size()) && remember(positions, position);
}

bool api_list_put_string_list(ListAnswer& answer, uint64_t position,
                              const std::vector<std::string>& texts) {
    // Not remembered for relocation, so the ref is still (0, 0) in the finished message.
    if (texts.empty()) return bytebuf_put_ref(answer.rows, position, 0, 0);
    if (texts.size() > UINT32_MAX / 8) return false;
    // Two levels of refs arise: the row points to the table, the table to the texts. With 40 heap
    // bytes and the texts "txt" and "md", the row gets (40, 2), the slots at 40 and 48 get (56, 3)
    // and (59, 2), and both levels are moved at the end.
    uint64_t table = answer.heap.length;
    if (table > UINT32_MAX || !bytebuf_append_zeros(answer.heap, 8 * texts.size())) return false;
    if (!bytebuf_put_ref(answer.rows, position, table, texts.size()) ||
        !remember(answer.row_relocations, position))
        return false;
    for (size_t i = 0; i < texts.size(); ++i) {
        // `position` lies in the heap this time, so the ref is booked under heap_relocations.
        if (!api_list_put_string(answer, answer.heap, table + 8 * i, texts[i])) return false;
    }
    return true;
}

bool api_list_finish(ListAnswer& answer) {
    if (answer.record_size == 0 ||
        answer.rows.length != uint64_t(answer.count) * answer.record_size)
        return false;
    // The final position of the heap, behind head and rows. If these take 30 and 72 bytes, the
    // base is 102 and a text at heap offset 5 ends up at 107.
    uint64_t base = answer.head.length + answer.rows.length;
    if (base > UINT32_MAX) return false;
    // Has to come before the appends below, which copy the bytes into `head`; refs patched
    // afterwards would not reach the message.
    if (!relocate(answer.rows, answer.row_relocations, base) ||
        !relocate(answer.heap, answer.heap_relocations, base))
        return false;
    // Checks the total size, then fills in the row count that api_list_begin left open. The
    // reserve makes room for both parts at once, so the two appends need not grow the buffer in
    // turn.
    if (base + answer.heap.length > UINT32_MAX || !bytebuf_put_u32(answer.head, 14, answer.count) ||
        !bytebuf_reserve(answer.head, answer.rows.length + answer.heap.length) ||
        !bytebuf_append(answer.head, answer.rows.data, answer.rows.length) ||
        !bytebuf_append(answer.head, answer.heap.data, answer.heap.length))
        return false;
    // From here on the whole message is in `head`, which remains the caller's to free with
    // api_list_free.
    bytebuf_free(answer.rows);
    bytebuf_free(answer.heap);
    return true;
}

bool api_list_build(ListAnswer& answer, bool ok, uint16_t kind, const char* message) {
    // `ok` is the combined result of the caller's row steps. If one of them or the finish failed,
    // the partial answer is thrown away and replaced by one with status 1 and no rows.
    if (ok && api_list_finish(answer)) return true;
    // `message` is used on failure only, and a null or empty one is replaced so that the receiver
    // gets a text.
    const char* text = message && *message ? message : "out of memory";
    // api_list_begin frees the half-built buffers first, including refs that were already moved.
    // False is left for the case that even this short answer cannot be built.
    return api_list_begin(answer, kind, 1, text) && api_list_finish(answer);
}

void api_list_free(ListAnswer& answer) {
    bytebuf_free(answer.head);
    bytebuf_free(answer.rows);
    bytebuf_free(answer.heap);
    // Positions left over from a previous answer would make the next finish patch bytes that are
    // not refs.
    answer.row_relocations = {};
    answer.heap_relocations = {};
    answer.count = 0;
    // Back to the state before api_list_begin, in which rows cannot be added.
    answer.record_size = 0;
}
