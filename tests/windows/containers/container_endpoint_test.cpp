// The endpoint's rules that make no system call: identifiers, the app operation's texts and
// command lines, the app lookup in a backends overview, and the reply with its snapshot.
#include "windows/containers/winctr_container_request.h"

#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ContainerEndpoint, IdentifierForms) {
    // Hyphens may stand in other places, as the third form shows, but there must be exactly 32
    // hexadecimal digits, and an opening brace needs its closing one. The result is in lower case
    // with hyphens after digits 8, 12, 16 and 20.
    struct Case {
        const char* text;
        const char* normalised; // null: refused
    } cases[] = {
        {"{0F8E2A4C-1111-4222-8333-944455556666}", "0f8e2a4c-1111-4222-8333-944455556666"},
        {"0f8e2a4c111142228333944455556666", "0f8e2a4c-1111-4222-8333-944455556666"},
        {"0f8e2a4c11114222-8333-9444-5555-6666", "0f8e2a4c-1111-4222-8333-944455556666"},
        {"0f8e2a4c1111422283339444555566667", nullptr}, // 33 digits
        {"0f8e2a4c-1111-4222-8333-94445555666g", nullptr},
        {"{0f8e2a4c-1111-4222-8333-944455556666", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        // Room for 32 digits, 4 hyphens and the terminating zero.
        char out[37];
        bool ok = ctrhost_identifier_normalize(c.text, out);
        EXPECT_EQ(ok, c.normalised != nullptr) << c.text;
        if (ok && c.normalised) EXPECT_STREQ(out, c.normalised);
    }
}

TEST(ContainerEndpoint, ServiceAndUnitNames) {
    // These lie on both sides of the longest accepted name, 255 characters. For units the suffix
    // counts too: 247 + 8 = 255 passes and 248 + 8 = 256 does not.
    std::string long_id(255, 'a'), too_long_id(256, 'a');
    struct Case {
        std::string text;
        // In these cases each valid unit name is also a valid service id, but a unit must end in
        // .service with something before it. So notes.socket passes only as an id. A leading
        // hyphen fails both; systemctl would read it as an option.
        bool service, unit;
    } cases[] = {
        {"org.example.Notes", true, false},
        {"notes.service", true, true},
        {"a.service", true, true},
        {".service", false, false},
        {"-notes", false, false},
        {"notes app.service", false, false},
        {"notes;reboot.service", false, false},
        {"notes.socket", true, false},
        {long_id, true, false},
        {too_long_id, false, false},
        {std::string(247, 'u') + ".service", true, true},
        {std::string(248, 'u') + ".service", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ctrhost_service_id_valid(c.text.c_str()), c.service) << c.text;
        EXPECT_EQ(ctrhost_unit_name_valid(c.text.c_str()), c.unit) << c.text;
    }
}

// Joins without quoting, so an argument that holds a space looks like two words in the expected
// texts, as "My Linux" does below.
std::string joined(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& a : arguments)
        line += (line.empty() ? "" : " ") + a;
    return line;
}

TEST(ContainerEndpoint, AppCommandLines) {
    // The first flag picks the system scope, which runs as root with --system; without it the
    // command uses --user and names no Linux user. The last flag asks for the socket unit, whose
    // name is the service's with .service replaced by .socket.
    EXPECT_EQ(joined(ctrhost_app_command("Debian", true, "restart", "notes.service", true)),
              "--distribution Debian --user root --exec /usr/bin/systemctl --system restart "
              "notes.service notes.socket");
    EXPECT_EQ(joined(ctrhost_app_command("Debian", true, "restart", "notes.service", false)),
              "--distribution Debian --user root --exec /usr/bin/systemctl --system restart "
              "notes.service");
    EXPECT_EQ(joined(ctrhost_app_command("My Linux", false, "stop", "a-b.service", true)),
              "--distribution My Linux --exec /usr/bin/systemctl --user stop a-b.service "
              "a-b.socket");
    // Start leaves the socket unit out even when it is asked for, unlike restart and stop.
    EXPECT_EQ(joined(ctrhost_app_command("Debian", false, "start", "notes.service", true)),
              "--distribution Debian --exec /usr/bin/systemctl --user start notes.service");
    EXPECT_STREQ(ctrhost_app_verb("restartApp"), "restart");
    // Only operation names are translated, so a bare systemctl verb gives null.
    EXPECT_EQ(ctrhost_app_verb("restart"), nullptr);
}

