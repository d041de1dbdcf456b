// The real quernhavend's scheduled update check, run as the test user against the local HTTPS
// server: the first overview starts it off the reactor, a later overview shows the product's
// own backend as "update available" with the latest version.
#include "common/api_messages.h"
#include "common/registry_file.h"
#include "tests/daemon/daemon_test_support.h"
#include "tests/daemon/update_check_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using update_test::read_file;
using update_test::write_file;

// Reads as 0 when the four bytes do not fit in the string, so the record count of a short or empty
// body is 0 and the loop over it ends at once.
uint32_t u32_at(const std::string& s, size_t at) {
    return at + 4 <= s.size() ? bytebuf_load_u32(reinterpret_cast<const uint8_t*>(s.data() + at))
                              : 0;
}
// A reference is two u32 values, offset then length, with the offset counted from the start of the
// record passed in. The sum is made in 64 bits so that a large pair cannot wrap round and pass the
// check.
std::string ref_at(const std::string& record, size_t at) {
    uint32_t offset = u32_at(record, at), length = u32_at(record, at + 4);
    if (static_cast<uint64_t>(offset) + length > record.size()) return "<outside>";
    return record.substr(offset, length);
}

// The app record of the product's own backend in route 1's answer.
std::string own_record(const std::string& socket) {
    // A failed exchange, a bad answer and a missing record all give an empty string, so the
    // polling loop in the test can simply ask again.
    ByteBuffer b;
    api_ui_request_encode(b, {1, "", ""});
    Bytes message;
    if (exchange(socket, Bytes(b.data, b.data + b.length), message) != Reply::answer) return "";
    ApiUiAnswer answer;
    std::string error;
    if (!api_ui_answer_decode(message.data(), message.size(), answer, error)) return "";
    // The count is at 8 and the references follow from 12, eight bytes apart: record 2 is at 12 +
    // 8 * 2 = 28.
    for (uint32_t i = 0; i < u32_at(answer.body, 8); i++) {
        std::string app = ref_at(answer.body, 12 + 8 * i);
        if (ref_at(app, 0) == "org.quernhaven.QuernHaven") return app;
    }
    return "";
}

TEST(UpdateCheckDaemon, TheOverviewShowsAnUpdateOneOverviewLater) {
    QH_REQUIRE_TEST_HOME(user, home);
    QH_START_HTTPS(server);
    server.put("base/latest/version.txt", "2.0\n");
    // The CA is handed over in two ways, so the download works with curl as well as with wget.
    std::string wgetrc = server.folder.file("wgetrc");
    write_file(wgetrc, "ca_certificate = " + server.ca + "\n");
    std::string product = home.state + "/quernhaven";
    write_file(product + "/quern-haven/version", "1.0\n");
    // write_file made these folders as the user running the test. The daemon runs as the test user
    // and has to put its stamp files here, so both folders change owner.
    ASSERT_EQ(chown((product + "/quern-haven").c_str(), user.uid, user.gid), 0);
    ASSERT_EQ(chown(product.c_str(), user.uid, user.gid), 0);

    std::string registry = home.home + "/registry.qrwa";
    RegistryModel model;
    // Registers the product's own id, which gives own_record a record to find.
    ASSERT_TRUE(
        registry_backend_upsert(model, "org.quernhaven.QuernHaven", "Quern Haven", "", "", false));
    std::string error;
    ASSERT_TRUE(registry_save(model, registry.c_str(), error)) << error;
    ASSERT_EQ(chown(registry.c_str(), user.uid, user.gid), 0);

    DaemonProcess process;
    ASSERT_TRUE(daemon_start(process, user, home,
                             {"--database", registry, "--system-database", "", "--public-base-url",
                              server.base() + "/base/"},
                             {"CURL_CA_BUNDLE=" + server.ca, "WGETRC=" + wgetrc}));
    std::string socket = home.runtime + "/quernhavend-api";
    ASSERT_TRUE(wait_for_socket(socket)) << process.log();

    // This request is also what starts the check. In an app record 40 holds the state, 84 the
    // installed version and 92 the latest one.
    std::string first = own_record(socket);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(ref_at(first, 84), "1.0");
    EXPECT_NE(ref_at(first, 40), "update available") << "the check runs off the reactor";

    std::string later;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Repeats the overview every 100 ms for up to 30 seconds, since the download ends at a moment
    // the test cannot know.
    while (std::chrono::steady_clock::now() < deadline) {
        later = own_record(socket);
        if (ref_at(later, 40) == "update available") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(ref_at(later, 40), "update available") << process.log();
    EXPECT_EQ(ref_at(later, 84), "1.0");
    EXPECT_EQ(ref_at(later, 92), "2.0");
    std::string log = read_file(server.log);
    // No stamp existed at the start, so the longest schedule, month, was due and is the one named
    // in the query.
    EXPECT_NE(log.find("GET /base/latest/version.txt?heartbeat=month&os=linux&"), std::string::npos)
        << log;
    EXPECT_NE(log.find("&libc=musl&appVersion=1.0"), std::string::npos) << log;
    // A monthly check also counts as the weekly and the daily one, so all three stamps must be
    // there.
    for (const char* schedule : {"day", "week", "month"}) {
        EXPECT_FALSE(
            read_file(product + "/quern-haven/last-update-check-" + std::string(schedule)).empty())
            << schedule;
    }
}

} // namespace
