// API messages: the request types 10 to 36 and the answer types 100 to 109.
//
// Each message is a u16 type, fixed little-endian fields, then the strings the fixed part
// references ({u32 offset, u32 length} counted from the type). An encoder clears the buffer
// (keeping its growth rule) and writes one whole message; it returns false when memory ran
// out or a size does not fit in 32 bits. A decoder checks the minimum length and every
// reference against the message and fills an owned record; false with `error` set otherwise.
// Decoders do not look at the type word: the caller routes by `api_message_type` first.
#pragma once

#include "common/byte_buffer.h"

#include <cstdint>
#include <string>
#include <vector>

enum : uint16_t {
    API_BACKEND_UPSERT = 10,
    API_BACKEND_REMOVE = 11,
    API_BACKEND_LIST = 12,
    API_ENDPOINT_UPSERT = 13,
    API_ENDPOINT_REMOVE = 14,
    API_ENDPOINT_LIST = 15,
    API_LOG_ADD = 16,
    API_LOG_REMOVE = 17,
    API_LOG_LIST = 18,
    API_CONTENT_TYPE_ADD = 19,
    API_CONTENT_TYPE_REMOVE = 20,
    API_CONTENT_TYPE_LIST = 21,
    API_OPENER_UPSERT = 22,
    API_OPENER_REMOVE = 23,
    API_OPENER_LIST = 24,
    API_OPENER_QUERY = 25,
    API_UI_REQUEST = 26,
    API_BUNDLED_APP_REQUEST = 27,
    API_RESOURCE_GET = 28,
    API_RESOURCE_SET = 29,
    API_RESOURCE_REMOVE = 30,
    API_CONTAINER_REGISTRATION = 31,
    API_CONTAINER_UNREGISTRATION = 32,
    API_CONTAINER_LIST = 33,
    API_ENVIRONMENT_DIRECTORY = 34,
    API_CONTAINER_REQUEST = 35,
    API_CONTAINER_SNAPSHOT = 36,

    API_ANSWER_COMMAND = 100,
    API_ANSWER_BACKENDS = 101,
    API_ANSWER_ENDPOINTS = 102,
    API_ANSWER_LOGS = 103,
    API_ANSWER_CONTENT_TYPES = 104,
    API_ANSWER_OPENERS = 105,
    API_ANSWER_FILE_OPENERS = 106,
    API_ANSWER_UI = 107,
    API_ANSWER_CONTAINERS = 108,
    API_ANSWER_CONTAINER = 109,
};

// Backend upsert flag bits (request 10).
enum : uint16_t {
    API_BACKEND_OWNS_UNIT = 1u << 0,
    API_BACKEND_SERVICE_FILE = 1u << 2,
    API_BACKEND_WINDOWS_TASK = 1u << 3,
};

// Fixed sizes and minimum lengths.
enum : uint32_t {
    API_COMMAND_ANSWER_SIZE = 22,
    API_LIST_ANSWER_SIZE = 22,
    API_FILE_OPENERS_ANSWER_SIZE = 18,
    API_FILE_OPENER_RECORD_SIZE = 44,
    API_UI_ANSWER_SIZE = 24,
    API_CONTAINER_ANSWER_SIZE = 30,
    API_MAX_MESSAGE = 16u * 1024u * 1024u,
};

// The message's type, or 0 when it is shorter than 2 bytes.
uint16_t api_message_type(const uint8_t* message, uint64_t length);
// The minimum length of a request type (0 for a type that is not a request).
uint32_t api_request_min_length(uint16_t type);
// The answer type a request expects (0 for a type that is not a request). Request 34 is
// answered with a document in a frame, or answer 100 on failure: 100 is given.
uint16_t api_request_answer_type(uint16_t type);

// ---- Requests ----

