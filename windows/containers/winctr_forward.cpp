/*
 * Reads and rewrites a binary overview of apps and their endpoints, and supplies the pipe names
 * and request checks used to forward sockets. References in the format are 32-bit offset and
 * length pairs, counted from the start of the record that holds them, so a record can be copied
 * whole without touching its inner references. Parsing and rewriting share the same readers and so
 * skip the same malformed entries. They differ on a non-empty message: parsing fails, rewriting
 * carries it over.
 */
#include "windows/containers/winctr_forward.h"

#include "common/hash.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t app_entry_min = 84;
constexpr uint64_t endpoint_entry_min = 64;

// One record of the overview: [base, base + size) of the answer's bytes.
struct Record {
    const uint8_t* base;
    uint64_t size;
};

// A reference at `at` whose bytes lie inside the record.
bool ref_at(const Record& record, uint64_t at, Record& out) {
    // Testing the bound before subtracting keeps the unsigned difference from wrapping. In a
    // record of 84 bytes, a reference at 80 has 4 bytes left and is refused.
    if (at > record.size || record.size - at < 8) return false;
    uint64_t offset = bytebuf_load_u32(record.base + at);
    uint64_t length = bytebuf_load_u32(record.base + at + 4);
    if (offset > record.size || length > record.size - offset) return false;
    out = {record.base + offset, length};
    return true;
}

// A bad reference and an empty text both give "", so callers can't tell them apart.
std::string text_at(const Record& record, uint64_t at) {
    Record text{};
    if (!ref_at(record, at, text)) return "";
    return std::string(reinterpret_cast<const char*>(text.base), text.size);
}

bool is_text(const Record& text, const char* value) {
    size_t n = std::strlen(value);
    return text.size == n && std::memcmp(text.base, value, n) == 0;
}

bool endpoint_read(const Record& entry, OverviewEndpoint& out) {
    // The last field read is the four bytes at 60, hence the minimum of 64; the fixed offsets
    // below rely on this check.
    if (entry.size < endpoint_entry_min) return false;
    out.socket_path = text_at(entry, 16);
    // An absolute socket path is the one required text; the name, URL, icon and frontend id may be
    // missing.
    if (out.socket_path.empty() || out.socket_path[0] != '/') return false;
    out.name = text_at(entry, 0);
    out.url = text_at(entry, 8);
    out.frontend_id = text_at(entry, 52);
    Record icon{};
    if (ref_at(entry, 32, icon)) {
        // The icon is borrowed from the answer's bytes, which must stay alive as long as the
        // endpoint is used.
        out.icon = icon.base;
        out.icon_length = icon.size;
    }
    out.flags = bytebuf_load_u32(entry.base + 60);
    return true;
}

// The endpoint entries of a list blob; false when the blob is not one.
bool list_entries(const Record& blob, std::vector<Record>& out) {
    if (blob.size < 4) return false;
    uint32_t count = bytebuf_load_u32(blob.base);
    // The widened arithmetic can't overflow. Two entries need 4 + 16 = 20 bytes before any entry
    // data.
    if (count > forward_endpoint_limit || 4 + 8 * static_cast<uint64_t>(count) > blob.size)
        return false;
    for (uint32_t i = 0; i < count; i++) {
        Record entry{};
        // A bad entry reference is passed over here, whereas apps_of rejects the whole answer for
        // a bad app reference.
        if (ref_at(blob, 4 + 8 * static_cast<uint64_t>(i), entry)) out.push_back(entry);
    }
    return true;
}

bool apps_of(const uint8_t* bytes, uint64_t length, std::vector<Record>& out) {
    // The fixed head is 12 bytes: the message reference at 0, the app count at 8, then the app
    // references.
    if (!bytes || length < 12) return false;
    Record answer{bytes, length};
    uint32_t count = bytebuf_load_u32(bytes + 8);
    if (count > forward_app_limit || 12 + 8 * static_cast<uint64_t>(count) > length) return false;
    for (uint32_t i = 0; i < count; i++) {
        Record app{};
        if (!ref_at(answer, 12 + 8 * static_cast<uint64_t>(i), app)) return false;
        out.push_back(app);
    }
    return true;
}

void put_ref(ByteBuffer& record, uint64_t at, uint64_t offset, uint64_t length) {
    // The casts can cut large values; the UINT32_MAX checks on the finished app and answer turn
    // that into a failure.
    bytebuf_store_u32(record.data + at, static_cast<uint32_t>(offset));
    bytebuf_store_u32(record.data + at + 4, static_cast<uint32_t>(length));
}

// Appends a text to a record and points the reference at `at` to it.
bool ref_append(ByteBuffer& record, uint64_t at, const std::string& text) {
    uint64_t offset = record.length;
    if (!bytebuf_append(record, text.data(), text.size())) return false;
    put_ref(record, at, text.empty() ? record.length : offset, text.size());
    return true;
}

