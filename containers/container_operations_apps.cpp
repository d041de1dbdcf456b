// The operations that talk to the apps inside a running container through the daemon in it:
// start, stop and restart an app, read its log, and publish one of its sockets on the host.
#include "common/hash.h"
#include "common/url_http.h"
#include "common/value_tree.h"
#include "containers/container_error.h"
#include "containers/container_operations.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Sends requests to the daemon inside a container through the host's service slot, and turns its
// answers into results or error messages. Starting, stopping and restarting share one control
// path, which posts a form and reads a small binary answer. Reading a log takes two requests,
// whose bodies are passed on undecoded as base64. Publishing a socket does not use that slot: it
// checks the path and hands it to a hook. Text from the request or the container is checked or
// encoded before it is used.
constexpr uint16_t kRouteOverview = 1;
constexpr uint16_t kRouteLog = 2;
constexpr uint16_t kRouteControl = 3;
// Sent as the `bytes` value of the log query: 512 KiB.
constexpr int kLogBytes = 524288;
constexpr size_t kServiceIdLimit = 255;
constexpr size_t kSocketPathLimit = 108; // sun_path, with its NUL

bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Accepts 1 to 255 characters, the first a letter or digit and the rest also ".", "_" or "-". So
// "web-1.service" passes, while "-web" and "a b" do not.
bool service_id_valid(const char* id) {
    size_t length = std::strlen(id);
    if (length == 0 || length > kServiceIdLimit || !is_alnum(static_cast<unsigned char>(id[0])))
        return false;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        if (!is_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

// True means that the slot delivered an answer; whether `status` is a good one is left to the
// caller. Without the slot it returns false and sets no message, so callers add their own.
bool service_call(ContainerOperationCall& call, uint16_t route, const char* query,
                  const std::string& body, uint32_t& status, ByteBuffer& answer,
                  ByteBuffer* error) {
    const ContainerHost& host = *call.host;
    if (!host.ctrhost_service_request) return false;
    return host.ctrhost_service_request(host.context, call.record, route, query,
                                        reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                                        &status, &answer, error);
}

std::string percent_encoded(const char* text) {
    ByteBuffer buffer;
    if (!http_percent_encode(buffer, text)) return std::string();
    return std::string(buffer.c_str(), buffer.length);
}

// The control answer's message when its reference lies inside the body and is not empty.
std::string control_message(const ByteBuffer& answer) {
    uint32_t offset = bytebuf_load_u32(answer.data + 4);
    uint32_t length = bytebuf_load_u32(answer.data + 8);
    // Compares by subtraction because the sum of two 32-bit values could wrap round. In a 20-byte
    // answer, offset 12 with length 8 fits, while length 9 exceeds the 8 bytes left and gives an
    // empty message.
    if (length == 0 || offset > answer.length || length > answer.length - offset) return "";
    return std::string(reinterpret_cast<const char*>(answer.data) + offset, length);
}

// `verb` goes unencoded into the form and also into the error text, so it must be a plain word
// such as "start".
bool app_control(ContainerOperationCall& call, const char* verb, bool announce) {
    ValueText id(value_object_get_string(call.request->arguments, "serviceID"));
    if (!id || !service_id_valid(id.get())) {
        bytebuf_set_error(call.error, "Invalid app identifier.");
        return false;
    }
    const ContainerHost& host = *call.host;
    // Told to the host before the request goes out, and just for start and restart, so it is no
    // sign that the app did start.
    if (announce && host.ctrhost_app_starting)
        host.ctrhost_app_starting(host.context, call.record, id.get());
    std::string form =
        "serviceID=" + percent_encoded(id.get()) + "&operation=" + verb + "&scope=user";
    uint32_t status = 0;
    ByteBuffer answer;
    if (!service_call(call, kRouteControl, "", form, status, answer, call.error)) {
        // Serves as a fallback: a message already set by the service slot stays, as the first one
        // wins.
        bytebuf_set_error(call.error, "Could not %s the container app.", verb);
        return false;
    }
    // Guards the three 32-bit reads that follow: flags, message offset and message length.
    if (answer.length < 12) {
        bytebuf_set_error(call.error, "The container app control response was invalid.");
        return false;
    }
    uint32_t flags = bytebuf_load_u32(answer.data);
    // Both signs are needed: a 2xx status with flag bit 0 unset is still a failure, and then the
    // answer's own message is preferred.
    if (status >= 200 && status <= 299 && (flags & 1u)) return true;
    std::string message = control_message(answer);
    if (!message.empty())
        bytebuf_set_error(call.error, "%s", message.c_str());
    else
        bytebuf_set_error(call.error, "Could not %s the container app.", verb);
    return false;
}

// logIndex: absent is 0; otherwise a whole number of at least 0.
bool log_index_of(const ValueNode* arguments, long long& out) {
    const ValueNode* node = value_object_get(arguments, "logIndex");
    out = 0;
    if (!node) return true;
    if (node->kind == ValueKind::Int) {
        out = node->integer;
        return out >= 0;
    }
    if (node->kind != ValueKind::Double) return false;
    double value = node->number;
    // The upper bound sits just below the largest long long, about 9.22e18, because converting a
    // larger double would be undefined.
    if (!std::isfinite(value) || value < 0 || value != std::floor(value) || value >= 9.2e18)
        return false;
    out = static_cast<long long>(value);
    return true;
}

bool set_base64(ValueNode* object, const char* key, const ByteBuffer& bytes) {
    char* text =
        base64_encode(bytes.data ? bytes.data : reinterpret_cast<const uint8_t*>(""), bytes.length);
    if (!text) return false;
    bool ok = value_object_set(object, key, value_new_data(ValueKind::String, text, strlen(text)));
    std::free(text);
    return ok;
}

// A socket path that the host may hand to the relay: under /run/user/, shorter than a Unix
// socket address, and without bytes or components that would let it mean another file or
// break the allowlist line it lands in.
bool socket_path_acceptable(const char* path) {
    size_t length = std::strlen(path);
    // The limit counts the closing NUL, so the longest path accepted has 107 characters.
    if (std::strncmp(path, "/run/user/", 10) != 0 || length >= kSocketPathLimit) return false;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || c == 0x7F || c == '#') return false;
    }
    // The added slash lets the two searches also catch a last component: "/run/user/1000/.."
    // becomes "/run/user/1000/../" and is refused, while a name such as "a..b" passes.
    std::string text = std::string(path) + "/";
    return text.find("/./") == std::string::npos && text.find("/../") == std::string::npos;
}

} // namespace