struct ApiBackendUpsertRequest { // 10
    uint16_t flags = 0;
    std::string backend_id, display_name, unit;
};
struct ApiIdRequest { // 11 backend remove, 32 container unregistration
    std::string id;
};
struct ApiFilterRequest { // 12, 15, 18, 33: one filter ("" = all)
    std::string filter;
};
struct ApiEndpointUpsertRequest { // 13
    uint16_t kind = 0;            // 0 none given, 1 TCP, 2 Unix socket, 3 named pipe
    uint16_t scheme = 0;          // 0 or 1 http, 2 https
    uint16_t reserved = 0;        // must be 0
    uint16_t port = 0;
    std::string backend_id, frontend_id, display_name, path, host, socket_path, icon_path;
    std::string external_socket_path; // only in messages of at least 82 bytes
};
struct ApiEndpointRemoveRequest { // 14
    uint32_t port = 0;
    std::string backend_id, frontend_id, socket_path;
};
struct ApiLogRequest { // 16 log add, 17 log remove
    std::string backend_id, path;
};
struct ApiContentTypeAddRequest { // 19
    std::string backend_id, content_type, display_name;
    std::vector<std::string> conforms_to, extensions, mime_types;
};
struct ApiContentTypeRequest { // 20 remove, 21 list (filters)
    std::string backend_id, content_type;
};
struct ApiOpenerUpsertRequest { // 22
    int32_t rank = 0;
    uint32_t capabilities = 0; // bit 0 view, bit 1 edit; 0 or 3 both
    std::string backend_id, frontend_id, content_type, url_template;
};
struct ApiOpenerRequest { // 23 remove, 24 list (filters)
    std::string backend_id, frontend_id, content_type;
};
struct ApiOpenerQueryRequest { // 25
    std::string file_path, content_type;
    std::string user_name; // only in messages of at least 26 bytes
};
struct ApiUiRequest { // 26
    uint16_t route = 0;
    std::string query, body;
};
struct ApiBundledAppRequest { // 27
    std::string action, backend_id, scope, stage_root, password;
};
struct ApiResourceRequest { // 28 get, 29 set (with data), 30 remove
    std::string key, data;
};
struct ApiContainerRegistration { // 31
    uint32_t record_flags = 0, field_mask = 0, cpus = 0, memory_mb = 0;
    uint64_t created_at = 0; // Unix ms
    std::string container_id, display_name, provider_id, runtime_name, build_context;
};
struct ApiContainerRequest { // 35
    uint16_t operation = 0;
    uint32_t options = 0;
    std::string container_id, arguments; // arguments: a QRWV document ("" = empty object)
};

bool api_backend_upsert_encode(ByteBuffer& out, const ApiBackendUpsertRequest& request);
bool api_backend_upsert_decode(const uint8_t* message, uint64_t length,
                               ApiBackendUpsertRequest& out, std::string& error);
bool api_backend_remove_encode(ByteBuffer& out, const ApiIdRequest& request);
bool api_backend_remove_decode(const uint8_t* message, uint64_t length, ApiIdRequest& out,
                               std::string& error);
bool api_endpoint_upsert_encode(ByteBuffer& out, const ApiEndpointUpsertRequest& request);
bool api_endpoint_upsert_decode(const uint8_t* message, uint64_t length,
                                ApiEndpointUpsertRequest& out, std::string& error);
bool api_endpoint_remove_encode(ByteBuffer& out, const ApiEndpointRemoveRequest& request);
bool api_endpoint_remove_decode(const uint8_t* message, uint64_t length,
                                ApiEndpointRemoveRequest& out, std::string& error);
bool api_log_add_encode(ByteBuffer& out, const ApiLogRequest& request);
bool api_log_remove_encode(ByteBuffer& out, const ApiLogRequest& request);
bool api_log_decode(const uint8_t* message, uint64_t length, ApiLogRequest& out,
                    std::string& error); // 16 and 17
bool api_content_type_add_encode(ByteBuffer& out, const ApiContentTypeAddRequest& request);
bool api_content_type_add_decode(const uint8_t* message, uint64_t length,
                                 ApiContentTypeAddRequest& out, std::string& error);
