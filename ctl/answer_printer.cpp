/*
 * Turns an encoded API answer into terminal output and an exit status. The request type picks the
 * path: the opener query has a printer of its own, the list requests share one, and the rest are
 * treated as command answers. The message type is compared with the expected one before a payload
 * is decoded, so a mismatch ends with an error on err and status 1. Records become rows of escaped
 * cells, and a table is built in memory before it is written. No state is kept between calls.
 */
#include "ctl/answer_printer.h"

#include "common/api_messages.h"

#include <vector>

// Keeps a cell on one line and inside its column, because tabs and line feeds are the table's own
// separators. The backslash is escaped too, so the result stays reversible: a real tab becomes a
// backslash and a t, while a backslash followed by a t in the input comes out as two backslashes
// and a t. Other bytes pass unchanged, which leaves UTF-8 sequences whole.
std::string ctl_escape_field(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Exit statuses are 8 bits wide on Linux: a failure status that is a multiple of 256 would
// read as success, so every status beyond 255 leaves as 1 (on both builds, so they agree).
int ctl_exit_status(uint32_t status) {
    // For example, 3 stays 3 and 255 stays 255, while 256, whose low 8 bits are zero, becomes 1.
    return status > 255 ? 1 : static_cast<int>(status);
}

// Writes by length rather than as a C string, so zero bytes inside the text are kept. The flush
// happens for empty text as well.
static void write_bytes(FILE* stream, const std::string& bytes) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

// A failed list or query: the message with exactly one line end behind it.
static int print_failure(uint32_t status, const std::string& message, FILE* err) {
    std::string line = message;
    // The empty test must come first, since back() on an empty string is undefined. An empty
    // message therefore prints as a bare line end.
    if (line.empty() || line.back() != '\n') line += '\n';
    write_bytes(err, line);
    return ctl_exit_status(status);
}

static int print_error(const char* message, FILE* err) {
    std::fprintf(err, "%s\n", message);
    std::fflush(err);
    return 1;
}

static int print_command(const uint8_t* answer, uint64_t length, FILE* out, FILE* err) {
    // The decoder runs only after the type matches, so a wrong type and a damaged payload give
    // different messages.
    if (api_message_type(answer, length) != API_ANSWER_COMMAND)
        return print_error("quernhavend API response type is invalid.", err);
    ApiCommandAnswer decoded;
    std::string ignored;
    if (!api_command_answer_decode(answer, length, decoded, ignored))
        return print_error("quernhavend API response payload is invalid.", err);
    // Output is flushed before the message is written, so the two appear in this order when both
    // streams lead to the same terminal. Neither gets a line end added, unlike the message of a
    // failed list.
    write_bytes(out, decoded.output);
    write_bytes(err, decoded.message);
    return ctl_exit_status(decoded.status);
}

using Row = std::vector<std::string>;

static std::string join_escaped(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); i++) {
        if (i) out += ',';
        // Items are escaped before joining; the finished cell must not be escaped again, or its
        // backslashes would double.
        out += ctl_escape_field(items[i]);
    }
    return out;
}

static const char* capabilities_text(uint32_t bits) {
    // Only the two lowest bits count. A value of 6 (binary 110) is masked to 2 and gives "edit";
    // with both bits clear the cell is empty.
    switch (bits & 3u) {
    case 1:
        return "view";
    case 2:
        return "edit";
    case 3:
        return "view,edit";
    default:
        return "";
    }
}

// Header and rows; cells are already escaped. False when a write failed.
static bool write_table(const Row& header, const std::vector<Row>& rows, FILE* out) {
    std::string text;
    // Puts tabs between cells, not after the last one. Row widths are not compared with the
    // header, so each row_of overload must return as many cells, in the same order, as the header
    // passed for its record type.
    auto add_row = [&](const Row& row) {
        for (size_t i = 0; i < row.size(); i++) {
            if (i) text += '\t';
            text += row[i];
        }
        text += '\n';
    };
    add_row(header);
    for (const Row& row : rows)
        add_row(row);
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // The flush comes first in the expression so that it runs even after a short write. It also
    // matters for the result: buffered data may fail to reach its target only at this point.
    return std::fflush(out) == 0 && ok;
}

