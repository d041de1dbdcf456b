/*
 * Holds the checks, command lines and byte layouts of the container endpoint that need no system
 * call. The validators accept or refuse identifiers, service ids and unit names by length and
 * character. For an app operation, ctrhost_app_verb gives the verb, ctrhost_overview_unit finds
 * the unit in an overview answer, and ctrhost_app_command_run tries the lines that
 * ctrhost_app_command builds. ctrhost_reply_write lays out the answer: a fixed head of 30 bytes,
 * then the result and the snapshot.
 */
#include "windows/containers/winctr_container_request.h"

#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_record.h"
#include "containers/container_request.h"

#include <cstring>
#include <string_view>

namespace {

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Null, scalars and empty containers all count as having no members, which lets the reply leave
// such a result out.
bool has_members(const ValueNode* node) {
    if (!node) return false;
    if (node->kind == ValueKind::Object) return node->object.count != 0;
    if (node->kind == ValueKind::Array) return node->array.count != 0;
    return false;
}

} // namespace

bool ctrhost_identifier_normalize(const char* text, char out[37]) {
    // Cleared first, so a null text leaves an empty string in the caller's buffer.
    out[0] = '\0';
    if (!text) return false;
    return container_id_normalize(text, std::strlen(text), out);
}

bool ctrhost_service_id_valid(const char* text) {
    // An empty text fails here too, since its terminator is neither letter nor digit.
    if (!text || !ascii_alnum(text[0])) return false;
    size_t length = std::strlen(text);
    if (length >= 256) return false;
    for (size_t i = 1; i < length; i++) {
        char c = text[i];
        if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

bool ctrhost_unit_name_valid(const char* text) {
    if (!text) return false;
    size_t length = std::strlen(text);
    const size_t suffix = 8; // ".service"
    // The length is tested before the suffix, because text + length - suffix would point before a
    // shorter text. The minimum of 9 leaves at least one character before ".service", as in
    // "a.service".
    if (length < 9 || length > 255 || std::strcmp(text + length - suffix, ".service") != 0)
        return false;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
}

const char* ctrhost_app_verb(const char* operation) {
    if (!operation) return nullptr;
    if (std::strcmp(operation, "startApp") == 0) return "start";
    if (std::strcmp(operation, "stopApp") == 0) return "stop";
    if (std::strcmp(operation, "restartApp") == 0) return "restart";
    return nullptr;
}

std::vector<std::string> ctrhost_app_command(const char* distribution, bool system_scope,
                                             const char* verb, const char* unit, bool with_socket) {
    std::vector<std::string> arguments = {"--distribution", distribution};
    // This "--user" picks the Linux account for wsl.exe; the one added after systemctl picks the
    // user's service manager instead of the system's.
    if (system_scope) arguments.insert(arguments.end(), {"--user", "root"});
    arguments.insert(arguments.end(), {"--exec", "/usr/bin/systemctl"});
    arguments.push_back(system_scope ? "--system" : "--user");
    arguments.push_back(verb);
    arguments.push_back(unit);
    // Stopping only the service would leave its socket to start it again at the next client.
    if (with_socket && std::strcmp(verb, "start") != 0) {
        // The unit must end in ".service", or this length is wrong and can wrap below zero. For
        // "web.service" it is 11 - 8 = 3, which gives "web.socket".
        size_t base = std::strlen(unit) - std::strlen(".service");
        arguments.push_back(std::string(unit, base) + ".socket");
    }
    return arguments;
}

namespace {

// Smaller records are skipped. The references read below start at 0, 16 and 32 and take 8 bytes
// each, so they lie well inside this size.
constexpr uint64_t kAppRecordSize = 124;

// The text of the reference at `position` inside a record of `size` bytes.
bool record_text(const uint8_t* record, uint64_t size, uint64_t position, std::string_view& out) {
    if (position + 8 > size) return false;
    uint64_t offset = bytebuf_load_u32(record + position);
    uint64_t length = bytebuf_load_u32(record + position + 4);
    // The offset is compared first so that size - offset cannot wrap. The resulting view points
    // into the record and lives no longer than it.
    if (offset > size || length > size - offset) return false;
    out = std::string_view(reinterpret_cast<const char*>(record + offset), length);
    return true;
}

} // namespace

bool ctrhost_overview_unit(const uint8_t* body, uint64_t length, const char* service_id,
                           const char* scope, std::string& unit) {
    if (!body || length < 12) return false;
    uint64_t count = bytebuf_load_u32(body + 8);
    // Dividing the space after the 12-byte head bounds the count before the table is read: a body
    // of 28 bytes has room for (28 - 12) / 8 = 2 entries.
    if (count > (length - 12) / 8) return false;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t offset = bytebuf_load_u32(body + 12 + 8 * i);
        uint64_t size = bytebuf_load_u32(body + 16 + 8 * i);
        // A bad entry is passed over rather than failing the search, so one broken record does not
        // hide the others.
        if (offset > length || size > length - offset || size < kAppRecordSize) continue;
        const uint8_t* record = body + offset;
        std::string_view id, app_unit, app_scope;
        if (!record_text(record, size, 0, id) || !record_text(record, size, 16, app_unit) ||
            !record_text(record, size, 32, app_scope))
            continue;
        if (id != service_id || app_scope != scope) continue;
        // Copied, because the view would dangle once the caller drops the body.
        unit.assign(app_unit);
        return true;
    }
    return false;
}

bool ctrhost_app_command_run(const char* distribution, bool system_scope, const char* verb,
                             const char* unit, CtrAppCommandRun run, void* context) {
    // Success ends here, so the second command line runs only after a failed first one.
    if (run(context, ctrhost_app_command(distribution, system_scope, verb, unit, true)))
        return true;
    if (std::strcmp(verb, "start") == 0) return false; // it named no socket unit
    return run(context, ctrhost_app_command(distribution, system_scope, verb, unit, false));
}

bool ctrhost_operation_attaches_snapshot(const char* operation) {
    static const char* const without[] = {"publishSocket", "appLogs", "supportImage", "configure"};
    if (!operation) return false;
    for (const char* name : without)
        if (std::strcmp(operation, name) == 0) return false;
    // A name that is not in the list attaches the snapshot, so a new operation that should not
    // carry it has to be added there.
    return true;
}

bool ctrhost_reply_write(bool ok, const char* message, const ValueNode* result,
                         const uint8_t* snapshot, uint64_t snapshot_length, ByteBuffer& out) {
    if (!ok) {
        const char* text = message && *message ? message : "The container operation failed.";
        return container_reply_build(text, nullptr, nullptr, out);
    }
    // The snapshot is decoded and encoded again so that only a whole document is ever sent.
    ValuePtr document;
    if (snapshot) {
        document.reset(qrwv_decode(snapshot, snapshot_length));
        if (!document) return false;
    }
    ByteBuffer documents[2];
    // An absent document leaves its buffer empty and is written as a reference of length 0.
    bool written = (!has_members(result) || qrwv_encode(result, documents[0])) &&
                   (!document || qrwv_encode(document.get(), documents[1]));
    uint64_t total = 30 + documents[0].length + documents[1].length;
    // Offsets and lengths are stored in 32 bits, so the casts below are exact only under this
    // limit.
    written = written && total <= UINT32_MAX;
    if (written) {
        bytebuf_free(out);
        written = bytebuf_reserve(out, total) && bytebuf_append_zeros(out, 30);
    }
    if (written) {
        bytebuf_store_u16(out.data, 109); // status 0, no message: its reference points at 30
        bytebuf_store_u32(out.data + 6, 30);
        // Each document starts where the one before it ends: with 5 and 20 bytes the references
        // are (30, 5) and (35, 20), and the total is 55.
        uint64_t position = 30;
        for (int i = 0; i < 2; i++) {
            bytebuf_store_u32(out.data + 14 + 8 * i, static_cast<uint32_t>(position));
            bytebuf_store_u32(out.data + 18 + 8 * i, static_cast<uint32_t>(documents[i].length));
            position += documents[i].length;
            written = written && bytebuf_append(out, documents[i].data, documents[i].length);
        }
    }
    // Both buffers are freed on success and failure alike, which is why the steps above record
    // their outcome in written instead of returning.
    bytebuf_free(documents[0]);
    bytebuf_free(documents[1]);
    return written;
}