bool api_content_type_remove_encode(ByteBuffer& out, const ApiContentTypeRequest& request);
bool api_content_type_list_encode(ByteBuffer& out, const ApiContentTypeRequest& request);
bool api_content_type_decode(const uint8_t* message, uint64_t length, ApiContentTypeRequest& out,
                             std::string& error); // 20 and 21
bool api_opener_upsert_encode(ByteBuffer& out, const ApiOpenerUpsertRequest& request);
bool api_opener_upsert_decode(const uint8_t* message, uint64_t length, ApiOpenerUpsertRequest& out,
                              std::string& error);
bool api_opener_remove_encode(ByteBuffer& out, const ApiOpenerRequest& request);
bool api_opener_list_encode(ByteBuffer& out, const ApiOpenerRequest& request);
bool api_opener_decode(const uint8_t* message, uint64_t length, ApiOpenerRequest& out,
                       std::string& error); // 23 and 24
bool api_opener_query_encode(ByteBuffer& out, const ApiOpenerQueryRequest& request);
bool api_opener_query_decode(const uint8_t* message, uint64_t length, ApiOpenerQueryRequest& out,
                             std::string& error);
bool api_ui_request_encode(ByteBuffer& out, const ApiUiRequest& request);
bool api_ui_request_decode(const uint8_t* message, uint64_t length, ApiUiRequest& out,
                           std::string& error);
bool api_bundled_app_request_encode(ByteBuffer& out, const ApiBundledAppRequest& request);
bool api_bundled_app_request_decode(const uint8_t* message, uint64_t length,
                                    ApiBundledAppRequest& out, std::string& error);
bool api_resource_get_encode(ByteBuffer& out, const ApiResourceRequest& request);
bool api_resource_set_encode(ByteBuffer& out, const ApiResourceRequest& request);
bool api_resource_remove_encode(ByteBuffer& out, const ApiResourceRequest& request);
// 28 and 30 read the key; 29 the key and the data.
bool api_resource_decode(const uint8_t* message, uint64_t length, ApiResourceRequest& out,
                         std::string& error);
bool api_container_registration_encode(ByteBuffer& out, const ApiContainerRegistration& request);
bool api_container_registration_decode(const uint8_t* message, uint64_t length,
                                       ApiContainerRegistration& out, std::string& error);
void container_registration_clear(ApiContainerRegistration& registration);
bool api_container_unregistration_encode(ByteBuffer& out, const ApiIdRequest& request);
bool api_container_unregistration_decode(const uint8_t* message, uint64_t length, ApiIdRequest& out,
                                         std::string& error);
bool api_container_request_encode(ByteBuffer& out, const ApiContainerRequest& request);
bool api_container_request_decode(const uint8_t* message, uint64_t length, ApiContainerRequest& out,
                                  std::string& error);

// The list requests 12, 15, 18 and 33 carry one filter; `type` says which.
bool api_filter_list_encode(ByteBuffer& out, uint16_t type, const ApiFilterRequest& request);
bool api_filter_list_decode(const uint8_t* message, uint64_t length, ApiFilterRequest& out,
                            std::string& error);
bool api_backend_list_encode(ByteBuffer& out, const ApiFilterRequest& request);
bool api_endpoint_list_encode(ByteBuffer& out, const ApiFilterRequest& request);
bool api_log_list_encode(ByteBuffer& out, const ApiFilterRequest& request);
bool api_container_list_encode(ByteBuffer& out, const ApiFilterRequest& request);

// Requests without fields: 34 must be exactly 2 bytes long, 36 at least 2.
bool api_environment_directory_encode(ByteBuffer& out);
bool api_environment_directory_decode(const uint8_t* message, uint64_t length, std::string& error);
bool api_snapshot_request_encode(ByteBuffer& out);
bool api_snapshot_request_decode(const uint8_t* message, uint64_t length, std::string& error);

// ---- Answers ----