bool container_op_start_app(ContainerOperationCall& call) {
    return app_control(call, "start", true);
}

bool container_op_stop_app(ContainerOperationCall& call) {
    return app_control(call, "stop", false);
}

bool container_op_restart_app(ContainerOperationCall& call) {
    return app_control(call, "restart", true);
}

// Fetches the overview first and then the log, and succeeds only with both. The identifier is
// merely required to be non-empty here, unlike in app_control, so the query depends on percent
// encoding to keep a character such as "&" inside the value.
bool container_op_app_logs(ContainerOperationCall& call) {
    const ValueNode* arguments = call.request->arguments;
    ValueText id(value_object_get_string(arguments, "serviceID"));
    if (!id || !id.get()[0]) {
        bytebuf_set_error(call.error, "A service ID is required.");
        return false;
    }
    long long index = 0;
    if (!log_index_of(arguments, index)) {
        bytebuf_set_error(call.error, "Log index must be a nonnegative integer.");
        return false;
    }
    // Both reads answer with their own messages, whatever the relay said on the way.
    uint32_t status = 0;
    ByteBuffer overview, log, ignored;
    if (!service_call(call, kRouteOverview, "", "", status, overview, &ignored) || status != 200) {
        bytebuf_set_error(call.error, "Could not list the container's registered logs.");
        return false;
    }
    char tail[64];
    // The longest text has 42 characters, with a 19-digit index, and so fits the buffer.
    std::snprintf(tail, sizeof tail, "&logIndex=%lld&bytes=%d", index, kLogBytes);
    std::string query = "serviceID=" + percent_encoded(id.get()) + tail;
    // Reset so that the 200 of the overview request cannot pass for the status of this one.
    status = 0;
    if (!service_call(call, kRouteLog, query.c_str(), "", status, log, &ignored) || status != 200) {
        bytebuf_set_error(call.error, "Could not read the container app log.");
        return false;
    }
    ValuePtr app_log(value_new_object());
    if (!app_log || !set_base64(app_log.get(), "backendsPayload", overview) ||
        !set_base64(app_log.get(), "logPayload", log)) {
        bytebuf_set_error(call.error, "Out of memory.");
        return false;
    }
    return value_object_set(call.result, "appLog", app_log.release());
}

// Its table row asks for no container, so the dispatcher neither looks up the record nor sends a
// change notice, and `call.record` stays null.
bool container_op_publish_socket(ContainerOperationCall& call) {
    if (!call.request->has_identifier) {
        bytebuf_set_error(call.error, "The container identifier is invalid.");
        return false;
    }
    ContainerRecord record{};
    if (!container_find(*call.host, call.request->identifier, record, call.error)) return false;
    ValueText path(value_object_get_string(call.request->arguments, "socketPath"));
    // From here on failures are carried in `ok` instead of returning, so that the record and the
    // published text are released at the single exit below.
    bool ok = path && socket_path_acceptable(path.get());
    if (!ok) bytebuf_set_error(call.error, "The container returned an invalid socket path.");
    const ContainerOperations& operations = *call.operations;
    char* published = nullptr;
    if (ok && operations.socket_publish)
        published = operations.socket_publish(operations.context, record, path.get(), call.error);
    // Covers a missing hook as well as a null answer; a reason that the hook gave is kept.
    if (ok && !published) {
        bytebuf_set_error(call.error, "The container socket relay did not start.");
        ok = false;
    }
    if (ok)
        ok = value_object_set(call.result, "publishedSocketPath",
                              value_new_data(ValueKind::String, published, strlen(published)));
    std::free(published);
    container_record_clear(record);
    return ok;
}
