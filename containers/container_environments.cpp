/*
 * Serialises registered runtimes into one flat document in two passes: first the fixed-size part
 * with all string references, then the strings themselves. Both passes walk the message and the
 * nine texts of each entry in the same order, and the offsets are right only while those orders
 * match. A separate helper settles the name under which the runtime is asked about an entry.
 */
#include "containers/container_environments.h"

#include "containers/container_record.h"

#include <cstring>

namespace {

// Moves both cursors: `at` to the next 8-byte reference, `strings` past the text that will be
// stored later. False as soon as the strings would end beyond the limit.
bool append_ref(ByteBuffer& out, uint64_t& at, uint64_t& strings, const std::string& text) {
    bytebuf_put_ref(out, at, strings, text.size());
    at += 8;
    strings += text.size();
    return strings <= environment_document_limit;
}

} // namespace

// `out` holds a usable document only after true; a failure can leave it partly written.
bool container_environment_document(const std::string& message,
                                    const std::vector<RegisteredRuntime>& entries,
                                    ByteBuffer& out) {
    bytebuf_free(out);
    uint64_t count = entries.size();
    // With one entry the strings start at 48 + 72 = 120. If there is no message and the id is
    // "ab", the id's reference at 48 is (120, 2) and the name's at 56 starts at 122.
    uint64_t strings_at = environment_header_size + environment_entry_size * count;
    if (strings_at > environment_document_limit) return false;
    if (!bytebuf_append_zeros(out, strings_at)) return false;
    std::memcpy(out.data, "QHED", 4);
    bytebuf_put_u32(out, 4, 1);
    bytebuf_put_u32(out, 12, static_cast<uint32_t>(count));
    bytebuf_put_u32(out, 16, environment_entry_size);
    bytebuf_put_u32(out, 20, environment_header_size);
    bytebuf_put_u32(out, 24, static_cast<uint32_t>(strings_at));
    bytebuf_put_u32(out, 28, message.empty() ? 0 : 1);
    uint64_t at = 32, end = strings_at;
    if (!append_ref(out, at, end, message)) return false;
    at = environment_header_size;
    for (const RegisteredRuntime& e : entries)
        for (const std::string* text : {&e.id, &e.name, &e.provider, &e.identity, &e.state,
                                        &e.image, &e.endpoint, &e.error, &e.runtime_name})
            if (!append_ref(out, at, end, *text)) return false;
    if (!bytebuf_append(out, message.data(), message.size())) return false;
    for (const RegisteredRuntime& e : entries)
        for (const std::string* text : {&e.id, &e.name, &e.provider, &e.identity, &e.state,
                                        &e.image, &e.endpoint, &e.error, &e.runtime_name})
            if (!bytebuf_append(out, text->data(), text->size())) return false;
    // The total size is written last because the length is known only once every string is in.
    return bytebuf_put_u32(out, 8, static_cast<uint32_t>(out.length));
}

std::string container_environment_inspect_name(const ContainerHost& host,
                                               const RegisteredRuntime& entry) {
    if (!entry.runtime_name.empty()) return entry.runtime_name;
    // A row registered without a runtime name runs under the host's default name for its id.
    ContainerRecord record{};
    // An id that cannot be normalized gives an empty name.
    if (!container_id_normalize(entry.id.data(), entry.id.size(), record.id)) return {};
    char buffer[container_runtime_name_size];
    return ctrhost_runtime_name_of(host, record, buffer);
}
