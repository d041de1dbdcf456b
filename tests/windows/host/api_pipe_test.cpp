// The API pipe handler over an in-memory client, with the real registry request function on a
// temporary registry behind it.
#include "windows/host/api_pipe.h"

#include "common/api_messages.h"
#include "containers/container_request.h"
#include "memory_peer.h"
#include "tests/common/temp_folder.h"
#include "windows/host/registry_request.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// What the hooks did, for the tests to count. The value of locked is the depth of the host lock: 1
// inside it, and 0 again after a client has been served.
struct FakeHost {
    std::string registry;
    bool sync_result = true;
    int syncs = 0, changes = 0, wakes = 0, locked = 0;
    std::vector<std::string> log;
};

// The hooks are plain function pointers, so the lambdas capture nothing and reach the host through
// the context; the host must outlive the hooks. The container hook stays null, which stands for a
// host without containers, and a test that needs one sets it afterwards.
ApiPipeHooks hooks_for(FakeHost& host) {
    ApiPipeHooks h{};
    h.context = &host;
    h.lock = [](void* c) { static_cast<FakeHost*>(c)->locked++; };
    h.unlock = [](void* c) { static_cast<FakeHost*>(c)->locked--; };
    h.registry_request = [](void* c, const uint8_t* m, uint64_t n, ByteBuffer& answer) {
        return registry_request_answer(static_cast<FakeHost*>(c)->registry.c_str(), m, n, answer);
    };
    h.discovery_wake = [](void* c) { static_cast<FakeHost*>(c)->wakes++; };
    h.allowlist_sync = [](void* c) {
        auto* host = static_cast<FakeHost*>(c);
        // The handler has to hold the lock exactly once here. A depth of 0 would mean the sync
        // runs unprotected, and 2 that the lock was taken again.
        EXPECT_EQ(host->locked, 1); // under the host lock
        host->syncs++;
        return host->sync_result;
    };
    h.log = [](void* c, const char* text) { static_cast<FakeHost*>(c)->log.push_back(text); };
    h.changed = [](void* c) {
        auto* host = static_cast<FakeHost*>(c);
        EXPECT_EQ(host->locked, 1);
        host->changes++;
    };
    return h;
}

// Four bytes of length come first, lowest byte first, and do not count themselves: a message of 3
// bytes makes a frame of 7.
std::string frame(const std::string& message) {
    std::string out(4, '\0');
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(out.data()), uint32_t(message.size()));
    return out + message;
}

// Each piece stands for one arrival of bytes from the client, so a test can cut a frame wherever
// it likes. The call returns when the handler is done with the client, and by then every lock must
// have been released.
std::string serve(FakeHost& host, const std::vector<std::string>& pieces) {
    MemoryPeer peer(pieces);
    auto stream = memory_stream(peer);
    api_pipe_serve(*stream, hooks_for(host));
    EXPECT_EQ(host.locked, 0);
    return peer.written;
}

std::string as_text(const ByteBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data), b.length);
}

// The flags value 8 belongs to the unit: a test below clears it while the unit stays, and expects
// the command to be refused.
std::string backend_upsert() {
    ApiBackendUpsertRequest r;
    r.flags = 8;
    r.backend_id = "org.ex.a";
    r.unit = "\\MyApp";
    ByteBuffer b;
    EXPECT_TRUE(api_backend_upsert_encode(b, r));
    std::string out = as_text(b);
    bytebuf_free(b);
    return out;
}

// The answer inside a written frame.
std::string unframed(const std::string& written) {
    if (written.size() < 4) return "";
    uint32_t n = bytebuf_load_u32(reinterpret_cast<const uint8_t*>(written.data()));
    EXPECT_EQ(written.size(), 4u + n);
    return written.substr(4);
}

} // namespace

