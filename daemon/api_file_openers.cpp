/*
 * Builds one contiguous answer from two separate buffers: a zeroed header, the records, the
 * strings, then the message. Refs are rebased in the copied records, and the header fields are
 * filled in last. A failed query keeps its strings but sends no records.
 */
#include "daemon/api_file_openers.h"

#include "common/api_messages.h"

#include <cstring>

bool api_file_openers_answer_build(ByteBuffer& out, const uint8_t* records, uint64_t records_length,
                                   const uint8_t* strings, uint64_t strings_length, uint32_t count,
                                   bool failed, const char* message) {
    if (failed) count = 0, records_length = 0;
    if (strings_length > UINT32_MAX || records_length >= 4294967278ull ||
        records_length != static_cast<uint64_t>(count) * API_FILE_OPENER_RECORD_SIZE)
        return false;
    bytebuf_free(out);
    uint64_t base = API_FILE_OPENERS_ANSWER_SIZE + records_length;
    if (!bytebuf_append_zeros(out, API_FILE_OPENERS_ANSWER_SIZE) ||
        !bytebuf_append(out, records, records_length))
        return false;
    for (uint64_t record = 0; record < count; ++record) {
        uint8_t* at = out.data + API_FILE_OPENERS_ANSWER_SIZE + record * 44;
        for (int ref = 0; ref < 5; ++ref) {
            // With two records the base is the header plus 88 bytes, so a ref of 5 becomes the
            // header plus 93.
            uint64_t moved = bytebuf_load_u32(at + 8 * ref) + base;
            if (moved > UINT32_MAX) return false;
            bytebuf_store_u32(at + 8 * ref, static_cast<uint32_t>(moved));
        }
    }
    uint64_t message_length = failed && message ? std::strlen(message) : 0; // "" on success
    // The strings must go first, directly behind the records, because the base counts from there.
    return bytebuf_append(out, strings, strings_length) &&
           bytebuf_put_u16(out, 0, API_ANSWER_FILE_OPENERS) &&
           bytebuf_put_u32(out, 2, failed ? 1 : 0) &&
           bytebuf_put_blob(out, 6, message, message_length) && bytebuf_put_u32(out, 14, count) &&
           out.length <= UINT32_MAX;
}
