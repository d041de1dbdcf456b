/*
 * Builds and reads frames of the bridge link. Sending goes through the head encoder, either for
 * one whole frame in a buffer or for a run of data heads whose payload bytes stay with the caller.
 * Receiving parses the front of the bytes gathered so far, and the caller advances by the view's
 * size after a complete result.
 */
#include "common/bridge_frame.h"

#include <cstring>

static const uint8_t bridge_magic[4] = {'Q', 'R', 'B', '1'};

void bridge_frame_encode_head(uint8_t* out, uint16_t type, uint32_t stream, uint32_t length) {
    std::memcpy(out, bridge_magic, sizeof bridge_magic);
    bytebuf_store_u16(out + 4, bridge_frame_version);
    bytebuf_store_u16(out + 6, type);
    bytebuf_store_u32(out + 8, stream);
    bytebuf_store_u32(out + 12, length);
}

BridgeHeadCheck bridge_frame_decode_head(const uint8_t* in, BridgeFrameHead& head) {
    head.version = bytebuf_load_u16(in + 4);
    head.type = bytebuf_load_u16(in + 6);
    head.stream = bytebuf_load_u32(in + 8);
    head.length = bytebuf_load_u32(in + 12);
    if (std::memcmp(in, bridge_magic, sizeof bridge_magic) != 0) return BridgeHeadCheck::bad_magic;
    if (head.version != bridge_frame_version) return BridgeHeadCheck::bad_version;
    if (head.length > bridge_frame_max_payload) return BridgeHeadCheck::too_long;
    return BridgeHeadCheck::ok;
}

size_t bridge_frame_data_heads(uint32_t stream, size_t n, uint8_t (*heads)[bridge_frame_head_size],
                               size_t max_frames) {
    // Rounds up without adding to n, so it cannot overflow: 65537 bytes give 1 + 1 = 2 frames, of
    // 65536 and 1 bytes.
    size_t count = n / bridge_frame_max_data + (n % bridge_frame_max_data != 0);
    if (count == 0 || count > max_frames) return 0;
    for (size_t i = 0; i < count; i++) {
        size_t left = n - i * bridge_frame_max_data;
        uint32_t length =
            left < bridge_frame_max_data ? static_cast<uint32_t>(left) : bridge_frame_max_data;
        bridge_frame_encode_head(heads[i], bridge_frame_data, stream, length);
    }
    return count;
}

bool bridge_frame_append(ByteBuffer& out, uint16_t type, uint32_t stream, const void* payload,
                         uint32_t length) {
    if (length > bridge_frame_max_payload) return false;
    // Reserves head and payload together, before either append, so a failure cannot leave a head
    // without its payload.
    if (!bytebuf_reserve(out, bridge_frame_head_size + uint64_t{length})) return false;
    uint8_t head[bridge_frame_head_size];
    bridge_frame_encode_head(head, type, stream, length);
    bytebuf_append(out, head, sizeof head);
    if (length > 0) bytebuf_append(out, payload, length);
    return true;
}

BridgeParse bridge_frame_parse(const uint8_t* bytes, size_t n, BridgeFrameView& frame) {
    if (n < bridge_frame_head_size) return BridgeParse::incomplete;
    // Checked before waiting for the payload, so a bad head ends parsing at 16 bytes. On an
    // incomplete payload only frame.head has been filled.
    if (bridge_frame_decode_head(bytes, frame.head) != BridgeHeadCheck::ok)
        return BridgeParse::invalid;
    size_t size = bridge_frame_head_size + size_t{frame.head.length};
    if (n < size) return BridgeParse::incomplete;
    frame.payload = bytes + bridge_frame_head_size;
    frame.size = size;
    return BridgeParse::complete;
}
