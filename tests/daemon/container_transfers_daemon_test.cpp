// Uploads through the real quernhavend: beginImport by message 35, then chunks as transfer
// messages on the body channel of route 9, each answered by one transfer reply. No runtime is
// needed: nothing here runs the Docker client.
#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "tests/daemon/container_client.h"
#include "tests/daemon/daemon_test_support.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes, so the result stays valid after the buffer is gone.
Bytes bytes_of(const ByteBuffer& b) {
    return Bytes(b.data, b.data + b.length);
}

// Operation 2 of `data` at `offset`, the data right behind the 48-byte head.
std::string write_message(const std::string& id, uint64_t offset, const std::string& data) {
    // The head holds the magic at 0, format at 4, operation at 6, sixteen raw id bytes at 8,
    // upload offset at 24, total length at 32, then position and length of the data at 40 and 44.
    std::string m(48, '\0');
    auto* b = reinterpret_cast<uint8_t*>(m.data());
    std::memcpy(b, "QHCT", 4);
    bytebuf_store_u16(b + 4, 1);
    bytebuf_store_u16(b + 6, 2);
    std::string hex;
    for (char c : id)
        if (c != '-') hex += c;
    // Without its hyphens a 36-character id leaves 32 hex digits, two for each byte: "fe" becomes
    // 254. An id of any other length leaves these bytes zero.
    for (size_t i = 0; i < 16 && hex.size() == 32; i++)
        b[8 + i] = static_cast<uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    bytebuf_store_u64(b + 24, offset);
    bytebuf_store_u64(b + 32, data.size());
    // The data's position counts from the start of the message, so 48 means directly after the
    // head.
    bytebuf_store_u32(b + 40, 48);
    bytebuf_store_u32(b + 44, static_cast<uint32_t>(data.size()));
    return m + data;
}

// Starts a daemon of its own for each test, with a separate home and socket, so uploads from one
// test are unknown to the next.
struct TransferDaemon : ::testing::Test {
    TestUser user;
    TestHome home;
    DaemonProcess process;
    std::string socket;

