// Container operations through the real quernhavend as the unprivileged test user: message 35
// and 34 and the body channel of route 9, in raw frames, with registrations made by message 31.
// Nothing here needs a runtime: the Docker host points at a closed port.
#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "tests/daemon/daemon_test_support.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Each test starts a real daemon for the test user, sends raw messages to its API socket and
// checks the replies field by field at fixed byte offsets. The fixture brings up the process and
// waits for its socket; ask() then does one exchange per message. Containers exist only as
// registrations held by that daemon, so a test that needs kId must register it first. Operation
// arguments travel as an encoded value tree inside the request, and the directory reply is read
// through a small bounds-checked view.
const char* const kId = "0123abcd-4567-49ef-8123-456789abcdef";
// The directory test expects this same text back in the reply, so the daemon's setting and the
// comparison share one constant.
const char* const kDockerHost = "tcp://127.0.0.1:1";

Bytes bytes_of(const ByteBuffer& b) {
    return Bytes(b.data, b.data + b.length);
}

// The mask 127 has its low seven bits set. The display name, provider and runtime name given here
// are the values the later assertions look for.
Bytes attached_registration() {
    ApiContainerRegistration r;
    r.field_mask = 127;
    r.created_at = 1700000000123ull;
    r.container_id = kId;
    r.display_name = "Web";
    r.provider_id = "docker";
    r.runtime_name = "web";
    ByteBuffer b;
    EXPECT_TRUE(api_container_registration_encode(b, r));
    return bytes_of(b);
}

// Without a key the arguments are an empty object, which is still encoded and sent. The value goes
// in by pointer and size, so a newline in it arrives unchanged.
Bytes request(uint16_t operation, const std::string& id, const char* key = nullptr,
              const std::string& value = "") {
    ValuePtr arguments(value_new_object());
    if (key)
        value_object_set(arguments.get(), key,
                         value_new_data(ValueKind::String, value.data(), value.size()));
    ByteBuffer encoded, b;
    EXPECT_TRUE(qrwv_encode(arguments.get(), encoded));
    // The length is passed along because the encoded tree is binary and a zero byte would
    // otherwise end the string early.
    EXPECT_TRUE(api_container_request_encode(
        b, {operation, 0, id, std::string(encoded.c_str(), encoded.length)}));
    return bytes_of(b);
}

// Owns a copy of the reply. u32 does no bounds check, so a test asserts the size of the reply
// before it reads fixed offsets; text checks the range it is pointed to.
struct Directory {
    Bytes bytes;
    uint32_t u32(size_t at) const { return bytebuf_load_u32(bytes.data() + at); }
    std::string text(size_t at) const {
        uint32_t offset = u32(at), length = u32(at + 4);
        // The sum is made in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32
        // bits and pass. A bad range gives a marker that matches no expected text.
        if (uint64_t(offset) + length > bytes.size()) return "<outside>";
        return std::string(reinterpret_cast<const char*>(bytes.data()) + offset, length);
    }
};

// Members are destroyed in reverse order, so the process object goes before the home it was
// started in.
struct OperationsDaemon : ::testing::Test {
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
                                 {std::string("QUERN_HAVEN_DOCKER_HOST=") + kDockerHost}));
        // A started process is not yet a listening one; without this wait the first exchange could
        // find no socket.
        ASSERT_TRUE(wait_for_socket(socket)) << process.log();
    }
    // A failed exchange is only recorded, and whatever was received is returned, so callers still
    // check the reply's type or status.
    Bytes ask(const Bytes& message) {
        Bytes answer;
        EXPECT_EQ(exchange(socket, message, answer, 30000), Reply::answer) << process.log();
        return answer;
    }
    // The assertion leaves only this helper, not the calling test. In this reply the text
    // reference is at 14, while operation answers keep theirs at 6.
    void register_attached() {
        Bytes answer = ask(attached_registration());
        ASSERT_EQ(answer_status(answer), 0u) << answer_ref(answer, 14);
    }
    std::vector<std::string> names() {
        ByteBuffer b;
        EXPECT_TRUE(api_container_list_encode(b, {""}));
        Bytes answer = ask(bytes_of(b));
        ApiContainerListAnswer decoded;
        std::string error;
        EXPECT_TRUE(api_container_list_answer_decode(answer.data(), answer.size(), decoded, error));
        std::vector<std::string> out;
        for (const ApiContainerRecord& r : decoded.records)
            out.push_back(r.display_name);
        return out;
    }
};