TEST(ApiPipe, FramesAndTheirAnswers) {
    TempFolder folder;
    FakeHost host{folder.file("registry.qrwa")};
    // A message starts with a type of two bytes, so an announced length of 1 cannot hold one. The
    // handler ends without an answer, as it does for a frame that breaks off.
    std::string bad_length(4, '\0');
    bad_length[0] = 1;
    EXPECT_EQ(serve(host, {bad_length + "x"}), "");
    EXPECT_EQ(serve(host, {frame(backend_upsert()).substr(0, 20)}), ""); // the client hung up

    // Type 34 (0x22) with nothing behind it asks for the directory. The length is given to the
    // string constructor because the message contains a zero byte, where a plain literal would
    // end.
    std::string document = unframed(serve(host, {frame(std::string("\x22\x00", 2))}));
    ASSERT_EQ(document.size(), 48u);
    EXPECT_EQ(document.substr(0, 4), "QHED");
    EXPECT_EQ(bytebuf_load_u32(reinterpret_cast<const uint8_t*>(document.data()) + 4), 1u);

    // Type 34 with a body is not the directory request: the request function refuses it.
    std::string refused = unframed(serve(host, {frame(std::string("\x22\x00\x00", 3))}));
    ApiCommandAnswer answer;
    std::string error;
    ASSERT_TRUE(api_command_answer_decode(reinterpret_cast<const uint8_t*>(refused.data()),
                                          refused.size(), answer, error));
    EXPECT_EQ(answer.status, 1u);
    EXPECT_EQ(answer.message, registry_request_unsupported);

    // No container host yet: a container request still gets its answer type.
    ApiContainerRequest request;
    ByteBuffer encoded;
    ASSERT_TRUE(api_container_request_encode(encoded, request));
    std::string container = unframed(serve(host, {frame(as_text(encoded))}));
    bytebuf_free(encoded);
    ApiContainerAnswer reply;
    ASSERT_TRUE(api_container_answer_decode(reinterpret_cast<const uint8_t*>(container.data()),
                                            container.size(), reply, error));
    EXPECT_EQ(reply.status, 1u);
    EXPECT_EQ(reply.message, api_pipe_no_discovery);
    // Neither the directory, the refused message nor the container request may start an allowlist
    // sync.
    EXPECT_EQ(host.syncs, 0);
}

TEST(ApiPipe, ASuccessfulCommandSyncsAndBumpsTheGeneration) {
    TempFolder folder;
    FakeHost host{folder.file("registry.qrwa")};
    std::string message = backend_upsert();
    // The frame arrives in pieces; the answer comes only after the whole message.
    std::string framed = frame(message);
    // The first cut falls inside the length prefix. The second piece brings its last byte and four
    // bytes of the message, so both the prefix and the body have to be collected over several
    // reads.
    std::string written = serve(host, {framed.substr(0, 3), framed.substr(3, 5), framed.substr(8)});
    ASSERT_GE(unframed(written).size(), 22u);
    EXPECT_EQ(host.syncs, 1);
    EXPECT_EQ(host.changes, 1);
    EXPECT_TRUE(host.log.empty());

    // The registry has already been changed when the sync fails, so the failure is only logged and
    // the change still counts.
    host.sync_result = false;
    serve(host, {framed});
    EXPECT_EQ(host.log, std::vector<std::string>{api_pipe_sync_failed});
    EXPECT_EQ(host.changes, 2);

    // A refused command changes nothing.
    message[2] = 0; // flags 0 with a unit
    serve(host, {frame(message)});
    EXPECT_EQ(host.syncs, 2);
    EXPECT_EQ(host.changes, 2);
    EXPECT_EQ(host.wakes, 0);
}

TEST(ApiPipe, OnlyCarriedOutChangingContainerOperationsBumpTheGeneration) {
    TempFolder folder;
    FakeHost host{folder.file("registry.qrwa")};
    struct Reply {
        uint32_t status;
        bool taken = true;
    };
    // Static, because the hook below is a lambda without captures and can use a static variable
    // but not a local one.
    static Reply next{0};
    ApiPipeHooks h = hooks_for(host);
    h.container_request = [](void*, const uint8_t*, uint64_t, ByteBuffer& reply) {
        // False means the request was not carried out; the client then still gets an answer, with
        // status 1.
        return next.taken && api_container_answer_build(reply, next.status, "", nullptr, 0);
    };
    // The last column is the running total and not the change of one case. It rises for start and
    // delete. The reading operations leave it alone, and so do a stop that answers status 1 and a
    // restart that is not taken.
    struct Case {
        const char* operation;
        uint32_t status;
        bool taken;
        int changes; // after the case
    } cases[] = {
        {"start", 0, true, 1},   {"list", 0, true, 1},
        {"appLogs", 0, true, 1}, {"containerStorage", 0, true, 1},
        {"stop", 1, true, 1},    {"restart", 0, false, 1},
        {"delete", 0, true, 2},
    };
    for (const Case& c : cases) {
        uint16_t code = 0;
        // Looks the code up by its name, so the table does not depend on the numbering. The loop
        // has no other end, so each name in the table must be one the function knows.
        while (std::strcmp(container_operation_name(code), c.operation) != 0)
            code++;
        ApiContainerRequest request;
        request.operation = code;
        ByteBuffer encoded;
        ASSERT_TRUE(api_container_request_encode(encoded, request));
        next = {c.status, c.taken};
        MemoryPeer peer({frame(as_text(encoded))});
        bytebuf_free(encoded);
        auto stream = memory_stream(peer);
        api_pipe_serve(*stream, h);
        ApiContainerAnswer reply;
        std::string error;
        std::string answer = unframed(peer.written);
        ASSERT_TRUE(api_container_answer_decode(reinterpret_cast<const uint8_t*>(answer.data()),
                                                answer.size(), reply, error))
            << c.operation;
        EXPECT_EQ(reply.status, c.taken ? c.status : 1u) << c.operation;
        EXPECT_EQ(host.changes, c.changes) << c.operation;
    }
}
