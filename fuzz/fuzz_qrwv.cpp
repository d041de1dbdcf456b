// Decodes any bytes; whatever decodes must encode, decode again and encode to the same bytes.
#include "common/qrwv.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ValuePtr tree(qrwv_decode(data, size));
    if (!tree) return 0;
    ByteBuffer first;
    if (!qrwv_encode(tree.get(), first)) std::abort(); // every decoded tree is encodable
    ValuePtr again(qrwv_decode(first.data, first.length));
    if (!again) std::abort(); // the encoder's documents are always accepted
    ByteBuffer second;
    if (!qrwv_encode(again.get(), second)) std::abort();
    if (first.length != second.length || std::memcmp(first.data, second.data, first.length) != 0)
        std::abort();
    ValuePtr copy(value_clone(tree.get()));
    ByteBuffer third;
    if (!copy || !qrwv_encode(copy.get(), third) || third.length != first.length ||
        std::memcmp(third.data, first.data, first.length) != 0)
        std::abort();
    return 0;
}
