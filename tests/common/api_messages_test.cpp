/*
 * Fixes the byte layout of the API requests and answers and checks that encoding and then decoding
 * gives the same values back. A message starts with a 16-bit type and a fixed part, in which a
 * string is a ref: a 32-bit offset from the start of the message and a 32-bit length. The text
 * itself lies behind the fixed part, or behind the records in a list answer. Some tests read
 * encoded bytes at literal offsets, while others lay a message by hand to give the decoders short,
 * optional or false fields. Buffers and decoded objects are often reused on purpose, so leftovers
 * of an earlier message would show.
 */
#include "common/api_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes a copy, so the bytes stay valid when the test encodes the next message into the same
// buffer.
std::vector<uint8_t> bytes_of(const ByteBuffer& buffer) {
    return std::vector<uint8_t>(buffer.data, buffer.data + buffer.length);
}

// Does no range check: four bytes must exist from the given position on.
uint32_t u32_at(const std::vector<uint8_t>& m, size_t at) {
    return bytebuf_load_u32(&m[at]);
}

// The text a ref at `at` points to, checked to lie inside the message.
std::string ref_text(const std::vector<uint8_t>& m, size_t at) {
    // The sum below is made in 64 bits, because an offset of 0xffffffff with length 2 would wrap
    // to 1 in 32 bits and pass.
    uint32_t offset = u32_at(m, at), length = u32_at(m, at + 4);
    EXPECT_LE(uint64_t(offset) + length, m.size());
    return std::string(reinterpret_cast<const char*>(m.data()) + offset, length);
}

// A hand-laid message: fixed part of `fixed` bytes, strings appended by `ref`.
struct Builder {
    std::vector<uint8_t> m;
    // The fixed part starts as zeros, so a ref that a test does not set is {0, 0} and decodes as
    // an empty string.
    Builder(uint16_t type, size_t fixed) : m(fixed, 0) { bytebuf_store_u16(m.data(), type); }
    void u16(size_t at, uint16_t v) { bytebuf_store_u16(&m[at], v); }
    void u32(size_t at, uint32_t v) { bytebuf_store_u32(&m[at], v); }
    // The position must leave eight bytes inside the fixed part. Texts land in the order of the
    // calls, which need not be the order of the fields.
    void ref(size_t at, const std::string& text) {
        // The offset has to be taken before the insert, while the size still marks where the text
        // will begin.
        u32(at, static_cast<uint32_t>(m.size()));
        u32(at + 4, static_cast<uint32_t>(text.size()));
        m.insert(m.end(), text.begin(), text.end());
    }
};

} // namespace

TEST(ApiMessages, BackendUpsertHasTheFieldsAtTheirOffsets) {
    ApiBackendUpsertRequest request{API_BACKEND_OWNS_UNIT | API_BACKEND_SERVICE_FILE, "org.b",
                                    "Name", "/srv/b.quernservice"};
    ByteBuffer buffer;
    ASSERT_TRUE(api_backend_upsert_encode(buffer, request));
    std::vector<uint8_t> m = bytes_of(buffer);
    // The fixed part is 2 bytes of type, 2 of flags and three refs of 8, which makes 28. The texts
    // follow without terminators or padding.
    ASSERT_EQ(m.size(), 28u + 5 + 4 + 19);
    EXPECT_EQ(bytebuf_load_u16(&m[0]), 10);
    // Pins the number the two flags make together, so a changed flag value fails here even though
    // the round trip would still work.
    EXPECT_EQ(bytebuf_load_u16(&m[2]), 5);
    EXPECT_EQ(ref_text(m, 4), "org.b");
    EXPECT_EQ(u32_at(m, 4), 28u); // strings go right behind the fixed part, in field order
    EXPECT_EQ(ref_text(m, 12), "Name");
    EXPECT_EQ(ref_text(m, 20), "/srv/b.quernservice");

    ApiBackendUpsertRequest back;
    std::string error;
    ASSERT_TRUE(api_backend_upsert_decode(m.data(), m.size(), back, error)) << error;
    EXPECT_EQ(back.flags, request.flags);
    EXPECT_EQ(back.backend_id, "org.b");
    EXPECT_EQ(back.unit, request.unit);
    // One byte less than the fixed part is refused.
    EXPECT_FALSE(api_backend_upsert_decode(m.data(), 27, back, error));
}