bool control_free(const char* text, size_t limit) {
    size_t n = std::strlen(text);
    // The limit counts bytes, not characters.
    if (n > limit) return false;
    for (size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // In UTF-8 the control characters U+0080 to U+009F are C2 followed by 80 to 9F, so the
        // single-byte test above misses them.
        if (c == 0xC2 && i + 1 < n) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

bool endpoint_rebuilt(const Record& entry, const std::string& pipe, ByteBuffer& out) {
    out.length = 0;
    // The entry is copied whole and new texts go at its end. The replaced texts stay in the
    // record, merely unreferenced.
    if (!bytebuf_append(out, entry.base, entry.size)) return false;
    std::string path = text_at(entry, 16), url = text_at(entry, 8);
    bool ok = ref_append(out, 16, pipe);
    // A URL that starts with the socket path keeps just the remainder: with path "/run/a.sock",
    // "/run/a.sock/ui" becomes "/ui" and "/run/a.sock" becomes "/". Other URLs stay as they were.
    if (ok && !path.empty() && url.compare(0, path.size(), path) == 0) {
        std::string rest = url.substr(path.size());
        ok = ref_append(out, 8, rest.empty() ? "/" : rest);
    }
    return ok;
}

bool app_rebuilt(const Record& app, ForwardPipeLookup lookup, void* context, ByteBuffer& out) {
    out.length = 0;
    if (!bytebuf_append(out, app.base, app.size)) return false;
    bool system = false;
    Record scope{}, blob{};
    if (ref_at(app, 32, scope)) system = is_text(scope, "system");
    std::vector<Record> entries;
    // An unreadable list leaves entries empty, so the app is kept with a list of zero endpoints.
    if (ref_at(app, 68, blob)) list_entries(blob, entries);
    std::vector<ByteBuffer> kept;
    bool ok = true;
    for (const Record& entry : entries) {
        OverviewEndpoint endpoint;
        if (!endpoint_read(entry, endpoint)) continue;
        std::string pipe = lookup(context, endpoint.socket_path, system);
        // An empty name from the lookup drops the endpoint from the rewritten list.
        if (pipe.empty()) continue;
        kept.emplace_back();
        ok = ok && endpoint_rebuilt(entry, pipe, kept.back());
    }
    // The new list blob: count, references from the blob's start, then the entries.
    ByteBuffer list;
    // Entry data starts right after the references: with two entries kept, the first lies at 4 +
    // 16 = 20.
    uint64_t at = 4 + 8 * kept.size();
    ok = ok && bytebuf_append_zeros(list, at);
    if (ok) bytebuf_store_u32(list.data, static_cast<uint32_t>(kept.size()));
    for (size_t i = 0; ok && i < kept.size(); i++) {
        // The reference is written before the append because list.length is still the entry's
        // start at that point.
        put_ref(list, 4 + 8 * i, list.length, kept[i].length);
        ok = bytebuf_append(list, kept[i].data, kept[i].length);
    }
    uint64_t offset = out.length;
    ok = ok && bytebuf_append(out, list.data, list.length);
    if (ok) put_ref(out, 68, offset, list.length);
    for (ByteBuffer& buffer : kept)
        bytebuf_free(buffer);
    bytebuf_free(list);
    return ok && out.length <= UINT32_MAX;
}

} // namespace

bool forward_overview_parse(const uint8_t* bytes, uint64_t length, std::vector<OverviewApp>& out) {
    out.clear();
    std::vector<Record> apps;
    if (!apps_of(bytes, length, apps)) return false;
    Record message{};
    // A non-empty message makes the parse fail with out already cleared.
    if (ref_at({bytes, length}, 0, message) && message.size > 0) return false;
    for (const Record& app : apps) {
        if (app.size < app_entry_min) continue;
        OverviewApp entry;
        entry.service_id = text_at(app, 0);
        Record scope{}, status{}, blob{};
        entry.system_scope = ref_at(app, 32, scope) && is_text(scope, "system");
        // "external" is how the daemon shows a running app without a service of its own.
        entry.running = ref_at(app, 40, status) &&
                        (is_text(status, "running") || is_text(status, "available") ||
                         is_text(status, "external"));
        std::vector<Record> entries;
        if (ref_at(app, 68, blob)) list_entries(blob, entries);
        for (const Record& record : entries) {
            OverviewEndpoint endpoint;
            if (endpoint_read(record, endpoint)) entry.endpoints.push_back(std::move(endpoint));
        }
        out.push_back(std::move(entry));
    }
    return true;
}

const char* forward_kind_prefix(int kind) {
    switch (kind) {
    case 0:
        return "wsl";
    case 1:
        return "wslc";
    case 2:
        return "docker";
    }
    return nullptr;
}

bool forward_base_name(int kind, const char* workspace_id, uint32_t uid, const char* socket_path,
                       std::string& out) {
    const char* prefix = forward_kind_prefix(kind);
    if (!prefix || !workspace_id || !socket_path) return false;
    // The extra byte copies the terminating zero, which separates the id from the uid bytes that
    // follow it in the hash input.
    std::string input(workspace_id, std::strlen(workspace_id) + 1);
    uint8_t le[4];
    bytebuf_store_u32(le, uid);
    input.append(reinterpret_cast<const char*>(le), 4);
    input += socket_path;
    uint8_t digest[32];
    if (!sha256_digest(input.data(), input.size(), digest)) return false;
    // The longest prefix gives "docker." plus 32 hex digits, 39 characters and a terminator, so 64
    // bytes are enough.
    char text[64];
    int n = std::snprintf(text, sizeof text, "%s.", prefix);
    // Half of the 32-byte digest goes into the name. Equal kind, workspace, uid and path therefore
    // give the same name each time.
    for (int i = 0; i < 16; i++)
        n += std::snprintf(text + n, sizeof text - n, "%02x", digest[i]);
    out.assign(text, n);
    return true;
}

bool forward_socket_path_ok(const char* socket_path) {
    return socket_path && socket_path[0] == '/' &&
           std::strlen(socket_path) <= forward_socket_path_max;
}

bool forward_endpoint_line(ByteBuffer& out, const char* pipe_name, const char* workspace_name,
                           const char* endpoint_name) {
    // Newlines count as control characters, so no field can break the three-line layout. Nothing
    // is appended until the three fields have passed.
    if (!pipe_name || !workspace_name || !endpoint_name || !control_free(pipe_name, 4096) ||
        !control_free(workspace_name, 256) || !control_free(endpoint_name, 256)) {
        return false;
    }
    return bytebuf_append_str(out, "pipe ") && bytebuf_append_str(out, pipe_name) &&
           bytebuf_append_str(out, "\n") && bytebuf_append_str(out, workspace_name) &&
           bytebuf_append_str(out, "\n") && bytebuf_append_str(out, endpoint_name) &&
           bytebuf_append_str(out, "\n");
}

bool forward_head_intercepted(const uint8_t* head, uint64_t length) {
    static const char get[] = "GET /api/backends";
    size_t n = sizeof get - 1;
    // The length test makes head[n] readable. The byte after the path must be '?' or a space, so
    // "GET /api/backends/x" doesn't match.
    return head && length > n && std::memcmp(head, get, n) == 0 &&
           (head[n] == '?' || head[n] == ' ');
}

bool forward_head_complete(const uint8_t* head, uint64_t length) {
    // A first line is enough. Without a newline the head counts as complete once it reaches one
    // byte below the limit, which ends the wait for more data.
    return length >= forward_head_limit - 1 || (head && std::memchr(head, '\n', length));
}

bool forward_overview_rewrite(const uint8_t* bytes, uint64_t length, ForwardPipeLookup lookup,
                              void* context, ByteBuffer& out) {
    out.length = 0;
    std::vector<Record> apps;
    if (!lookup || !apps_of(bytes, length, apps)) return false;
    std::vector<ByteBuffer> kept;
    bool ok = true;
    for (const Record& app : apps) {
        // app_rebuilt writes the reference at 68 without a check of its own, so short records must
        // be dropped before it.
        if (app.size < app_entry_min) continue;
        kept.emplace_back();
        ok = ok && app_rebuilt(app, lookup, context, kept.back());
    }
    // Sized by the apps kept, not the count received: three kept apps give a head of 12 + 24 = 36
    // bytes.
    uint64_t head = 12 + 8 * kept.size();
    ok = ok && bytebuf_append_zeros(out, head);
    Record message{};
    if (ok && ref_at({bytes, length}, 0, message) && message.size > 0) {
        put_ref(out, 0, out.length, message.size);
        ok = bytebuf_append(out, message.base, message.size);
    } else if (ok) {
        // An empty or unreadable message becomes a zero-length reference to the end of the head,
        // which readers accept as in range.
        put_ref(out, 0, head, 0);
    }
    if (ok) bytebuf_store_u32(out.data + 8, static_cast<uint32_t>(kept.size()));
    for (size_t i = 0; ok && i < kept.size(); i++) {
        put_ref(out, 12 + 8 * i, out.length, kept[i].length);
        ok = bytebuf_append(out, kept[i].data, kept[i].length);
    }
    // The pieces are freed on success and failure alike. After a failure out may hold a partial
    // answer, so callers must go by the result.
    for (ByteBuffer& buffer : kept)
        bytebuf_free(buffer);
    return ok && out.length <= UINT32_MAX;
}