// The command lines an app operation ran, and which of them fail.
struct FakeRunner {
    std::vector<std::string> lines;
    // One result per run, in order. A run past the end of the list counts as failed, so an
    // unexpected extra run cannot pass as a success.
    std::vector<bool> results;
    static bool run(void* context, const std::vector<std::string>& arguments) {
        auto* runner = static_cast<FakeRunner*>(context);
        runner->lines.push_back(joined(arguments));
        size_t n = runner->lines.size() - 1;
        return n < runner->results.size() && runner->results[n];
    }
};

TEST(ContainerEndpoint, AppOperationTriesWithoutTheSocketUnitOnce) {
    const std::string with = "--distribution Debian --user root --exec /usr/bin/systemctl --system "
                             "restart notes.service notes.socket";
    const std::string without = "--distribution Debian --user root --exec /usr/bin/systemctl "
                                "--system restart notes.service";
    // The second try exists only to drop the socket unit. Start never names one, so its first
    // failure is final and the true behind it in the list is not used. Restart gives up after the
    // second failure.
    struct Case {
        const char* verb;
        std::vector<bool> results;
        bool ok;
        size_t runs;
    } cases[] = {
        {"restart", {true}, true, 1},
        {"restart", {false, true}, true, 2},
        {"restart", {false, false}, false, 2},
        {"start", {false, true}, false, 1},
    };
    for (const Case& c : cases) {
        FakeRunner runner{{}, c.results};
        EXPECT_EQ(ctrhost_app_command_run("Debian", true, c.verb, "notes.service", FakeRunner::run,
                                          &runner),
                  c.ok)
            << c.verb << c.results.size();
        // Stops the test on a wrong count, because the lines are indexed below.
        ASSERT_EQ(runner.lines.size(), c.runs);
        if (std::string(c.verb) == "restart") {
            EXPECT_EQ(runner.lines[0], with);
            if (c.runs == 2) EXPECT_EQ(runner.lines[1], without);
        }
    }
}

// An overview answer as the app manager writes it: references inside each app record.
std::string overview(const std::vector<std::vector<std::string>>& apps) {
    std::vector<std::string> records;
    for (const auto& app : apps) {
        // The fixed part of a record is 124 bytes, and the texts follow it. Fields that the test
        // does not set stay zero.
        std::string record(124, '\0');
        // service_id at 0, unit_name at 16, scope at 32.
        const int positions[3] = {0, 16, 32};
        // Each reference is an offset from the record's start and then a size. For notes,
        // notes-user.service and user these are 124 and 5, 129 and 18, 147 and 4, which makes a
        // record of 151 bytes. The address is taken anew in each round because appending may move
        // the string's storage.
        for (int i = 0; i < 3; i++) {
            uint8_t* at = reinterpret_cast<uint8_t*>(&record[positions[i]]);
            bytebuf_store_u32(at, static_cast<uint32_t>(record.size()));
            bytebuf_store_u32(at + 4, static_cast<uint32_t>(app[i].size()));
            record += app[i];
        }
        records.push_back(record);
    }
    // The head is 12 bytes with the record count at offset 8, followed by an 8-byte reference per
    // record, counted from the body's start. With three records the first one begins at 12 + 24 =
    // 36.
    std::string body(12 + 8 * records.size(), '\0');
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(&body[8]), static_cast<uint32_t>(records.size()));
    for (size_t i = 0; i < records.size(); i++) {
        uint8_t* at = reinterpret_cast<uint8_t*>(&body[12 + 8 * i]);
        bytebuf_store_u32(at, static_cast<uint32_t>(body.size()));
        bytebuf_store_u32(at + 4, static_cast<uint32_t>(records[i].size()));
        body += records[i];
    }
    return body;
}

