// Decodes any bytes as the message its type names; whatever decodes must encode, and the
// encoded form must decode and encode to the same bytes again.
#include "common/api_messages.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Both aliases share the message type T, so pairing a decoder with the encoder of another message
// does not compile.
template <class T> using Decoder = bool (*)(const uint8_t*, uint64_t, T&, std::string&);
template <class T> using Encoder = bool (*)(ByteBuffer&, const T&);

// Goes from input to value to bytes, twice, and compares the two encodings. The input itself is
// not compared, since a decoder may accept bytes that the encoder would write differently.
template <class T>
void round_trip(const uint8_t* data, size_t size, Decoder<T> decode, Encoder<T> encode) {
    T first;
    std::string error;
    // Most random input is rejected here, which is a normal outcome and not a finding; only the
    // absence of a crash is tested for it.
    if (!decode(data, size, first, error)) return;
    ByteBuffer once;
    if (!encode(once, first)) return; // e.g. a failed list that still listed records
    T second;
    // From here on a refusal aborts: these bytes come from the encoder, so the decoder has to
    // accept them, and the value it returns must encode again.
    if (!decode(once.data, once.length, second, error)) std::abort();
    ByteBuffer twice;
    if (!encode(twice, second)) std::abort();
    // The lengths are compared first, so memcmp does not read past the end of a shorter buffer.
    if (once.length != twice.length || std::memcmp(once.data, twice.data, once.length) != 0)
        std::abort();
}

} // namespace

// Called by libFuzzer once per input. The type found in the message selects the pair of functions,
// and the decoder then receives the whole input again, type included. A message type without a
// case here is never decoded by this target, so a new message needs its own case.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    switch (api_message_type(data, size)) {
    case 10:
        round_trip(data, size, api_backend_upsert_decode, api_backend_upsert_encode);
        break;
    case 13:
        round_trip(data, size, api_endpoint_upsert_decode, api_endpoint_upsert_encode);
        break;
    case 14:
        round_trip(data, size, api_endpoint_remove_decode, api_endpoint_remove_encode);
        break;
    case 19:
        round_trip(data, size, api_content_type_add_decode, api_content_type_add_encode);
        break;
    case 22:
        round_trip(data, size, api_opener_upsert_decode, api_opener_upsert_encode);
        break;
    case 25:
        round_trip(data, size, api_opener_query_decode, api_opener_query_encode);
        break;
    case 26:
        round_trip(data, size, api_ui_request_decode, api_ui_request_encode);
        break;
    case 27:
        round_trip(data, size, api_bundled_app_request_decode, api_bundled_app_request_encode);
        break;
    case 31:
        round_trip(data, size, api_container_registration_decode,
                   api_container_registration_encode);
        break;
    case 35:
        round_trip(data, size, api_container_request_decode, api_container_request_encode);
        break;
    case 100:
        round_trip(data, size, api_command_answer_decode, api_command_answer_encode);
        break;
    case 101:
        round_trip(data, size, api_backend_list_answer_decode, api_backend_list_answer_encode);
        break;
    case 102:
        round_trip(data, size, api_endpoint_list_answer_decode, api_endpoint_list_answer_encode);
        break;
    case 103:
        round_trip(data, size, api_log_list_answer_decode, api_log_list_answer_encode);
        break;
    case 104:
        round_trip(data, size, api_content_type_list_answer_decode,
                   api_content_type_list_answer_encode);
        break;
    case 105:
        round_trip(data, size, api_opener_list_answer_decode, api_opener_list_answer_encode);
        break;
    case 106:
        round_trip(data, size, api_file_openers_answer_decode, api_file_openers_answer_encode);
        break;
    case 107:
        round_trip(data, size, api_ui_answer_decode, api_ui_answer_encode);
        break;
    case 108:
        round_trip(data, size, api_container_list_answer_decode, api_container_list_answer_encode);
        break;
    case 109:
        round_trip(data, size, api_container_answer_decode, api_container_answer_encode);
        break;
    // Input with any other type is ignored; returning 0 is the regular result for libFuzzer.
    default:
        break;
    }
    return 0;
}