TEST(ApiMessages, EveryRequestRoundTripsAndKnowsItsAnswer) {
    // One row per request: its type number, an encoder without captures so that it fits a plain
    // function pointer, and the expected length. A ref takes 8 bytes, so one, two or three refs
    // behind the type give 10, 18 or 26.
    struct Case {
        uint16_t type;
        bool (*encode)(ByteBuffer&);
        // One less than the encoded length, since each row adds one byte for the "x". Requests 34
        // and 36 carry no string and are 2 bytes long, so they are listed as 1 to fit the same
        // sum.
        uint32_t length_without_strings;
    };
    // Each encoder writes its whole fixed part; strings ("x") are placed behind it.
    const Case cases[] = {
        {11, [](ByteBuffer& b) { return api_backend_remove_encode(b, {"x"}); }, 10},
        {12, [](ByteBuffer& b) { return api_backend_list_encode(b, {"x"}); }, 10},
        {15, [](ByteBuffer& b) { return api_endpoint_list_encode(b, {"x"}); }, 10},
        {18, [](ByteBuffer& b) { return api_log_list_encode(b, {"x"}); }, 10},
        {33, [](ByteBuffer& b) { return api_container_list_encode(b, {"x"}); }, 10},
        {16,
         [](ByteBuffer& b) {
             return api_log_add_encode(b, {"x", ""});
         },
         18},
        {17,
         [](ByteBuffer& b) {
             return api_log_remove_encode(b, {"x", ""});
         },
         18},
        {20,
         [](ByteBuffer& b) {
             return api_content_type_remove_encode(b, {"x", ""});
         },
         18},
        {21,
         [](ByteBuffer& b) {
             return api_content_type_list_encode(b, {"x", ""});
         },
         18},
        {23,
         [](ByteBuffer& b) {
             return api_opener_remove_encode(b, {"x", "", ""});
         },
         26},
        {24,
         [](ByteBuffer& b) {
             return api_opener_list_encode(b, {"x", "", ""});
         },
         26},
        {28,
         [](ByteBuffer& b) {
             // The request object has a second value, but this message has room for a single ref:
             // 2 + 8 = 10. The set request, type 29, carries both and takes 18.
             return api_resource_get_encode(b, {"x", ""});
         },
         10},
        {29,
         [](ByteBuffer& b) {
             return api_resource_set_encode(b, {"x", ""});
         },
         18},
        {30,
         [](ByteBuffer& b) {
             return api_resource_remove_encode(b, {"x", ""});
         },
         10},
        {32, [](ByteBuffer& b) { return api_container_unregistration_encode(b, {"x"}); }, 10},
        {34, [](ByteBuffer& b) { return api_environment_directory_encode(b); }, 1},
        {36, [](ByteBuffer& b) { return api_snapshot_request_encode(b); }, 1},
    };
    for (const Case& c : cases) {
        ByteBuffer buffer;
        ASSERT_TRUE(c.encode(buffer)) << c.type;
        EXPECT_EQ(api_message_type(buffer.data, buffer.length), c.type);
        EXPECT_EQ(buffer.length, c.length_without_strings + 1) << c.type;
        // The minimum must not exceed what the encoder produces, or a valid request with short
        // strings would be refused by its length.
        EXPECT_LE(api_request_min_length(c.type), buffer.length) << c.type;
        // These two consist of the type alone, so there is no ref at offset 2 to read.
        if (c.type != 34 && c.type != 36) {
            std::vector<uint8_t> m = bytes_of(buffer);
            EXPECT_EQ(ref_text(m, 2), "x") << c.type;
        }
    }
    // The list requests have answer types of their own, in which records can be carried.
    EXPECT_EQ(api_request_answer_type(12), 101);
    EXPECT_EQ(api_request_answer_type(15), 102);
    EXPECT_EQ(api_request_answer_type(18), 103);
    EXPECT_EQ(api_request_answer_type(21), 104);
    EXPECT_EQ(api_request_answer_type(24), 105);
    EXPECT_EQ(api_request_answer_type(25), 106);
    EXPECT_EQ(api_request_answer_type(26), 107);
    EXPECT_EQ(api_request_answer_type(33), 108);
    // Two different requests share one answer type, so the answer alone does not tell which of
    // them was sent.
    EXPECT_EQ(api_request_answer_type(35), 109);
    EXPECT_EQ(api_request_answer_type(36), 109);
    // Request 10 brings back no records and gets type 100, the plain command answer.
    EXPECT_EQ(api_request_answer_type(10), 100);
    // 9 and 37 lie just outside the request numbers used here; 0 means that there is no answer
    // type.
    EXPECT_EQ(api_request_answer_type(9), 0);
    EXPECT_EQ(api_request_answer_type(37), 0);
    // This is the length of the short form, without the optional external socket path, so the
    // older layout still passes the length check.
    EXPECT_EQ(api_request_min_length(13), 74u);
    EXPECT_EQ(api_request_min_length(31), 68u);
}