// The snapshot is a nested encoded value, found through the reference at 22. The caller owns the
// tree and checks it for null before use.
ValuePtr snapshot_of(const Bytes& reply) {
    std::string bytes = answer_ref(reply, 22);
    return ValuePtr(qrwv_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

} // namespace

TEST_F(OperationsDaemon, RenameAndDeleteOfAnAttachedContainer) {
    register_attached();
    Bytes refused = ask(request(8, kId, "name", "two\nlines"));
    ASSERT_EQ(api_message_type(refused.data(), refused.size()), 109);
    EXPECT_EQ(answer_status(refused), 1u);
    EXPECT_EQ(answer_ref(refused, 6), "Enter a name of at most 200 characters, on one line.");
    // The refused rename must leave the stored name as it was.
    EXPECT_EQ(names(), std::vector<std::string>{"Web"});

    Bytes renamed = ask(request(8, kId, "name", " Front "));
    ASSERT_EQ(answer_status(renamed), 0u) << answer_ref(renamed, 6);
    ValuePtr snapshot = snapshot_of(renamed);
    ASSERT_NE(snapshot, nullptr);
    const ValueNode* workspace = value_array_at(value_object_get(snapshot.get(), "workspaces"), 0);
    ValueText name(value_object_get_string(workspace, "name"));
    ASSERT_NE(name, nullptr);
    // The spaces around the name are trimmed, both in the returned snapshot and in the later
    // listing.
    EXPECT_STREQ(name.get(), "Front");
    EXPECT_EQ(names(), std::vector<std::string>{"Front"});

    // An attached container is only forgotten; no runtime is needed for that.
    Bytes deleted = ask(request(12, kId));
    ASSERT_EQ(answer_status(deleted), 0u) << answer_ref(deleted, 6);
    EXPECT_TRUE(names().empty());
    // The first delete removed the registration, so the same request now gets the refusal for an
    // unknown container.
    Bytes again = ask(request(12, kId));
    EXPECT_EQ(answer_ref(again, 6), "The selected container no longer exists.");
}

TEST_F(OperationsDaemon, OperationsRefusedBeforeAnyRuntimeWork) {
    struct Case {
        Bytes message;
        const char* text;
    };
    // This test registers nothing, so even kId is unknown. An empty identifier is refused as
    // invalid, while a well-formed one that matches nothing gets the other text.
    const std::vector<Case> cases = {
        {request(29, "", "runtimeProviderID", "podman"),
         "Only Docker is available on this server."},
        {request(5, "", "runtimeProviderID", "podman"), "Only Docker is available on this server."},
        {request(9, ""), "The container identifier is invalid."},
        {request(10, "11111111-2222-4333-8444-555555555555"),
         "The selected container no longer exists."},
        {request(13, kId), "The selected container no longer exists."},
    };
    for (const Case& c : cases) {
        Bytes answer = ask(c.message);
        ASSERT_EQ(api_message_type(answer.data(), answer.size()), 109) << c.text;
        EXPECT_EQ(answer_status(answer), 1u) << c.text;
        EXPECT_EQ(answer_ref(answer, 6), c.text);
    }
}

TEST_F(OperationsDaemon, EnvironmentDirectoryByMessageAndBodyChannel) {
    // The two bytes 22 00 are the number 34 in little-endian order, and they are the whole
    // message.
    Directory empty{ask(hex_bytes("2200"))};
    ASSERT_EQ(empty.bytes.size(), 48u);
    EXPECT_EQ(std::memcmp(empty.bytes.data(), "QHED", 4), 0);
    EXPECT_EQ(empty.u32(8), 48u);
    EXPECT_EQ(empty.u32(12), 0u);
    EXPECT_EQ(empty.u32(24), 48u);

    register_attached();
    Directory one{ask(hex_bytes("2200"))};
    // The references read below are eight bytes each, from 48 to 112: nine of them after the
    // 48-byte head make 48 + 72 = 120. This assertion keeps those reads inside the reply.
    ASSERT_GE(one.bytes.size(), 120u);
    EXPECT_EQ(one.u32(8), one.bytes.size());
    ASSERT_EQ(one.u32(12), 1u);
    EXPECT_EQ(one.text(48), kId);
    EXPECT_EQ(one.text(56), "Web");
    EXPECT_EQ(one.text(64), "docker");
    // Nothing answers at the Docker host: the runtime state cannot be known.
    EXPECT_EQ(one.text(80), "unavailable");
    EXPECT_EQ(one.text(96), kDockerHost);
    EXPECT_NE(one.text(104), "");
    EXPECT_EQ(one.text(112), "web");

    ByteBuffer route;
    // The length 8 is given because the text holds zero bytes; without it the string would end
    // after five.
    ASSERT_TRUE(api_ui_request_encode(route, {9, "", std::string("QHED\x01\x00\x00\x00", 8)}));
    Bytes answer = ask(bytes_of(route));
    ASSERT_EQ(api_message_type(answer.data(), answer.size()), 107);
    EXPECT_EQ(answer_status(answer), 200u);
    std::string body = answer_ref(answer, 16);
    ASSERT_EQ(body.size(), one.bytes.size());
    EXPECT_EQ(body.compare(0, 4, "QHED"), 0);
    // A message of another length is refused with answer 100.
    Bytes refused = ask(hex_bytes("220000"));
    EXPECT_EQ(api_message_type(refused.data(), refused.size()), 100);
    EXPECT_EQ(answer_status(refused), 1u);
}

TEST_F(OperationsDaemon, TransferMessagesOnTheBodyChannelGetATransferReply) {
    std::string transfer("QHCT\x01\x00\x01\x00", 8);
    transfer.resize(48, '\0');
    ByteBuffer route;
    ASSERT_TRUE(api_ui_request_encode(route, {9, "", transfer}));
    Bytes answer = ask(bytes_of(route));
    ASSERT_EQ(api_message_type(answer.data(), answer.size()), 107);
    std::string body = answer_ref(answer, 16);
    // The last field read below is the four bytes at 36, so 40 bytes are the least that may be
    // parsed.
    ASSERT_GE(body.size(), 40u);
    EXPECT_EQ(body.compare(0, 4, "QHCT"), 0);
    const auto* b = reinterpret_cast<const uint8_t*>(body.data());
    EXPECT_EQ(bytebuf_load_u16(b + 6), 1u); // a message follows
    uint32_t at = bytebuf_load_u32(b + 32), length = bytebuf_load_u32(b + 36);
    // The message must end exactly where the body ends, which lets substr below take everything
    // from its start.
    ASSERT_EQ(uint64_t(at) + length, body.size());
    // No export has this identifier.
    EXPECT_EQ(body.substr(at), "The shared container is no longer available.");
}
