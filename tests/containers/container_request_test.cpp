/*
 * Checks how a container request message is parsed and how a reply is laid out. Messages are built
 * in memory by the request helper, some with bytes then altered, and go through parsed, which
 * folds success and failure into one string so that a single table can hold both outcomes. The
 * arguments inside a message are themselves an encoded value document, so that document has to be
 * built before the message around it. The reply test reads header fields at fixed offsets and
 * reuses one buffer for three replies.
 */
#include "containers/container_request.h"

#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Encodes an object with a single string member. The object takes over the value set into it, so
// freeing the root is the only cleanup here.
std::string arguments_with(const char* key, const char* text) {
    ValueNode* root = value_new_object();
    value_object_set(root, key, value_new_data(ValueKind::String, text, std::strlen(text)));
    ByteBuffer bytes;
    EXPECT_TRUE(qrwv_encode(root, bytes));
    value_free(root);
    // The length is given explicitly because encoded bytes may contain zeros, which would end a
    // plain C string early.
    return std::string(reinterpret_cast<const char*>(bytes.data), bytes.length);
}

// Encodes a well-formed document whose root is an array, so the parser has to refuse it for its
// kind and not for its encoding.
std::string qrwv_of_array() {
    ValueNode* root = value_new_array();
    ByteBuffer bytes;
    EXPECT_TRUE(qrwv_encode(root, bytes));
    value_free(root);
    return std::string(reinterpret_cast<const char*>(bytes.data), bytes.length);
}

// Every message carries the options value 7, which parsed checks again after a successful parse.
std::string request(uint16_t operation, const std::string& id, const std::string& arguments) {
    ByteBuffer b;
    EXPECT_TRUE(api_container_request_encode(b, {operation, 7, id, arguments}));
    return std::string(reinterpret_cast<const char*>(b.data), b.length);
}

// The parse's message, or "=" and the identifier when it succeeds.
std::string parsed(const std::string& message) {
    // The output is cleared on both paths, after the text has been copied out of it, because a
    // successful parse leaves an arguments tree in it.
    ContainerRequest out;
    ByteBuffer error;
    bool ok = container_request_parse(reinterpret_cast<const uint8_t*>(message.data()),
                                      message.size(), out, &error);
    std::string text = ok ? "=" + std::string(out.identifier)
                          : std::string(reinterpret_cast<const char*>(error.data), error.length);
    if (ok) {
        // The flag and the text must agree: a request without an identifier leaves an empty
        // string, and parsed then returns just "=".
        EXPECT_EQ(out.has_identifier, out.identifier[0] != '\0');
        EXPECT_EQ(out.options, 7u);
        EXPECT_TRUE(out.arguments && out.arguments->kind == ValueKind::Object);
    }
    container_request_clear(out);
    return text;
}

// The leading "=" is the success mark that parsed puts before an identifier, so this compares
// directly with its result.
const char* const kLower = "=0123abcd-4567-89ef-0123-456789abcdef";

} // namespace

// The rows follow the order of the checks: message shape, operation, identifier length and
// content, arguments document, then identifier format. An identifier of 65 characters makes the
// whole request invalid, while the short "x" only makes the identifier invalid. The second long
// row begins with a complete UUID (35 characters plus 30 times 'f'), so cutting it to length would
// wrongly accept it.
TEST(ContainerRequestParse, ChecksInTheirOrder) {
    std::string good = request(9, "", "");
    std::string id_ref_outside = good;
    id_ref_outside[8] = 25; // offset 25 of a 24-byte message
    // The explicit length 4 keeps the zero byte and the 'd' after it; without it the string would
    // end at "ab".
    std::string nul_id = request(9, std::string("ab\0d", 4), "");
    struct Case {
        std::string message;
        std::string expected;
    } cases[] = {
        {good.substr(0, 23), "The container request is invalid."},
        {std::string("\x24\x00", 2) + good.substr(2), "The container request is invalid."},
        {request(31, "", ""), "This container operation is not supported on this server."},
        {id_ref_outside, "The container request is invalid."},
        {request(9, std::string(65, 'a'), ""), "The container request is invalid."},
        {request(9, "0123abcd-4567-89ef-0123-456789abcde" + std::string(30, 'f'), ""),
         "The container request is invalid."},
        {nul_id, "The container request is invalid."},
        {request(9, "", "not a document"), "The container request arguments are invalid."},
        {request(9, "", qrwv_of_array()), "The container request arguments are invalid."},
        {request(9, "x", ""), "The container identifier is invalid."},
        {request(9, "", arguments_with("workspaceID", "nope")),
         "The container identifier is invalid."},
        {good, "="},
        {request(0, "", arguments_with("other", "x")), "="},
        {request(0, "", arguments_with("workspaceID", "")), "="},
        {request(9, "{0123ABCD-4567-89EF-0123-456789ABCDEF}", ""), kLower},
        {request(9, "0123ABCD456789EF0123456789ABCDEF", ""), kLower},
        {request(9, "", arguments_with("workspaceID", "0123ABCD-4567-89EF-0123-456789ABCDEF")),
         kLower},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parsed(c.message), c.expected) << c.expected;
}

TEST(ContainerReplyBuild, EmptyItemsPointAtTheEndAndAMessageDropsTheDocuments) {
    ValueNode* empty = value_new_object();
    ValueNode* result = value_new_object();
    value_object_set_int(result, "built", 1);
    ValueNode* snapshot = value_new_object();
    value_object_set(snapshot, "workspaces", value_new_array());
    ByteBuffer reply;

    // The builder only reads the trees. They are passed again in later calls and freed at the end
    // of the test.
    ASSERT_TRUE(container_reply_build(nullptr, empty, snapshot, reply));
    ApiContainerAnswer answer;
    std::string error;
    ASSERT_TRUE(api_container_answer_decode(reply.data, reply.length, answer, error)) << error;
    EXPECT_EQ(bytebuf_load_u32(reply.data + 2), 0u);
    // The header takes 30 bytes, so an empty result has offset 30 and length 0, and the snapshot's
    // bytes can begin at the same place.
    EXPECT_EQ(bytebuf_load_u32(reply.data + 14), 30u); // the result: empty, at the end
    EXPECT_EQ(bytebuf_load_u32(reply.data + 18), 0u);
    ByteBuffer encoded;
    ASSERT_TRUE(qrwv_encode(snapshot, encoded));
    EXPECT_EQ(answer.snapshot,
              std::string(reinterpret_cast<const char*>(encoded.data), encoded.length));

    ASSERT_TRUE(container_reply_build(nullptr, result, nullptr, reply));
    EXPECT_GT(bytebuf_load_u32(reply.data + 18), 0u);
    EXPECT_EQ(bytebuf_load_u32(reply.data + 26), 0u);

    ASSERT_TRUE(container_reply_build("Failed.", result, snapshot, reply));
    // 30 header bytes plus the 7 of "Failed." make 37. Both documents were passed in, yet their
    // offsets point at 37 and the snapshot length is 0. The exact length also shows that the
    // reused buffer is replaced and not appended to.
    EXPECT_EQ(reply.length, 37u);
    EXPECT_EQ(bytebuf_load_u32(reply.data + 2), 1u);
    EXPECT_EQ(bytebuf_load_u32(reply.data + 6), 30u);
    EXPECT_EQ(bytebuf_load_u32(reply.data + 14), 37u);
    EXPECT_EQ(bytebuf_load_u32(reply.data + 22), 37u);
    EXPECT_EQ(bytebuf_load_u32(reply.data + 26), 0u);
    value_free(empty);
    value_free(result);
    value_free(snapshot);
}