    void SetUp() override {
        std::string reason;
        if (!test_user_get(user, reason)) GTEST_SKIP() << reason;
        ASSERT_TRUE(test_home_create(user, home, reason)) << reason;
        socket = home.runtime + "/quernhavend-api";
        ASSERT_TRUE(daemon_start(process, user, home, {"--system-database", ""},
                                 {"QUERN_HAVEN_DOCKER_HOST=tcp://127.0.0.1:1"}));
        // Requests connect to this socket, so no test body may run before it is there.
        ASSERT_TRUE(wait_for_socket(socket)) << process.log();
    }
    Bytes ask(const Bytes& message) {
        Bytes answer;
        EXPECT_EQ(exchange(socket, message, answer, 30000), Reply::answer) << process.log();
        return answer;
    }
    // Runs operation 26 with an empty argument object and returns the transferID from its result.
    // Any failure yields an empty string, which is why callers check for 36 characters first.
    std::string begin_import() {
        ByteBuffer encoded, b;
        ValuePtr arguments(value_new_object());
        EXPECT_TRUE(qrwv_encode(arguments.get(), encoded));
        EXPECT_TRUE(api_container_request_encode(
            b, {26, 0, "", std::string(encoded.c_str(), encoded.length)}));
        Bytes answer = ask(bytes_of(b));
        // On failure the reference at 6 is printed as the reason; on success the one at 14 holds
        // the encoded result.
        EXPECT_EQ(answer_status(answer), 0u) << answer_ref(answer, 6);
        std::string result = answer_ref(answer, 14);
        ValuePtr decoded(
            qrwv_decode(reinterpret_cast<const uint8_t*>(result.data()), result.size()));
        ValueText id(decoded ? value_object_get_string(decoded.get(), "transferID") : nullptr);
        return id ? id.get() : "";
    }
    // Wraps a transfer message as the body of a route 9 request and unpacks the reply.
    TransferReply send(const std::string& transfer) {
        ByteBuffer route;
        EXPECT_TRUE(api_ui_request_encode(route, {9, "", transfer}));
        Bytes answer = ask(bytes_of(route));
        TransferReply r;
        if (api_message_type(answer.data(), answer.size()) != 107) return r;
        std::string body = answer_ref(answer, 16);
        // Noted before the body is checked, so a test can also prove that nothing unexpected
        // follows the 40-byte head.
        r.size = body.size();
        if (body.size() < 40 || body.compare(0, 4, "QHCT") != 0) return r;
        const auto* b = reinterpret_cast<const uint8_t*>(body.data());
        // Set only once the type, length and magic have all matched; the tests assert it before
        // they trust the other fields.
        r.answered = true;
        r.has_message = bytebuf_load_u16(b + 6);
        r.first = bytebuf_load_u64(b + 8);
        r.second = bytebuf_load_u64(b + 16);
        uint32_t data_at = bytebuf_load_u32(b + 24), data_length = bytebuf_load_u32(b + 28);
        uint32_t message_at = bytebuf_load_u32(b + 32), message_length = bytebuf_load_u32(b + 36);
        // The position is used only when there is data, since substr throws if it lies beyond the
        // end of the body.
        if (data_length) r.data = body.substr(data_at, data_length);
        if (r.has_message) r.message = body.substr(message_at, message_length);
        return r;
    }
    // Reads the upload from disk, past the daemon's replies. A file that cannot be opened gives an
    // empty string, just like an empty file.
    std::string upload_bytes(const std::string& id) {
        std::ifstream in(home.home + "/.local/state/quernhaven/containers/Transfers/" + id +
                             "/upload.quernhaven-container",
                         std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
};

} // namespace

TEST_F(TransferDaemon, ChunksExtendTheUploadOrRepeatItsLastChunk) {
    std::string id = begin_import();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(upload_bytes(id), "");
    std::string chunk(100, '\0');
    // The pattern runs through zero bytes and values above 127 (the last is 693 mod 256 = 181), so
    // text handling anywhere on the way would damage it.
    for (size_t i = 0; i < chunk.size(); i++)
        chunk[i] = static_cast<char>(i * 7);

    TransferReply first = send(write_message(id, 0, chunk));
    ASSERT_TRUE(first.answered);
    EXPECT_EQ(first.size, 40u);
    EXPECT_EQ(first.has_message, 0u) << first.message;
    EXPECT_EQ(first.first, 100u);
    EXPECT_EQ(first.second, 100u);
    // A lost reply: the same chunk again is the same answer, and nothing grows.
    TransferReply again = send(write_message(id, 0, chunk));
    EXPECT_EQ(again.size, 40u);
    EXPECT_EQ(again.first, 100u);
    EXPECT_EQ(again.second, 100u);
    EXPECT_EQ(upload_bytes(id), chunk);

    std::string changed = chunk;
    // Same offset and length as the stored chunk, with one bit of its last byte flipped: only a
    // comparison of the contents can tell it from a repeat.
    changed[99] ^= 1;
    std::string tail(30, 'z');
    std::string wrong_id = "00000000-0000-4000-8000-000000000000";
    // One byte less than the head needs.
    std::string short_message = write_message(id, 0, "").substr(0, 47);
    std::string version_two = write_message(id, 0, "");
    version_two[4] = 2;
    std::string operation_three = write_message(id, 0, "");
    operation_three[6] = 3;
    std::string outside = write_message(id, 100, tail);
    // Data at 60 with length 30 would end at 90, but the message has only 48 + 30 = 78 bytes.
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(outside.data()) + 40, 60);
    // This offset is 16 below 2^64, so adding the 30 bytes wraps round to 14. A check of the end
    // alone would take it for a small write.
    std::string huge_offset = write_message(id, 0xFFFFFFFFFFFFFFF0ull, tail);
    struct Case {
        std::string message;
        const char* text;
    };
    // All cases run in order against the same 100-byte upload, so each relies on the earlier ones
    // having changed nothing. In the first, the 50 bytes match the file's start, but the length
    // differs from the last chunk, so it counts as a new chunk at the wrong offset and not as a
    // repeat.
    const std::vector<Case> cases = {
        {write_message(id, 0, chunk.substr(0, 50)),
         "The container transfer expected offset 100, not 0."},
        {write_message(id, 0, changed), "The repeated container transfer chunk does not match."},
        {write_message(id, 130, tail), "The container transfer expected offset 100, not 130."},
        {huge_offset, "The container transfer expected offset 100, not 18446744073709551600."},
        {outside, "The container transfer data reference is invalid."},
        {short_message, "The container transfer request is incomplete."},
        {version_two, "The container transfer request has an unsupported format."},
        {operation_three, "This binary container transfer operation is unsupported."},
        {write_message(wrong_id, 0, chunk), "The import is no longer available."},
    };
    for (const Case& c : cases) {
        TransferReply r = send(c.message);
        ASSERT_TRUE(r.answered) << c.text;
        EXPECT_EQ(r.has_message, 1u) << c.text;
        EXPECT_EQ(r.message, c.text);
        EXPECT_EQ(r.first, 0u) << c.text;
        EXPECT_EQ(r.second, 0u) << c.text;
        // A refusal is the head plus its text, with no data.
        EXPECT_EQ(r.size, 40u + r.message.size()) << c.text;
    }
    // Nothing of the refused chunks reached the file; the next chunk continues at 100.
    EXPECT_EQ(upload_bytes(id), chunk);
    TransferReply next = send(write_message(id, 100, tail));
    EXPECT_EQ(next.first, 130u) << next.message;
    EXPECT_EQ(upload_bytes(id), chunk + tail);
}