static std::string e(const std::string& text) {
    return ctl_escape_field(text);
}
static std::string n(uint64_t value) {
    return std::to_string(value);
}

// The row_of overloads are chosen by record type, which lets one list template serve them all. A
// change in the order of cells here needs the same change in the matching header. The backend_id
// cell stands under the heading "service_id".
static Row row_of(const ApiBackendRecord& r) {
    return {e(r.backend_id), e(r.display_name), e(r.unit_name), e(r.unit_path),
            r.owns_unit ? "1" : "0"};
}
static Row row_of(const ApiEndpointRecord& r) {
    return {e(r.frontend_id), e(r.backend_id),  e(r.display_name),
            n(r.kind),        n(r.scheme),      e(r.host),
            n(r.port),        e(r.socket_path), e(r.external_socket_path),
            e(r.path),        e(r.url),         e(r.icon_path)};
}
static Row row_of(const ApiLogRecord& r) {
    return {e(r.path), e(r.backend_id)};
}
static Row row_of(const ApiContentTypeRecord& r) {
    return {e(r.backend_id),
            e(r.identifier),
            e(r.display_name),
            join_escaped(r.conforms_to),
            join_escaped(r.extensions),
            join_escaped(r.mime_types)};
}
static Row row_of(const ApiOpenerRecord& r) {
    // The cast to 32 bits keeps a negative rank from being widened to 64 bits: -1 would print as
    // 4294967295.
    return {e(r.content_type), e(r.frontend_id), e(r.url_template),
            n(static_cast<uint32_t>(r.rank)), capabilities_text(r.capabilities)};
}
static Row row_of(const ApiContainerRecord& r) {
    // Gives "1" or "0" for one bit of record_flags. The three calls below fill the columns
    // owns_runtime, owns_build_context and self_modifying from bits 0, 2 and 3; bit 1 has no
    // column.
    auto flag = [&](uint32_t bit) { return std::string(r.record_flags & bit ? "1" : "0"); };
    return {e(r.container_id),  e(r.display_name), e(r.provider_id), e(r.runtime_name),
            e(r.build_context), flag(1u << 0),     flag(1u << 2),    flag(1u << 3),
            n(r.cpus),          n(r.memory_mb),    n(r.created_at)};
}
static Row row_of(const ApiFileOpenerRecord& r) {
    return {e(r.content_type), e(r.service_id), e(r.display_name),
            e(r.socket_path),  e(r.url),        capabilities_text(r.capabilities)};
}

template <class Answer>
using ListDecoder = bool (*)(const uint8_t*, uint64_t, Answer&, std::string&);

// Decodes, checks the status, then prints. A nonzero status prints just the message, without even
// a header, while a successful answer with no records prints the header alone. Answer is named
// explicitly by the caller, and the type of its records selects the row_of overload.
template <class Answer>
static int print_list(const uint8_t* answer, uint64_t length, ListDecoder<Answer> decode,
                      const Row& header, FILE* out, FILE* err) {
    static const char invalid[] = "quernhavend API list response payload is invalid.";
    Answer decoded;
    std::string ignored;
    if (!decode(answer, length, decoded, ignored)) return print_error(invalid, err);
    if (decoded.status != 0) return print_failure(decoded.status, decoded.message, err);
    std::vector<Row> rows;
    for (const auto& record : decoded.records)
        rows.push_back(row_of(record));
    return write_table(header, rows, out) ? 0 : print_error(invalid, err);
}

static int print_file_openers(const uint8_t* answer, uint64_t length, FILE* out, FILE* err) {
    uint16_t type = api_message_type(answer, length);
    // An opener query may also be answered with a plain command answer; it is printed as one, and
    // its status becomes the exit status.
    if (type == API_ANSWER_COMMAND) return print_command(answer, length, out, err);
    if (type != API_ANSWER_FILE_OPENERS)
        return print_error("quernhavend API response type is invalid.", err);
    static const char invalid[] = "quernhavend API opener query response is invalid.";
    ApiFileOpenersAnswer decoded;
    std::string ignored;
    if (!api_file_openers_answer_decode(answer, length, decoded, ignored))
        return print_error(invalid, err);
    // This answer carries its status in `failed`; zero means the records are valid to print.
    if (decoded.failed != 0) return print_failure(decoded.failed, decoded.message, err);
    std::vector<Row> rows;
    for (const auto& record : decoded.records)
        rows.push_back(row_of(record));
    Row header = {"content_type", "service_id", "display_name",
                  "socket_path",  "url",        "capabilities"};
    return write_table(header, rows, out) ? 0 : print_error(invalid, err);
}