TEST(ApiMessages, TypedRequestsRoundTrip) {
    std::string error;
    // Shared by all the messages below: each encoder has to replace what the one before it left.
    ByteBuffer buffer;

    // The values are given by position. Distinct strings make a swap of two fields visible in the
    // checks below.
    ApiEndpointUpsertRequest endpoint{1,      2,    0,           8080, "b",      "f",
                                      "Name", "/p", "localhost", "/s", "/i.png", "/ext"};
    ASSERT_TRUE(api_endpoint_upsert_encode(buffer, endpoint));
    ApiEndpointUpsertRequest endpoint_back;
    ASSERT_TRUE(api_endpoint_upsert_decode(buffer.data, buffer.length, endpoint_back, error));
    EXPECT_EQ(endpoint_back.port, 8080);
    EXPECT_EQ(endpoint_back.scheme, 2);
    EXPECT_EQ(endpoint_back.host, "localhost");
    EXPECT_EQ(endpoint_back.icon_path, "/i.png");
    EXPECT_EQ(endpoint_back.external_socket_path, "/ext");

    // 70000 does not fit 16 bits and would come back as 4464, so this request needs a wider port
    // field than a real port number does.
    ApiEndpointRemoveRequest remove{70000, "b", "f", "/s"};
    ASSERT_TRUE(api_endpoint_remove_encode(buffer, remove));
    ApiEndpointRemoveRequest remove_back;
    ASSERT_TRUE(api_endpoint_remove_decode(buffer.data, buffer.length, remove_back, error));
    EXPECT_EQ(remove_back.port, 70000u);
    EXPECT_EQ(remove_back.socket_path, "/s");

    // Lists with two, zero and one entries in one message show that each list keeps its own count
    // and place.
    ApiContentTypeAddRequest type{"b", "org.t", "T", {"public.data", "public.text"}, {}, {"a/b"}};
    ASSERT_TRUE(api_content_type_add_encode(buffer, type));
    ApiContentTypeAddRequest type_back;
    ASSERT_TRUE(api_content_type_add_decode(buffer.data, buffer.length, type_back, error));
    EXPECT_EQ(type_back.conforms_to, type.conforms_to);
    EXPECT_TRUE(type_back.extensions.empty());
    EXPECT_EQ(type_back.mime_types, type.mime_types);
    std::vector<uint8_t> m = bytes_of(buffer);
    // The three lists stand at 26, 34 and 42, behind three refs; 34 is the empty list of
    // extensions.
    EXPECT_EQ(u32_at(m, 34), 0u); // an empty list is {0, 0}
    EXPECT_EQ(u32_at(m, 38), 0u);

    // The rank is signed: -1 must not come back as a large positive number.
    ApiOpenerUpsertRequest opener{-1, 3, "b", "f", "org.t", "/open?{path}"};
    ASSERT_TRUE(api_opener_upsert_encode(buffer, opener));
    ApiOpenerUpsertRequest opener_back;
    ASSERT_TRUE(api_opener_upsert_decode(buffer.data, buffer.length, opener_back, error));
    EXPECT_EQ(opener_back.rank, -1);
    EXPECT_EQ(opener_back.capabilities, 3u);
    EXPECT_EQ(opener_back.url_template, "/open?{path}");

    // The length is passed because the body begins with a zero byte, which would otherwise end the
    // string at once.
    ApiUiRequest ui{7, "since=3", std::string("\0\1", 2)};
    ASSERT_TRUE(api_ui_request_encode(buffer, ui));
    EXPECT_EQ(buffer.length, 24u + 7 + 2);
    ApiUiRequest ui_back;
    ASSERT_TRUE(api_ui_request_decode(buffer.data, buffer.length, ui_back, error));
    EXPECT_EQ(ui_back.route, 7);
    EXPECT_EQ(ui_back.body, ui.body);

    // The line feed belongs to the value and must come back with it, neither trimmed nor taken as
    // an end.
    ApiBundledAppRequest app{"install", "org.app", "user", "/stage", "pw\n"};
    ASSERT_TRUE(api_bundled_app_request_encode(buffer, app));
    ApiBundledAppRequest app_back;
    ASSERT_TRUE(api_bundled_app_request_decode(buffer.data, buffer.length, app_back, error));
    EXPECT_EQ(app_back.stage_root, "/stage");
    EXPECT_EQ(app_back.password, "pw\n");

    // Resource data is binary as well: the zero byte in front counts as one of the 5 bytes.
    ApiResourceRequest resource{"containers/state", std::string("\0QRWV", 5)};
    ASSERT_TRUE(api_resource_set_encode(buffer, resource));
    ApiResourceRequest resource_back;
    ASSERT_TRUE(api_resource_decode(buffer.data, buffer.length, resource_back, error));
    EXPECT_EQ(resource_back.data, resource.data);

    // The creation time is larger than 32 bits can hold, so a narrower field would change it.
    ApiContainerRegistration registration{1,    0xff,  4,        2048,     1700000000123ull,
                                       "id", "Box", "docker", "qh-box", "/ctx"};
    ASSERT_TRUE(api_container_registration_encode(buffer, registration));
    // These two bytes carry no value, yet they must be written as zero, since the reused buffer
    // held another message before.
    EXPECT_EQ(bytebuf_load_u16(buffer.data + 2), 0);
    ApiContainerRegistration registration_back;
    ASSERT_TRUE(
        api_container_registration_decode(buffer.data, buffer.length, registration_back, error));
    EXPECT_EQ(registration_back.created_at, 1700000000123ull);
    EXPECT_EQ(registration_back.memory_mb, 2048u);
    EXPECT_EQ(registration_back.build_context, "/ctx");
    // Clearing resets numbers as well as strings, so the object can be filled again without old
    // values showing through.
    container_registration_clear(registration_back);
    EXPECT_TRUE(registration_back.container_id.empty());
    EXPECT_EQ(registration_back.cpus, 0u);

    ApiContainerRequest container{30, 1, "c", "QRWV"};
    ASSERT_TRUE(api_container_request_encode(buffer, container));
    ApiContainerRequest container_back;
    ASSERT_TRUE(api_container_request_decode(buffer.data, buffer.length, container_back, error));
    EXPECT_EQ(container_back.operation, 30);
    EXPECT_EQ(container_back.options, 1u);
    EXPECT_EQ(container_back.arguments, "QRWV");
}