struct ApiCommandAnswer { // 100
    uint32_t status = 0;
    std::string output, message;
};
bool api_command_answer_encode(ByteBuffer& out, const ApiCommandAnswer& answer);
bool api_command_answer_decode(const uint8_t* message, uint64_t length, ApiCommandAnswer& out,
                               std::string& error);

struct ApiBackendRecord { // 101, 36 bytes
    uint32_t owns_unit = 0;
    std::string backend_id, display_name, unit_name, unit_path;
};
struct ApiEndpointRecord { // 102, 88 bytes
    uint16_t kind = 0, scheme = 0, reserved = 0, port = 0;
    std::string frontend_id, backend_id, display_name, host, socket_path, external_socket_path,
        path, url, icon_path;
};
struct ApiLogRecord { // 103, 16 bytes
    std::string path, backend_id;
};
struct ApiContentTypeRecord { // 104, 48 bytes
    std::string backend_id, identifier, display_name;
    std::vector<std::string> conforms_to, extensions, mime_types;
};
struct ApiOpenerRecord { // 105, 32 bytes
    int32_t rank = 0;
    std::string content_type, frontend_id, url_template;
    uint32_t capabilities = 0;
};
struct ApiContainerRecord { // 108, 64 bytes
    uint32_t record_flags = 0, cpus = 0, memory_mb = 0;
    uint64_t created_at = 0;
    std::string container_id, display_name, provider_id, runtime_name, build_context;
};

// A list answer: on failure the status is 1, the message the error and no records follow.
// Decoding reads the records only when the status is 0; they start at offset 22 and follow
// each other at the answer's record size, which must be at least the type's.
template <class Record> struct ApiListAnswer {
    uint32_t status = 0;
    std::string message;
    std::vector<Record> records;
};
using ApiBackendListAnswer = ApiListAnswer<ApiBackendRecord>;
using ApiEndpointListAnswer = ApiListAnswer<ApiEndpointRecord>;
using ApiLogListAnswer = ApiListAnswer<ApiLogRecord>;
using ApiContentTypeListAnswer = ApiListAnswer<ApiContentTypeRecord>;
using ApiOpenerListAnswer = ApiListAnswer<ApiOpenerRecord>;
using ApiContainerListAnswer = ApiListAnswer<ApiContainerRecord>;

// The record size of a list answer type (0 for another type).
uint32_t api_list_record_size(uint16_t answer_type);

bool api_backend_list_answer_encode(ByteBuffer& out, const ApiBackendListAnswer& answer);
bool api_backend_list_answer_decode(const uint8_t* message, uint64_t length,
                                    ApiBackendListAnswer& out, std::string& error);
bool api_endpoint_list_answer_encode(ByteBuffer& out, const ApiEndpointListAnswer& answer);
bool api_endpoint_list_answer_decode(const uint8_t* message, uint64_t length,
                                     ApiEndpointListAnswer& out, std::string& error);
bool api_log_list_answer_encode(ByteBuffer& out, const ApiLogListAnswer& answer);
bool api_log_list_answer_decode(const uint8_t* message, uint64_t length, ApiLogListAnswer& out,
                                std::string& error);
bool api_content_type_list_answer_encode(ByteBuffer& out, const ApiContentTypeListAnswer& answer);
bool api_content_type_list_answer_decode(const uint8_t* message, uint64_t length,
                                         ApiContentTypeListAnswer& out, std::string& error);
bool api_opener_list_answer_encode(ByteBuffer& out, const ApiOpenerListAnswer& answer);
bool api_opener_list_answer_decode(const uint8_t* message, uint64_t length,
                                   ApiOpenerListAnswer& out, std::string& error);
bool api_container_list_answer_encode(ByteBuffer& out, const ApiContainerListAnswer& answer);
bool api_container_list_answer_decode(const uint8_t* message, uint64_t length,
                                      ApiContainerListAnswer& out, std::string& error);