// Maps a list request to the answer type it must receive. Zero means "not a list" and sends the
// caller on to the command path, so it can't serve as a list's answer type.
static uint16_t list_answer_type(uint16_t request_type) {
    switch (request_type) {
    case API_BACKEND_LIST:
        return API_ANSWER_BACKENDS;
    case API_ENDPOINT_LIST:
        return API_ANSWER_ENDPOINTS;
    case API_LOG_LIST:
        return API_ANSWER_LOGS;
    case API_CONTENT_TYPE_LIST:
        return API_ANSWER_CONTENT_TYPES;
    case API_OPENER_LIST:
        return API_ANSWER_OPENERS;
    case API_CONTAINER_LIST:
        return API_ANSWER_CONTAINERS;
    default:
        return 0;
    }
}

static int print_list_answer(uint16_t answer_type, const uint8_t* answer, uint64_t length,
                             FILE* out, FILE* err) {
    // The length is tested before the type is read, so an answer of 21 bytes or fewer is reported
    // as a bad frame rather than a bad type.
    if (length <= 21) return print_error("quernhavend API list response frame is invalid.", err);
    if (api_message_type(answer, length) != answer_type)
        return print_error("quernhavend API list response type is invalid.", err);
    switch (answer_type) {
    case API_ANSWER_BACKENDS:
        return print_list<ApiBackendListAnswer>(
            answer, length, api_backend_list_answer_decode,
            {"service_id", "display_name", "unit_name", "unit_path", "owns_unit"}, out, err);
    case API_ANSWER_ENDPOINTS:
        return print_list<ApiEndpointListAnswer>(
            answer, length, api_endpoint_list_answer_decode,
            {"frontend_id", "service_id", "display_name", "endpoint_kind", "scheme", "host", "port",
             "socket_path", "external_socket_path", "path", "url", "icon_path"},
            out, err);
    case API_ANSWER_LOGS:
        return print_list<ApiLogListAnswer>(answer, length, api_log_list_answer_decode,
                                            {"path", "service_id"}, out, err);
    case API_ANSWER_CONTENT_TYPES:
        return print_list<ApiContentTypeListAnswer>(
            answer, length, api_content_type_list_answer_decode,
            {"service_id", "identifier", "display_name", "conforms_to", "extensions", "mime_types"},
            out, err);
    case API_ANSWER_OPENERS:
        return print_list<ApiOpenerListAnswer>(
            answer, length, api_opener_list_answer_decode,
            {"content_type", "frontend_id", "url_template", "rank", "capabilities"}, out, err);
    // Stands for the container list, the one remaining value list_answer_type can give. A new list
    // type needs its own case here, or it would be decoded as containers.
    default:
        return print_list<ApiContainerListAnswer>(answer, length, api_container_list_answer_decode,
                                                  {"container_id", "display_name", "provider",
                                                   "runtime_name", "build_context", "owns_runtime",
                                                   "owns_build_context", "self_modifying", "cpus",
                                                   "memory_mb", "created_at_milliseconds"},
                                                  out, err);
    }
}

int ctl_print_answer(uint16_t request_type, const uint8_t* answer, uint64_t length, FILE* out,
                     FILE* err) {
    // The opener query is tested first because list_answer_type doesn't know it and would let it
    // fall through to the command path.
    if (request_type == API_OPENER_QUERY) return print_file_openers(answer, length, out, err);
    uint16_t list_type = list_answer_type(request_type);
    if (list_type) return print_list_answer(list_type, answer, length, out, err);
    return print_command(answer, length, out, err);
}