TEST(ApiMessages, OptionalTrailingFieldsDependOnTheLength) {
    // Request 13: 74 bytes carry no external socket path, 82 bytes do, 73 are invalid.
    Builder b(13, 82);
    // The optional ref begins at 74, right where the short form ends, and 74 + 8 = 82.
    b.ref(74, "/ext");
    std::string error;
    ApiEndpointUpsertRequest out;
    ASSERT_TRUE(api_endpoint_upsert_decode(b.m.data(), b.m.size(), out, error));
    EXPECT_EQ(out.external_socket_path, "/ext");
    Builder short_form(13, 74);
    ASSERT_TRUE(api_endpoint_upsert_decode(short_form.m.data(), 74, out, error));
    // The object still held "/ext" from the decode before, so the decoder must empty the field
    // when the message does not carry it.
    EXPECT_EQ(out.external_socket_path, "");
    EXPECT_FALSE(api_endpoint_upsert_decode(short_form.m.data(), 73, out, error));

    // Request 25: the user name is read only from messages of at least 26 bytes.
    Builder query(25, 26);
    query.ref(2, "/f.txt");
    // Offset 18 lies behind the type and two refs. The ref at 10 stays zero and decodes without an
    // error.
    query.ref(18, "alice");
    ApiOpenerQueryRequest q;
    ASSERT_TRUE(api_opener_query_decode(query.m.data(), query.m.size(), q, error));
    EXPECT_EQ(q.user_name, "alice");
    Builder query18(25, 18);
    query18.ref(2, "/f.txt");
    ASSERT_TRUE(api_opener_query_decode(query18.m.data(), query18.m.size(), q, error));
    EXPECT_EQ(q.file_path, "/f.txt");
    // As above, "alice" from the longer message must not survive in the reused object.
    EXPECT_EQ(q.user_name, "");
}