TEST(ContainerEndpoint, OverviewUnitByServiceAndScope) {
    std::string body = overview({{"notes", "notes-user.service", "user"},
                                 {"notes", "notes.service", "system"},
                                 {"files", "files.service", "user"}});
    const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
    std::string unit;
    // Two records share the service id notes, so only the scope can tell them apart; the user
    // record comes first and must be passed over.
    EXPECT_TRUE(ctrhost_overview_unit(bytes, body.size(), "notes", "system", unit));
    EXPECT_EQ(unit, "notes.service");
    EXPECT_TRUE(ctrhost_overview_unit(bytes, body.size(), "notes", "user", unit));
    EXPECT_EQ(unit, "notes-user.service");
    EXPECT_FALSE(ctrhost_overview_unit(bytes, body.size(), "files", "system", unit));
    EXPECT_FALSE(ctrhost_overview_unit(bytes, body.size(), "missing", "user", unit));
    // A record whose reference reaches past it is skipped, not read.
    std::string broken = body;
    // Cutting the count to 1 leaves only the damaged record in view, so no other record can match
    // by chance.
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(&broken[8]), 1);
    uint32_t record_at = bytebuf_load_u32(reinterpret_cast<const uint8_t*>(&broken[12]));
    // Offset 20 is the size half of the unit name's reference at 16. The service id and scope
    // still match, so the lookup fails because of this size alone.
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(&broken[record_at + 20]), 100000);
    EXPECT_FALSE(ctrhost_overview_unit(reinterpret_cast<const uint8_t*>(broken.data()),
                                       broken.size(), "notes", "user", unit));
    // 11 bytes are one fewer than the head needs, so even the count must not be read.
    EXPECT_FALSE(ctrhost_overview_unit(bytes, 11, "notes", "user", unit));
}

// Uses EXPECT because GoogleTest's ASSERT macros need a function that returns void; a caller
// therefore goes on after a failed decode. The type is read at offset 0, so this reply carries no
// length prefix.
ApiContainerAnswer decoded(const ByteBuffer& reply) {
    ApiContainerAnswer answer;
    std::string error;
    EXPECT_TRUE(api_container_answer_decode(reply.data, reply.length, answer, error)) << error;
    EXPECT_EQ(bytebuf_load_u16(reply.data), 109);
    return answer;
}

TEST(ContainerEndpoint, ReplyCarriesResultAndSnapshot) {
    ValuePtr snapshot(value_new_object());
    value_object_set_text(snapshot.get(), "hostPlatform", "windows");
    ByteBuffer snapshot_bytes;
    ASSERT_TRUE(qrwv_encode(snapshot.get(), snapshot_bytes));
    ValuePtr result(value_new_object());
    value_object_set_bool(result.get(), "built", true);
    ValuePtr empty(value_new_object());

    ByteBuffer reply;
    ASSERT_TRUE(ctrhost_reply_write(true, nullptr, result.get(), snapshot_bytes.data,
                                    snapshot_bytes.length, reply));
    ApiContainerAnswer answer = decoded(reply);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_TRUE(answer.message.empty());
    EXPECT_EQ(answer.snapshot, std::string(reinterpret_cast<const char*>(snapshot_bytes.data),
                                           snapshot_bytes.length));
    EXPECT_FALSE(answer.result.empty());

    // An empty result is no document; no snapshot is none.
    ASSERT_TRUE(ctrhost_reply_write(true, nullptr, empty.get(), nullptr, 0, reply));
    answer = decoded(reply);
    EXPECT_TRUE(answer.result.empty());
    EXPECT_TRUE(answer.snapshot.empty());
    // The buffer held a longer reply before this, so each write replaces the content instead of
    // adding to it. What remains is the size of a reply with no message, result or snapshot.
    EXPECT_EQ(reply.length, 30u);

    ASSERT_TRUE(ctrhost_reply_write(false, nullptr, result.get(), snapshot_bytes.data,
                                    snapshot_bytes.length, reply));
    answer = decoded(reply);
    // A failure without a message gets a general one, and the snapshot is left out although its
    // bytes were passed in.
    EXPECT_EQ(answer.status, 1u);
    EXPECT_EQ(answer.message, "The container operation failed.");
    EXPECT_TRUE(answer.snapshot.empty());

    // Snapshot bytes that do not decode are never sent.
    const uint8_t broken[] = {'Q', 'R', 'W', 'V', 9};
    // The whole write is refused; the reply is not sent on with the snapshot quietly left out.
    EXPECT_FALSE(ctrhost_reply_write(true, nullptr, nullptr, broken, sizeof broken, reply));
    bytebuf_free(reply);
    bytebuf_free(snapshot_bytes);
}

TEST(ContainerEndpoint, SnapshotAttachedByOperation) {
    // The choice rests on the operation's name alone. Whether the operation succeeded is settled
    // later, when the reply is written, and a failed one drops the snapshot there.
    for (const char* op : {"publishSocket", "appLogs", "supportImage", "configure"})
        EXPECT_FALSE(ctrhost_operation_attaches_snapshot(op)) << op;
    for (const char* op : {"list", "start", "cleanContainerStorage", "finishImport"})
        EXPECT_TRUE(ctrhost_operation_attaches_snapshot(op)) << op;
}

} // namespace