TEST_F(TransferDaemon, WritersAtOneOffsetCannotBothWrite) {
    // Chunks of different lengths at offset 0, all at once: without the upload's lock several
    // would see size 0 and write, leaving a file that is none of them. Exactly one wins; every
    // other one is told the size that the winner left.
    constexpr int kWriters = 6;
    for (int round = 0; round < 3; round++) {
        std::string id = begin_import();
        ASSERT_EQ(id.size(), 36u);
        std::vector<std::string> chunks, messages;
        for (int i = 0; i < kWriters; i++) {
            // Lengths run from 400000 to 900000 and each writer has its own letter, so both the
            // size and the contents of the file name the writer. Different lengths also keep a
            // loser from passing as a repeat of the winner's chunk.
            chunks.emplace_back(size_t(400000 + 100000 * i), char('a' + i));
            messages.push_back(write_message(id, 0, chunks.back()));
        }
        // Sized before the threads start: each one assigns only its own element, so the vector
        // needs no lock and never reallocates under them.
        std::vector<TransferReply> replies(kWriters);
        std::vector<std::thread> writers;
        for (int i = 0; i < kWriters; i++)
            writers.emplace_back([&, i] { replies[i] = send(messages[i]); });
        for (std::thread& t : writers)
            t.join();
        int winner = -1;
        for (int i = 0; i < kWriters; i++) {
            ASSERT_TRUE(replies[i].answered);
            if (replies[i].has_message) continue;
            EXPECT_EQ(winner, -1) << "two writers wrote at offset 0";
            winner = i;
        }
        // Stops here if all were refused, as -1 would index outside the chunks below.
        ASSERT_NE(winner, -1);
        // If the writer of 'c' wins, the others must be told 600000.
        std::string expected = "The container transfer expected offset " +
                               std::to_string(chunks[winner].size()) + ", not 0.";
        for (int i = 0; i < kWriters; i++)
            if (i != winner) EXPECT_EQ(replies[i].message, expected) << "round " << round;
        // EXPECT_TRUE keeps a mismatch from printing hundreds of thousands of characters.
        EXPECT_TRUE(upload_bytes(id) == chunks[winner]) << "round " << round;
    }
}

TEST_F(TransferDaemon, CancelImportRemovesTheUploadAndToleratesAnUnknownOne) {
    ContainerClient client{socket};
    std::string id = client.begin_import();
    ASSERT_EQ(id.size(), 36u);
    std::string folder = home.home + "/.local/state/quernhaven/containers/Transfers/" + id;
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    std::string upper = id;
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string transfer;
        const char* message; // null: success
    };
    // A malformed identifier is an error, while a well-formed one succeeds whether or not its
    // upload exists. The order matters: the upper-case spelling goes first, so the plain id after
    // it finds nothing left.
    const std::vector<Case> cases = {
        {"../Transfers", "The transfer identifier is invalid."},
        {upper, nullptr},
        {id, nullptr}, // already gone
        {"22222222-3333-4444-8555-666666666666", nullptr},
    };
    for (const Case& c : cases) {
        OperationReply reply = client.operation(27, "", {{"transferID", client_text(c.transfer)}});
        ASSERT_TRUE(reply.answered) << c.transfer;
        EXPECT_EQ(reply.ok, c.message == nullptr) << c.transfer << ": " << reply.message;
        if (c.message) EXPECT_EQ(reply.message, c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
    // A write to the cancelled upload gets the same answer as one to an id that never existed, and
    // must not bring the folder back to life.
    TransferReply gone = client.transfer(transfer_message(2, id, 0, 1, "x"));
    EXPECT_EQ(gone.message, "The import is no longer available.");
}