TEST(ApiMessages, ReferencesOutsideTheMessageAreRefused) {
    std::string error;
    ApiIdRequest id;
    // The message has 13 bytes: 10 of fixed part and 3 of text. The loop below overwrites its
    // single ref and leaves the size alone.
    Builder b(11, 10);
    b.ref(2, "abc");
    ASSERT_TRUE(api_backend_remove_decode(b.m.data(), b.m.size(), id, error));
    EXPECT_EQ(id.id, "abc");
    // Empty at the very end is fine; one byte past the end is not; a wrapping offset is not.
    struct {
        uint32_t offset, length;
        bool ok;
    } refs[] = {{13, 0, true}, {13, 1, false}, {12, 2, false}, {0xffffffffu, 2, false}};
    // The end of the ref is compared with 13: 13 + 0 passes, 13 + 1 and 12 + 2 both give 14 and
    // fail. 0xffffffff + 2 would be 1 in 32 bits, so the check has to avoid that wrap.
    for (auto& r : refs) {
        b.u32(2, r.offset);
        b.u32(6, r.length);
        EXPECT_EQ(api_backend_remove_decode(b.m.data(), b.m.size(), id, error), r.ok)
            << r.offset << "+" << r.length;
    }
    // The last case of the loop fails, so its message is what remains here.
    EXPECT_EQ(error, "The API message is invalid.");

    // A list table that lies partly outside the message fails; count 0 is the empty list.
    Builder list(19, 50);
    // A list is an offset and a count. At 48 just two bytes of the message remain, too few for the
    // table of two entries that the count announces.
    list.u32(26, 48);
    list.u32(30, 2);
    ApiContentTypeAddRequest type;
    EXPECT_FALSE(api_content_type_add_decode(list.m.data(), list.m.size(), type, error));
    // The offset stays as it was, so the changed count alone turns the refusal into an empty list.
    list.u32(30, 0);
    ASSERT_TRUE(api_content_type_add_decode(list.m.data(), list.m.size(), type, error));
    EXPECT_TRUE(type.conforms_to.empty());
}

TEST(ApiMessages, EnvironmentDirectoryMustBeExactlyTwoBytes) {
    // The type 34 in little-endian order, with one spare byte to lengthen the message.
    uint8_t m[3] = {34, 0, 0};
    std::string error;
    EXPECT_TRUE(api_environment_directory_decode(m, 2, error));
    EXPECT_FALSE(api_environment_directory_decode(m, 3, error));
    // This decoder sets a lower bound of two bytes rather than an exact length. It also accepts
    // the type 34 here, so whoever calls it must have chosen the decoder by type already.
    EXPECT_TRUE(api_snapshot_request_decode(m, 3, error));
    EXPECT_FALSE(api_snapshot_request_decode(m, 1, error));
}

TEST(ApiMessages, CommandAnswerCarriesBinaryOutput) {
    // The zero byte inside the output shows that its length comes from the ref and not from a
    // terminator.
    ApiCommandAnswer answer{3, std::string("a\0b", 3), "failed\n"};
    ByteBuffer buffer;
    ASSERT_TRUE(api_command_answer_encode(buffer, answer));
    std::vector<uint8_t> m = bytes_of(buffer);
    EXPECT_EQ(bytebuf_load_u16(&m[0]), 100);
    EXPECT_EQ(u32_at(m, 2), 3u);
    EXPECT_EQ(ref_text(m, 6), answer.output);
    EXPECT_EQ(ref_text(m, 14), "failed\n");
    ApiCommandAnswer back;
    std::string error;
    ASSERT_TRUE(api_command_answer_decode(m.data(), m.size(), back, error));
    EXPECT_EQ(back.output, answer.output);
    // The fixed part is 2 + 4 + 8 + 8 = 22 bytes, so 21 is one too few.
    EXPECT_FALSE(api_command_answer_decode(m.data(), 21, back, error));
}

