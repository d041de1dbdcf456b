// The real quernhavend's container registry messages and container requests, spoken to in raw
// frames over its socket as the unprivileged test user.
#include "common/api_messages.h"
#include "tests/daemon/daemon_test_support.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes into a vector, so the message outlives the local buffer it was encoded in.
Bytes bytes_of(const ByteBuffer& b) {
    return Bytes(b.data, b.data + b.length);
}

// The identifier goes in as given. Encoding is expected to succeed even for malformed ones such as
// "not-a-uuid", so it is the daemon that refuses them and not the encoder.
Bytes registration(const std::string& id) {
    ApiContainerRegistration r;
    r.field_mask = 127;
    r.cpus = 2;
    r.memory_mb = 512;
    r.created_at = 1700000000123ull;
    r.container_id = id;
    r.display_name = "Web";
    r.provider_id = "docker";
    r.runtime_name = "web";
    ByteBuffer b;
    EXPECT_TRUE(api_container_registration_encode(b, r));
    return bytes_of(b);
}

Bytes unregistration(const std::string& id) {
    ByteBuffer b;
    EXPECT_TRUE(api_container_unregistration_encode(b, {id}));
    return bytes_of(b);
}

// With an empty filter the daemon lists every registered container.
Bytes list(const std::string& filter = "") {
    ByteBuffer b;
    EXPECT_TRUE(api_container_list_encode(b, {filter}));
    return bytes_of(b);
}

// Leaves the identifier and the arguments empty, so a request that needs an identifier fails on
// exactly that.
Bytes container_request(uint16_t operation) {
    ByteBuffer b;
    EXPECT_TRUE(api_container_request_encode(b, {operation, 0, "", ""}));
    return bytes_of(b);
}

// Each test gets a daemon and a home of its own, so registrations do not carry over between tests.
// Members are destroyed in reverse order: the process goes before the home it runs in.
struct ChannelDaemon : ::testing::Test {
    TestUser user;
    TestHome home;
    DaemonProcess process;
    std::string socket;

    // The steps depend on each other: the home needs the user, and the socket path needs the home.
    // Without a test user the test is skipped, while a later failure counts as a real one.
    void SetUp() override {
        std::string reason;
        if (!test_user_get(user, reason)) GTEST_SKIP() << reason;
        ASSERT_TRUE(test_home_create(user, home, reason)) << reason;
        socket = home.runtime + "/quernhavend-api";
        ASSERT_TRUE(daemon_start(process, user, home, {"--system-database", ""}));
        // A started process is not yet listening, so the first message has to wait for the socket.
        // The daemon's log is printed if it never appears.
        ASSERT_TRUE(wait_for_socket(socket)) << process.log();
    }

    // Uses EXPECT because the ASSERT macros can only return from void functions. After a failed
    // exchange the test goes on with whatever answer holds.
    Bytes ask(const Bytes& message) {
        Bytes answer;
        EXPECT_EQ(exchange(socket, message, answer), Reply::answer);
        return answer;
    }
    ApiContainerListAnswer listed(const std::string& filter = "") {
        Bytes answer = ask(list(filter));
        ApiContainerListAnswer decoded;
        std::string error;
        EXPECT_TRUE(api_container_list_answer_decode(answer.data(), answer.size(), decoded, error))
            << error;
        // Reads four bytes at offset 18 of the raw answer, beside the decoded form. That needs 18
        // + 4 = 22 bytes; a shorter answer counts as 0 and fails the comparison with 64.
        EXPECT_EQ(answer.size() >= 22 ? bytebuf_load_u32(answer.data() + 18) : 0u, 64u);
        return decoded;
    }
};

} // namespace

// Follows one container through registration, listing, filtering and removal. The daemon keeps the
// identifier in lower case with dashes, and later messages have to match that form.
TEST_F(ChannelDaemon, ContainerRegisteredInCapitalsIsListedLowerCaseAndRemoved) {
    Bytes answer = ask(registration("0123ABCD-4567-89EF-0123-456789ABCDEF"));
    EXPECT_EQ(api_message_type(answer.data(), answer.size()), 100);
    EXPECT_EQ(answer_status(answer), 0u) << answer_ref(answer, 14);

    ApiContainerListAnswer all = listed();
    ASSERT_EQ(all.status, 0u) << all.message;
    ASSERT_EQ(all.records.size(), 1u);
    const ApiContainerRecord& record = all.records[0];
    EXPECT_EQ(record.container_id, "0123abcd-4567-89ef-0123-456789abcdef");
    EXPECT_EQ(record.display_name, "Web");
    EXPECT_EQ(record.provider_id, "docker");
    EXPECT_EQ(record.runtime_name, "web");
    EXPECT_EQ(record.cpus, 2u);
    EXPECT_EQ(record.memory_mb, 512u);
    EXPECT_EQ(record.created_at, 1700000000123ull);
    // The filter compares in the normalised form too.
    EXPECT_EQ(listed("0123ABCD456789EF0123456789ABCDEF").records.size(), 1u);
    // A valid identifier that is not registered gives an empty list, which shows that the filter
    // is applied.
    EXPECT_EQ(listed("00000000-0000-0000-0000-000000000000").records.size(), 0u);

    answer = ask(unregistration("0123abcd-4567-89ef-0123-456789abcdef"));
    EXPECT_EQ(answer_status(answer), 0u) << answer_ref(answer, 14);
    EXPECT_EQ(listed().records.size(), 0u);

    // Removing the same container again is reported as an error, not accepted silently as already
    // done.
    answer = ask(unregistration("0123abcd-4567-89ef-0123-456789abcdef"));
    EXPECT_EQ(answer_status(answer), 1u);
    EXPECT_EQ(answer_ref(answer, 14), "No container is registered with that identifier.\n");
}

