// Parses any text as JSON; a parsed tree must survive an encode, decode, encode round trip.
// The checking grammar and the four-string reader run over the same text.
#include "common/json_reader.h"
#include "common/qrwv.h"

#include <cstdlib>
#include <cstring>

namespace {

void round_trip(const ValueNode* tree) {
    ByteBuffer first;
    if (!qrwv_encode(tree, first)) std::abort();
    ValuePtr decoded(qrwv_decode(first.data, first.length));
    if (!decoded) std::abort();
    ByteBuffer second;
    if (!qrwv_encode(decoded.get(), second) || second.length != first.length ||
        std::memcmp(first.data, second.data, first.length) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const char* end = text + size;

    const char* cursor = text;
    bool is_null = false;
    ValuePtr tree(json_parse_value(cursor, end, 0, &is_null));
    if (tree) round_trip(tree.get());
    if ((tree || is_null) && (cursor <= text || cursor > end)) std::abort();
    if (!tree && !is_null && cursor != text) std::abort();

    const char* skip = text;
    if (json_skip_value(skip, end, 0) && (skip <= text || skip > end)) std::abort();

    char* slots[4];
    if (json_read_string_array4(text, size, slots))
        for (char* slot : slots)
            std::free(slot);
    return 0;
}