TEST(ApiMessages, ListAnswersLayRecordsBehindTheHeadAndStringsBehindTheRecords) {
    // The head has 22 bytes: the type, a status at 2, a message ref at 6, the record count at 14
    // and the record size at 18. Offsets in the records count from the start of the message, not
    // from the record.
    ApiEndpointListAnswer answer;
    answer.records.push_back({1, 1, 0, 80, "f1", "b", "One", "h", "", "", "/", "http://h/", ""});
    answer.records.push_back({2, 0, 0, 0, "f2", "b", "Two", "", "/s", "/x", "", "", "/i"});
    ByteBuffer buffer;
    ASSERT_TRUE(api_endpoint_list_answer_encode(buffer, answer));
    std::vector<uint8_t> m = bytes_of(buffer);
    EXPECT_EQ(bytebuf_load_u16(&m[0]), 102);
    EXPECT_EQ(u32_at(m, 14), 2u);
    EXPECT_EQ(u32_at(m, 18), 88u);
    // Two records end at 22 + 176 = 198, the lowest offset a string may have.
    const size_t heap = 22 + 2 * 88;
    EXPECT_EQ(ref_text(m, 22 + 8), "f1");
    EXPECT_GE(u32_at(m, 22 + 8), heap);
    // The second record starts at 22 + 88 = 110, and its socket path ref stands 40 bytes in, at
    // 150.
    EXPECT_EQ(ref_text(m, 22 + 88 + 40), "/s");
    EXPECT_GE(u32_at(m, 22 + 88 + 40), heap);

    ApiEndpointListAnswer back;
    std::string error;
    ASSERT_TRUE(api_endpoint_list_answer_decode(m.data(), m.size(), back, error)) << error;
    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_EQ(back.records[0].url, "http://h/");
    EXPECT_EQ(back.records[0].port, 80);
    EXPECT_EQ(back.records[1].external_socket_path, "/x");
    EXPECT_EQ(back.records[1].icon_path, "/i");

    // A count beyond the answer or a record size below the type's is refused.
    std::vector<uint8_t> bad = m;
    // Three records would need 22 + 3 * 88 = 286 bytes, more than this message has.
    bytebuf_store_u32(&bad[14], 3);
    EXPECT_FALSE(api_endpoint_list_answer_decode(bad.data(), bad.size(), back, error));
    // Starts again from the good bytes, so the wrong record size is the sole reason for the
    // refusal.
    bad = m;
    bytebuf_store_u32(&bad[18], 87);
    EXPECT_FALSE(api_endpoint_list_answer_decode(bad.data(), bad.size(), back, error));
}

TEST(ApiMessages, EveryListKindRoundTrips) {
    ByteBuffer buffer;
    std::string error;
    ApiBackendListAnswer backends;
    backends.records.push_back({1, "org.b", "B", "b.service", "/u/b.service"});
    ASSERT_TRUE(api_backend_list_answer_encode(buffer, backends));
    // Head, one record of 36 bytes, then the four strings with nothing between or behind them.
    EXPECT_EQ(buffer.length, 22u + 36 + 5 + 1 + 9 + 12);
    ApiBackendListAnswer backends_back;
    ASSERT_TRUE(api_backend_list_answer_decode(buffer.data, buffer.length, backends_back, error));
    EXPECT_EQ(backends_back.records.at(0).unit_path, "/u/b.service");
    EXPECT_EQ(backends_back.records.at(0).owns_unit, 1u);

    ApiLogListAnswer logs;
    logs.records.push_back({"/var/log/x", "org.b"});
    ASSERT_TRUE(api_log_list_answer_encode(buffer, logs));
    ApiLogListAnswer logs_back;
    ASSERT_TRUE(api_log_list_answer_decode(buffer.data, buffer.length, logs_back, error));
    EXPECT_EQ(logs_back.records.at(0).path, "/var/log/x");

    ApiContentTypeListAnswer types;
    // Here a record itself contains lists. The empty backend id and the empty last list must come
    // back empty without shifting their neighbours.
    types.records.push_back({"", "public.text", "Text", {"public.data"}, {"txt", "text"}, {}});
    ASSERT_TRUE(api_content_type_list_answer_encode(buffer, types));
    ApiContentTypeListAnswer types_back;
    ASSERT_TRUE(api_content_type_list_answer_decode(buffer.data, buffer.length, types_back, error));
    EXPECT_EQ(types_back.records.at(0).extensions, (std::vector<std::string>{"txt", "text"}));
    EXPECT_TRUE(types_back.records.at(0).mime_types.empty());

    ApiOpenerListAnswer openers;
    openers.records.push_back({5, "public.text", "f", "/e?{path}", 2});
    ASSERT_TRUE(api_opener_list_answer_encode(buffer, openers));
    ApiOpenerListAnswer openers_back;
    ASSERT_TRUE(api_opener_list_answer_decode(buffer.data, buffer.length, openers_back, error));
    EXPECT_EQ(openers_back.records.at(0).rank, 5);
    EXPECT_EQ(openers_back.records.at(0).capabilities, 2u);

    ApiContainerListAnswer containers;
    containers.records.push_back({1, 2, 512, 99, "id", "Box", "docker", "rt", "/ctx"});
    ASSERT_TRUE(api_container_list_answer_encode(buffer, containers));
    // The four bytes at 12 in the record hold none of the values given. They have to be written as
    // zero because the buffer held opener records before.
    EXPECT_EQ(bytebuf_load_u32(buffer.data + 22 + 12), 0u);
    ApiContainerListAnswer containers_back;
    ASSERT_TRUE(
        api_container_list_answer_decode(buffer.data, buffer.length, containers_back, error));
    EXPECT_EQ(containers_back.records.at(0).created_at, 99u);
    EXPECT_EQ(containers_back.records.at(0).runtime_name, "rt");
}