// An empty list answer of any list type (101 to 105, 108): a refusal or a failure.
bool api_list_answer_empty_encode(ByteBuffer& out, uint16_t answer_type, uint32_t status,
                                  const std::string& message);

// The list-answer builder: records go to `rows`, their strings and string tables to `heap`,
// with every string offset counted from the heap's start and its position remembered; finishing
// adds one base to all of them, so a list of n records is laid out in one pass with no
// re-layout. The wire bytes equal the encoders' above: the fixed part, the message, the records,
// then the strings in the order they were put.
struct ListAnswer {
    ByteBuffer head; // the 22-byte fixed part and the message; the whole answer once finished
    ByteBuffer rows;
    ByteBuffer heap;
    std::vector<uint64_t> row_relocations;  // positions in `rows` holding a heap offset
    std::vector<uint64_t> heap_relocations; // positions in `heap` holding a heap offset
    uint32_t count = 0;
    uint32_t record_size = 0;
};
// Record size by kind (101: 36, 102: 88, 103: 16, 104: 48, 105: 32, 106 and above: 64; below
// 101 fails), the fixed part with the type, status, message and record size, count 0.
bool api_list_begin(ListAnswer& answer, uint16_t kind, uint32_t status, const char* message);
// A zeroed row of the record size at the end of `rows`; its offset there.
bool api_list_add_row(ListAnswer& answer, uint64_t& offset);
// Appends the text to the heap ("" appends nothing) and writes its ref at `position` of
// `buffer` (answer.rows or answer.heap). False when a length or offset breaks 32 bits.
bool api_list_put_string(ListAnswer& answer, ByteBuffer& buffer, uint64_t position,
                         const std::string& text);
// A list ref at `position` of the rows: {0, 0} for none, else a table of refs in the heap.
bool api_list_put_string_list(ListAnswer& answer, uint64_t position,
                              const std::vector<std::string>& texts);
// Relocates the refs and joins head, rows and heap into answer.head; false when a size or an
// offset breaks the answer's limits.
bool api_list_finish(ListAnswer& answer);
// The finished answer in answer.head when `ok` and finishing succeed; otherwise an empty
// answer of the kind with status 1 and the message ("out of memory" when none). False only
// when not even that could be built.
bool api_list_build(ListAnswer& answer, bool ok, uint16_t kind, const char* message);
void api_list_free(ListAnswer& answer);

struct ApiFileOpenerRecord { // 106, 44 bytes
    std::string content_type, service_id, display_name, socket_path, url;
    uint32_t capabilities = 0;
};
struct ApiFileOpenersAnswer { // 106
    uint32_t failed = 0;
    std::string message;
    std::vector<ApiFileOpenerRecord> records;
};
bool api_file_openers_answer_encode(ByteBuffer& out, const ApiFileOpenersAnswer& answer);
bool api_file_openers_answer_decode(const uint8_t* message, uint64_t length,
                                    ApiFileOpenersAnswer& out, std::string& error);

struct ApiUiAnswer { // 107
    uint32_t status = 0;
    uint16_t body_kind = 0; // 1 binary, 2 text, 3 PNG image
    std::string body;
};
bool api_ui_answer_encode(ByteBuffer& out, const ApiUiAnswer& answer);
bool api_ui_answer_decode(const uint8_t* message, uint64_t length, ApiUiAnswer& out,
                          std::string& error);

struct ApiContainerAnswer { // 109
    uint32_t status = 0;    // 1 when the message carries an error
    std::string message, result, snapshot;
};
bool api_container_answer_encode(ByteBuffer& out, const ApiContainerAnswer& answer);
bool api_container_answer_decode(const uint8_t* message, uint64_t length, ApiContainerAnswer& out,
                                 std::string& error);
// Answer 109 with the message (none: empty), an empty result and the document as snapshot.
bool api_container_answer_build(ByteBuffer& out, uint32_t status, const char* message,
                                const uint8_t* document, uint64_t document_length);
