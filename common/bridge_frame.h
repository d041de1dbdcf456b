// Frames of the socket bridge link: a 16-byte head ("QRB1", u16 version 1, u16 type, u32 stream
// identifier, u32 payload length, all little-endian) followed by the payload. The Linux bridge,
// the daemon's relay and the Windows container host all speak it.
#pragma once

#include "common/byte_buffer.h"

#include <cstddef>
#include <cstdint>

constexpr size_t bridge_frame_head_size = 16;
constexpr uint16_t bridge_frame_version = 1;
// Largest payload of any frame; a longer one ends the link.
constexpr uint32_t bridge_frame_max_payload = 1048576;
// Largest payload of a data frame that the bridge sends.
constexpr uint32_t bridge_frame_max_data = 65536;

enum BridgeFrameType : uint16_t {
    bridge_frame_hello = 1,
    bridge_frame_open = 2,
    bridge_frame_opened = 3,
    bridge_frame_error = 4,
    bridge_frame_data = 5,
    bridge_frame_end = 6,
    bridge_frame_close = 7,
    bridge_frame_ping = 8,
    bridge_frame_pong = 9,
    bridge_frame_availability = 10,
};

struct BridgeFrameHead {
    uint16_t version = bridge_frame_version;
    uint16_t type = 0;
    uint32_t stream = 0;
    uint32_t length = 0;
};

enum class BridgeHeadCheck { ok, bad_magic, bad_version, too_long };

// Writes the 16 head bytes for a frame of version 1.
void bridge_frame_encode_head(uint8_t* out, uint16_t type, uint32_t stream, uint32_t length);
// Reads 16 head bytes; the fields are filled even when the check fails.
BridgeHeadCheck bridge_frame_decode_head(const uint8_t* in, BridgeFrameHead& head);

// Heads of the data frames that carry `n` bytes of a stream, each at most bridge_frame_max_data
// bytes, frame i carrying the bytes from i x bridge_frame_max_data on. Returns the number of
// heads written; 0 when `n` is 0 or more than `max_frames` frames would be needed.
size_t bridge_frame_data_heads(uint32_t stream, size_t n, uint8_t (*heads)[bridge_frame_head_size],
                               size_t max_frames);

// Appends one whole frame; false when the payload is too long or memory ran out (the buffer is
// then unchanged).
bool bridge_frame_append(ByteBuffer& out, uint16_t type, uint32_t stream, const void* payload,
                         uint32_t length);

// One frame found at the front of received bytes; the payload points into those bytes.
struct BridgeFrameView {
    BridgeFrameHead head;
    const uint8_t* payload = nullptr;
    size_t size = 0; // head plus payload
};

enum class BridgeParse { complete, incomplete, invalid };

// Looks for one frame at the start of `bytes`: complete (the view is set), incomplete (more
// bytes are needed) or invalid (bad magic, version or length; the link cannot go on).
BridgeParse bridge_frame_parse(const uint8_t* bytes, size_t n, BridgeFrameView& frame);