TEST_F(ChannelDaemon, RefusedRegistryMessagesAnswerWithTheirMessage) {
    struct Case {
        Bytes message;
        std::string text;
    };
    // The braces make this identifier invalid although the UUID inside is well formed.
    Bytes no_uuid = unregistration("{0123abcd-4567-89ef-0123-456789abcdef}");
    // The two-byte messages end right after the message type. A cut-off registration has a text of
    // its own, while an unregistration without content is answered like one with a malformed
    // identifier.
    std::vector<Case> cases = {
        {hex_bytes("1f00"), "Invalid container registration.\n"},
        {registration("not-a-uuid"), "A container identifier must be a UUID.\n"},
        // A registration names the container by the plain 36-character form only.
        {registration("{0123ABCD-4567-89EF-0123-456789ABCDEF}"),
         "A container identifier must be a UUID.\n"},
        {no_uuid, "A container identifier must be a UUID.\n"},
        {hex_bytes("2000"), "A container identifier must be a UUID.\n"},
    };
    for (const Case& c : cases) {
        Bytes answer = ask(c.message);
        EXPECT_EQ(api_message_type(answer.data(), answer.size()), 100) << c.text;
        EXPECT_EQ(answer_status(answer), 1u) << c.text;
        EXPECT_EQ(answer_ref(answer, 14), c.text);
    }
    // A refused list request comes back in the list answer's own type, 108. Its text is referenced
    // at offset 6 instead of 14 and has no final line feed.
    Bytes answer = ask(hex_bytes("2100"));
    EXPECT_EQ(api_message_type(answer.data(), answer.size()), 108);
    EXPECT_EQ(answer_status(answer), 1u);
    EXPECT_EQ(answer_ref(answer, 6), "Invalid container list request.");
}

TEST_F(ChannelDaemon, BodyChannelAnswersRegistryMessagesWithTheWholeAnswer) {
    ByteBuffer route;
    // The explicit length 2 keeps the zero byte, which would otherwise end the string after \x1f.
    ASSERT_TRUE(api_ui_request_encode(route, {9, "", std::string("\x1f\x00", 2)}));
    Bytes answer = ask(bytes_of(route));
    ASSERT_EQ(api_message_type(answer.data(), answer.size()), 107);
    // Two statuses are nested here. The outer 200 says only that the route delivered an answer;
    // the refusal is status 1 inside the body, with the same text as over the plain socket.
    EXPECT_EQ(answer_status(answer), 200u);
    std::string body = answer_ref(answer, 16);
    ApiCommandAnswer inner;
    std::string error;
    ASSERT_TRUE(api_command_answer_decode(reinterpret_cast<const uint8_t*>(body.data()),
                                          body.size(), inner, error))
        << error;
    EXPECT_EQ(inner.status, 1u);
    EXPECT_EQ(inner.message, "Invalid container registration.\n");
}

TEST_F(ChannelDaemon, ContainerRequestsGetTheParseMessageInAReply) {
    struct Case {
        Bytes message;
        std::string text;
    };
    // An otherwise valid request cut to 23 bytes has to be refused as a whole, before its
    // operation or identifier is considered.
    Bytes short_request = container_request(0);
    short_request.resize(23);
    // All these requests have an empty identifier, yet operation 31 gets the unsupported message.
    // The operation is therefore judged before the identifier, which only 13 and 9 get as far as.
    std::vector<Case> cases = {
        {short_request, "The container request is invalid."},
        {container_request(31), "This container operation is not supported on this server."},
        {container_request(13), "The container identifier is invalid."},
        {container_request(9), "The container identifier is invalid."},
    };
    for (const Case& c : cases) {
        Bytes answer = ask(c.message);
        ASSERT_EQ(api_message_type(answer.data(), answer.size()), 109) << c.text;
        EXPECT_EQ(answer_status(answer), 1u) << c.text;
        EXPECT_EQ(answer_ref(answer, 6), c.text);
    }
}