TEST(ApiMessages, EmptyAndFailedListAnswers) {
    ByteBuffer buffer;
    // Builds an answer without records from a type, a status and a text, so a failure can be
    // reported without a typed answer object.
    ASSERT_TRUE(api_list_answer_empty_encode(buffer, 108, 1, "Invalid container list request."));
    std::vector<uint8_t> m = bytes_of(buffer);
    EXPECT_EQ(bytebuf_load_u16(&m[0]), 108);
    EXPECT_EQ(u32_at(m, 2), 1u);
    EXPECT_EQ(ref_text(m, 6), "Invalid container list request.");
    EXPECT_EQ(u32_at(m, 6), 22u);
    EXPECT_EQ(u32_at(m, 14), 0u);
    // The record size of the type is filled in even though there are no records, and the decoder
    // below accepts the result.
    EXPECT_EQ(u32_at(m, 18), 64u);
    ApiContainerListAnswer back;
    std::string error;
    ASSERT_TRUE(api_container_list_answer_decode(m.data(), m.size(), back, error));
    EXPECT_EQ(back.status, 1u);
    EXPECT_EQ(back.message, "Invalid container list request.");

    ApiBackendListAnswer none;
    ASSERT_TRUE(api_backend_list_answer_encode(buffer, none));
    // With neither records nor a message, the head is the whole answer.
    EXPECT_EQ(buffer.length, 22u);
    EXPECT_EQ(bytebuf_load_u32(buffer.data + 18), 36u);
    // Type 106 is refused because its answer has another head, one without a record size.
    EXPECT_FALSE(api_list_answer_empty_encode(buffer, 106, 1, "x"));
    // A failure carries no records.
    ApiLogListAnswer failed{1, "error", {{"/p", "b"}}};
    // The encoder refuses a failed status together with a record instead of silently dropping one
    // of them.
    EXPECT_FALSE(api_log_list_answer_encode(buffer, failed));
}

// This answer has a head of 18 bytes, with the count at 14 and no record size behind it. A record
// is five refs and a 32-bit number, 44 bytes, so two of them start at 18 and 62 and the strings at
// 106.
TEST(ApiMessages, FileOpenersAnswerPutsStringsBehindTheRecords) {
    ApiFileOpenersAnswer answer;
    answer.records.push_back({"public.text", "org.b", "Editor", "/s", "http://h/e?f", 3});
    answer.records.push_back({"public.data", "org.c", "Viewer", "", "http://h/v", 1});
    ByteBuffer buffer;
    ASSERT_TRUE(api_file_openers_answer_encode(buffer, answer));
    std::vector<uint8_t> m = bytes_of(buffer);
    EXPECT_EQ(bytebuf_load_u16(&m[0]), 106);
    EXPECT_EQ(u32_at(m, 14), 2u);
    for (size_t record : {size_t(18), size_t(62)}) {
        // Includes the empty socket path of the second record: its ref also points behind the
        // records, unlike an empty list, which is {0, 0}.
        for (size_t ref = 0; ref < 40; ref += 8)
            EXPECT_GE(u32_at(m, record + ref), 106u);
    }
    EXPECT_EQ(ref_text(m, 62 + 16), "Viewer");
    EXPECT_EQ(u32_at(m, 62 + 40), 1u);
    ApiFileOpenersAnswer back;
    std::string error;
    ASSERT_TRUE(api_file_openers_answer_decode(m.data(), m.size(), back, error));
    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_EQ(back.records[0].url, "http://h/e?f");
    EXPECT_EQ(back.records[1].service_id, "org.c");
    // 18 + 44 + 43 = 105 cuts the last byte of the second record, so the count of 2 no longer
    // fits.
    EXPECT_FALSE(api_file_openers_answer_decode(m.data(), 18 + 44 + 43, back, error));

    ApiFileOpenersAnswer failed{1, "Invalid file openers request.", {}};
    ASSERT_TRUE(api_file_openers_answer_encode(buffer, failed));
    ASSERT_TRUE(api_file_openers_answer_decode(buffer.data, buffer.length, back, error));
    EXPECT_EQ(back.failed, 1u);
    EXPECT_EQ(back.message, "Invalid file openers request.");
}

