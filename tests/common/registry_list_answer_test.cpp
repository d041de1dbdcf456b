// The list-answer builder lays out the same bytes as the record encoders: fixed part, message,
// records, then the strings and string tables in the order they were put.
#include "common/api_messages.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies exactly length bytes, so a comparison of two results also catches a difference in length.
Bytes bytes_of(const ByteBuffer& b) {
    return Bytes(b.data, b.data + b.length);
}

// Copies the head out before freeing, so the returned bytes outlive the answer and the caller can
// begin the same ListAnswer again.
Bytes built(ListAnswer& answer, bool ok, uint16_t kind, const char* message) {
    EXPECT_TRUE(api_list_build(answer, ok, kind, message));
    Bytes out = bytes_of(answer.head);
    api_list_free(answer);
    return out;
}

} // namespace

TEST(RegistryListAnswer, BuilderBytesEqualTheEncoders) {
    ApiBackendListAnswer backends;
    backends.records = {{1, "org.a", "A", "a.service", ""}, {0, "org.b", "", "", "/p"}};
    ByteBuffer expected;
    ASSERT_TRUE(api_backend_list_answer_encode(expected, backends));
    ListAnswer answer;
    ASSERT_TRUE(api_list_begin(answer, API_ANSWER_BACKENDS, 0, ""));
    for (const ApiBackendRecord& r : backends.records) {
        // api_list_add_row sets this to the new row's offset in answer.rows, and the fields are
        // placed relative to it: the u32 at 0, then 8-byte references at 4, 12, 20 and 28, so the
        // last one ends at 36.
        uint64_t at = 0;
        ASSERT_TRUE(api_list_add_row(answer, at));
        ASSERT_TRUE(bytebuf_put_u32(answer.rows, at, r.owns_unit));
        ASSERT_TRUE(api_list_put_string(answer, answer.rows, at + 4, r.backend_id));
        ASSERT_TRUE(api_list_put_string(answer, answer.rows, at + 12, r.display_name));
        ASSERT_TRUE(api_list_put_string(answer, answer.rows, at + 20, r.unit_name));
        ASSERT_TRUE(api_list_put_string(answer, answer.rows, at + 28, r.unit_path));
    }
    EXPECT_EQ(built(answer, true, API_ANSWER_BACKENDS, nullptr), bytes_of(expected));

    // String lists: a table of refs in the heap, its items behind it; none is {0, 0}.
    ApiContentTypeListAnswer types;
    types.records = {{"", "public.png", "PNG", {"public.image"}, {"png", ""}, {}},
                     {"org.a", "org.a.x", "X", {}, {}, {"text/x"}}};
    // The buffer still holds the backend answer, so the comparison below also needs the encoder to
    // start it afresh rather than append.
    ASSERT_TRUE(api_content_type_list_answer_encode(expected, types));
    ASSERT_TRUE(api_list_begin(answer, API_ANSWER_CONTENT_TYPES, 0, ""));
    for (const ApiContentTypeRecord& r : types.records) {
        uint64_t at = 0;
        ASSERT_TRUE(api_list_add_row(answer, at));
        ASSERT_TRUE(api_list_put_string(answer, answer.rows, at, r.backend_id));
        ASSERT_TRUE(api_list_put_string(answer, answer.rows, at + 8, r.identifier));
        ASSERT_TRUE(api_list_put_string(answer, answer.rows, at + 16, r.display_name));
        // The lists go in after the three strings because heap order is put order. The first
        // record covers an empty string inside a list and an empty list.
        ASSERT_TRUE(api_list_put_string_list(answer, at + 24, r.conforms_to));
        ASSERT_TRUE(api_list_put_string_list(answer, at + 32, r.extensions));
        ASSERT_TRUE(api_list_put_string_list(answer, at + 40, r.mime_types));
    }
    EXPECT_EQ(built(answer, true, API_ANSWER_CONTENT_TYPES, nullptr), bytes_of(expected));
}

TEST(RegistryListAnswer, AFailedBuildSendsAnEmptyAnswerWithTheMessage) {
    ByteBuffer expected;
    ListAnswer answer;
    ASSERT_TRUE(api_list_answer_empty_encode(expected, API_ANSWER_OPENERS, 1, "out of memory"));
    ASSERT_TRUE(api_list_begin(answer, API_ANSWER_OPENERS, 0, ""));
    uint64_t at = 0;
    ASSERT_TRUE(api_list_add_row(answer, at));
    // With ok false the row added above must not be sent, and a null message turns into "out of
    // memory".
    EXPECT_EQ(built(answer, false, API_ANSWER_OPENERS, nullptr), bytes_of(expected));
    ASSERT_TRUE(
        api_list_answer_empty_encode(expected, API_ANSWER_LOGS, 1, "Invalid list request."));
    // The previous call freed the answer and nothing began it again, so a failure can be reported
    // from an answer that holds no rows.
    EXPECT_EQ(built(answer, false, API_ANSWER_LOGS, "Invalid list request."), bytes_of(expected));

    // A kind below 101 has no record size; a row count that does not match the rows fails.
    EXPECT_FALSE(api_list_begin(answer, 100, 0, ""));
    ASSERT_TRUE(api_list_begin(answer, API_ANSWER_LOGS, 0, ""));
    answer.count = 1;
    EXPECT_FALSE(api_list_finish(answer));
    api_list_free(answer);
}
