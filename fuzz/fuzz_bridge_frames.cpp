// Bridge frames from an untrusted peer: parsing never reads outside the bytes, and every
// complete frame written again gives back exactly the bytes it was parsed from.
#include "common/bridge_frame.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    BridgeFrameView frame;
    while (bridge_frame_parse(data + at, size - at, frame) == BridgeParse::complete) {
        if (frame.size != bridge_frame_head_size + frame.head.length || frame.size > size - at)
            std::abort();
        ByteBuffer again;
        if (!bridge_frame_append(again, frame.head.type, frame.head.stream, frame.payload,
                                 frame.head.length))
            std::abort();
        if (again.length != frame.size || std::memcmp(again.data, data + at, frame.size) != 0)
            std::abort();
        BridgeFrameView reparsed;
        if (bridge_frame_parse(again.data, again.length, reparsed) != BridgeParse::complete ||
            reparsed.head.type != frame.head.type || reparsed.head.stream != frame.head.stream)
            std::abort();
        at += frame.size;
    }
    return 0;
}
