/*
 * Checks the container host's side of the registry messages against the shared encoders and
 * decoders. Answers are built with the common API functions and read by the wire parsers, and a
 * save message goes the other way. Damaged bytes, wrong statuses and wrong document kinds must be
 * refused rather than partly accepted.
 */
#include "windows/containers/winctr_registry_wire.h"

#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The returned buffer belongs to the caller, who must pass it to bytebuf_free.
ByteBuffer list_answer(const std::vector<ApiContainerRecord>& records) {
    ApiContainerListAnswer answer;
    answer.records = records;
    ByteBuffer out;
    EXPECT_TRUE(api_container_list_answer_encode(out, answer));
    return out;
}

// The provider, flags and sizes are the same in every row, so tests tell rows apart by id, name
// and creation time.
ApiContainerRecord row(const char* id, const char* name, uint64_t created_at) {
    ApiContainerRecord record;
    record.container_id = id;
    record.display_name = name;
    record.provider_id = "docker";
    record.runtime_name = std::string("quernhaven-container-") + id;
    record.record_flags = 13;
    record.cpus = 2;
    record.memory_mb = 4096;
    record.created_at = created_at;
    return record;
}

TEST(RegistryWire, RecordListKeepsEveryFieldAndFailsWholeOnABadReference) {
    ByteBuffer answer =
        list_answer({row("0f8e2a4c-1111-4222-8333-944455556666", "One", 1700000000123),
                     row("1a2b3c4d-aaaa-4bbb-8ccc-ddddeeeeffff", "Two", 0)});
    std::vector<RegistryRecordEntry> entries;
    ASSERT_TRUE(registry_record_list_parse(answer.data, answer.length, entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].display_name, "One");
    EXPECT_EQ(entries[0].created_at, 1700000000123u);
    EXPECT_EQ(entries[1].runtime_name, "quernhaven-container-1a2b3c4d-aaaa-4bbb-8ccc-ddddeeeeffff");
    EXPECT_EQ(entries[1].memory_mb, 4096u);

    // The second record's name now points past the end of the answer.
    bytebuf_store_u32(answer.data + 22 + 64 + 32, static_cast<uint32_t>(answer.length));
    // The first record is still intact, but one bad reference must fail the whole list. The
    // entries left from the successful parse above have to be cleared too, so a caller cannot
    // mistake old rows for new ones.
    EXPECT_FALSE(registry_record_list_parse(answer.data, answer.length, entries));
    EXPECT_TRUE(entries.empty());
    bytebuf_free(answer);

    ByteBuffer empty = list_answer({});
    EXPECT_TRUE(registry_record_list_parse(empty.data, empty.length, entries));
    EXPECT_TRUE(entries.empty());
    // A count that does not fit the answer.
    bytebuf_store_u32(empty.data + 14, 1);
    // The count now promises one record while the answer holds none, so the parser must check it
    // against the length before reading.
    EXPECT_FALSE(registry_record_list_parse(empty.data, empty.length, entries));
    bytebuf_free(empty);
}

TEST(RegistryWire, SaveCarriesTheCreationTimeWithEveryField) {
    RegistryRecordEntry entry;
    entry.id = "0f8e2a4c-1111-4222-8333-944455556666";
    entry.display_name = "Renamed";
    entry.provider = "docker";
    entry.created_at = 1700000000123;
    ByteBuffer message;
    ASSERT_TRUE(registry_record_save_message(message, entry, record_field_all));
    ApiContainerRegistration decoded;
    std::string error;
    ASSERT_TRUE(api_container_registration_decode(message.data, message.length, decoded, error));
    // 127 sets all seven low bits, including 64, the bit memory_registry_store asks for before it
    // takes over a creation time.
    EXPECT_EQ(decoded.field_mask, 127u);
    EXPECT_EQ(decoded.created_at, 1700000000123u);
    EXPECT_EQ(decoded.display_name, "Renamed");
    bytebuf_free(message);
}

TEST(RegistryWire, DocumentAnswersMustHoldAQrwvObject) {
    ValuePtr object(value_new_object());
    value_object_set_int(object.get(), "n", 7);
    ByteBuffer document;
    ASSERT_TRUE(qrwv_encode(object.get(), document));
    // An array encodes without error, so its case fails for its kind and not for broken bytes.
    ValuePtr array(value_new_array());
    ByteBuffer not_object;
    ASSERT_TRUE(qrwv_encode(array.get(), not_object));
    // A document is found only when the status is 0 and the output decodes to an object. The
    // second case carries the good document with status 1, which shows that the status alone is
    // enough to refuse it.
    const struct {
        uint32_t status;
        std::string output;
        bool found;
    } cases[] = {
        {0, std::string(reinterpret_cast<const char*>(document.data), document.length), true},
        {1, std::string(reinterpret_cast<const char*>(document.data), document.length), false},
        {0, std::string(reinterpret_cast<const char*>(not_object.data), not_object.length), false},
        {0, "QRWV short", false},
        {0, "", false},
    };
    for (const auto& c : cases) {
        ApiCommandAnswer answer;
        answer.status = c.status;
        answer.output = c.output;
        ByteBuffer bytes;
        ASSERT_TRUE(api_command_answer_encode(bytes, answer));
        // The parser returns null for every refusal, and ValuePtr owns whatever it does return.
        // The encoded bytes stay separate and are freed at the end of each round.
        ValuePtr read(registry_document_parse(bytes.data, bytes.length));
        EXPECT_EQ(read != nullptr, c.found);
        if (read) EXPECT_EQ(value_object_get(read.get(), "n")->integer, 7);
        bytebuf_free(bytes);
    }
    bytebuf_free(document);
    bytebuf_free(not_object);
}

} // namespace