TEST(ApiMessages, UiAndContainerAnswers) {
    ByteBuffer buffer;
    std::string error;
    // The first number takes 32 bits at offset 2 and the second 16 bits at 6; the body ref follows
    // at 16.
    ApiUiAnswer ui{404, 2, "not found\n"};
    ASSERT_TRUE(api_ui_answer_encode(buffer, ui));
    std::vector<uint8_t> m = bytes_of(buffer);
    EXPECT_EQ(bytebuf_load_u16(&m[6]), 2);
    EXPECT_EQ(u32_at(m, 12), 0u); // the ref at 8 is always empty
    EXPECT_EQ(ref_text(m, 16), "not found\n");
    ApiUiAnswer ui_back;
    ASSERT_TRUE(api_ui_answer_decode(m.data(), m.size(), ui_back, error));
    EXPECT_EQ(ui_back.status, 404u);
    EXPECT_EQ(ui_back.body, ui.body);

    const uint8_t snapshot[] = {'Q', 'R', 'W', 'V', 0, 1};
    // Builds the answer straight from raw bytes. The null text becomes a ref of length 0, and the
    // zero byte inside the snapshot is kept.
    ASSERT_TRUE(api_container_answer_build(buffer, 0, nullptr, snapshot, sizeof snapshot));
    m = bytes_of(buffer);
    // The fixed part is 2 + 4 and three refs of 8, which makes 30; the snapshot is the only text
    // behind it.
    ASSERT_EQ(m.size(), 30u + sizeof snapshot);
    EXPECT_EQ(bytebuf_load_u16(&m[0]), 109);
    EXPECT_EQ(u32_at(m, 10), 0u);
    EXPECT_EQ(u32_at(m, 18), 0u);
    EXPECT_EQ(ref_text(m, 22), std::string(reinterpret_cast<const char*>(snapshot), 6));
    ApiContainerAnswer back;
    ASSERT_TRUE(api_container_answer_decode(m.data(), m.size(), back, error));
    EXPECT_EQ(back.snapshot.size(), sizeof snapshot);

    // The message ends in a character outside ASCII, so its length must be counted in bytes.
    ApiContainerAnswer failure{1, "Container discovery failed. Retrying…", "", ""};
    ASSERT_TRUE(api_container_answer_encode(buffer, failure));
    ASSERT_TRUE(api_container_answer_decode(buffer.data, buffer.length, back, error));
    EXPECT_EQ(back.status, 1u);
    EXPECT_EQ(back.message, failure.message);
    // The object held six snapshot bytes from the decode above, which the failure has to clear.
    EXPECT_TRUE(back.snapshot.empty());
    EXPECT_FALSE(api_container_answer_decode(buffer.data, 29, back, error));
}

TEST(ApiMessages, EncodersWorkOnTheCtlGrowthRuleAndReuseABuffer) {
    // The growth rule belongs to the buffer. An encoder may reset the content but must leave the
    // rule as the caller chose it.
    ByteBuffer buffer(BufferGrowth::Ctl);
    std::string long_id(300, 'a');
    ASSERT_TRUE(api_backend_remove_encode(buffer, {long_id}));
    EXPECT_EQ(buffer.growth, BufferGrowth::Ctl);
    // 10 bytes of fixed part and 300 of text.
    EXPECT_EQ(buffer.length, 310u);
    // A second message into the same buffer replaces the first.
    ASSERT_TRUE(api_backend_remove_encode(buffer, {"b"}));
    // Appending would give 321 and leave the long id in front, so the encoder has to start again
    // at length 0.
    EXPECT_EQ(buffer.length, 11u);
    ApiIdRequest back;
    std::string error;
    ASSERT_TRUE(api_backend_remove_decode(buffer.data, buffer.length, back, error));
    EXPECT_EQ(back.id, "b");
}
