// The web routes of the real quernhavend, run as the unprivileged test user: the change
// long-poll, the home-layout record and its conversion, the log tail and the folder listing.
#include "common/api_messages.h"
#include "common/home_layout.h"
#include "common/registry_file.h"
#include "common/registry_frontend.h"
#include "daemon/web_files.h"
#include "tests/daemon/daemon_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Holds a running daemon with the paths it was given. A test that restarts the daemon makes a new
// one in each round.
struct WebDaemon {
    DaemonProcess process;
    std::string socket, registry;
};

::testing::AssertionResult start(WebDaemon& d, const TestUser& user, const TestHome& home) {
    d.socket = home.runtime + "/quernhavend-api";
    // The registry does not have to exist when the daemon starts. Several tests create it later,
    // and that is the change they wait for.
    d.registry = home.home + "/registry.qrwa";
    if (!daemon_start(d.process, user, home, {"--database", d.registry, "--system-database", ""}))
        return ::testing::AssertionFailure() << "fork failed";
    // The fork returning says little; the daemon can take requests once its socket is there. A
    // failure carries the log to show why it is not.
    if (!wait_for_socket(d.socket))
        return ::testing::AssertionFailure() << "no socket; log:\n" << d.process.log();
    return ::testing::AssertionSuccess();
}

// The routes used here are 1 for the overview, 2 for a log tail, 6 for a folder, 7 for the
// long-poll, 11 and 12 for reading and saving the layout, and 13 for the container snapshot.
Bytes ui_request(uint16_t route, const std::string& query, const std::string& body = "") {
    ByteBuffer b;
    api_ui_request_encode(b, {route, query, body});
    return Bytes(b.data, b.data + b.length);
}

// A message that cannot be decoded marks the test as failed but does not end it; the caller goes
// on with whatever the answer holds.
ApiUiAnswer decode(const Bytes& message) {
    ApiUiAnswer answer;
    std::string error;
    EXPECT_TRUE(api_ui_answer_decode(message.data(), message.size(), answer, error)) << error;
    return answer;
}

ApiUiAnswer ui(const WebDaemon& d, uint16_t route, const std::string& query,
               const std::string& body = "") {
    Bytes message;
    EXPECT_EQ(exchange(d.socket, ui_request(route, query, body), message), Reply::answer);
    return decode(message);
}

// Bytes past the end read as 0 instead of out of bounds, so a short answer fails the comparison
// that follows and does not crash the test.
uint32_t u32_at(const std::string& s, size_t at) {
    return at + 4 <= s.size() ? bytebuf_load_u32(reinterpret_cast<const uint8_t*>(s.data() + at))
                              : 0;
}
uint64_t u64_at(const std::string& s, size_t at) {
    return at + 8 <= s.size() ? bytebuf_load_u64(reinterpret_cast<const uint8_t*>(s.data() + at))
                              : 0;
}
double f64_at(const std::string& s, size_t at) {
    uint64_t bits = u64_at(s, at);
    double d;
    // The bits are copied because reading an integer as a double through a cast pointer is
    // undefined.
    std::memcpy(&d, &bits, sizeof d);
    return d;
}
// A reference counted from the start of `record`.
std::string ref_at(const std::string& record, size_t at) {
    uint32_t offset = u32_at(record, at), length = u32_at(record, at + 4);
    // The sum is made in 64 bits so that it cannot wrap. A reference that points outside gives a
    // text that matches none of the expected values.
    if (static_cast<uint64_t>(offset) + length > record.size()) return "<outside>";
    return record.substr(offset, length);
}

// In flags 1 means the backends changed, 2 the log, 8 the home view, and 4 that the wait ended
// without a change. The client sends the stamps back to wait for the next one.
struct ChangeAnswer {
    uint32_t flags = 0;
    uint64_t backends = 0, log = 0, home_view = 0;
    std::string layout;
};
ChangeAnswer change_of(const ApiUiAnswer& answer) {
    EXPECT_EQ(answer.status, 200u) << answer.body;
    // The fixed part is 40 bytes: flags at 0, three stamps at 8, 16 and 24, and the reference to
    // the layout at 32.
    EXPECT_GE(answer.body.size(), 40u);
    return {u32_at(answer.body, 0), u64_at(answer.body, 8), u64_at(answer.body, 16),
            u64_at(answer.body, 24), ref_at(answer.body, 32)};
}

// A long-poll sent and left waiting.
struct Waiter {
    // Owns the descriptor and closes it at the end. It must not be copied, as both copies would
    // close the same number.
    int fd = -1;
    ~Waiter() {
        if (fd >= 0) close(fd);
    }
};
// Returns once the request is sent, without reading an answer. The descriptor goes to the waiter
// first, so it is closed even when the send fails.
bool wait_begin(const WebDaemon& d, const std::string& query, Waiter& w) {
    w.fd = connect_unix(d.socket);
    return w.fd >= 0 && send_frame(w.fd, ui_request(7, query));
}

void write_file(const std::string& path, const std::string& bytes, const TestUser& user) {
    // Appends, unlike the helper of the same name in the update tests. Tests that make a log grow
    // depend on it, and a test that wants new content must unlink the file first.
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
    ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
}

void save_registry(const std::string& path, const TestUser& user,
                   const std::vector<std::string>& logs = {}, const std::string& icon = "") {
    RegistryModel model;
    // One backend with two endpoints: main has no address, and web has the address, port and path
    // from which the overview builds a URL.
    ASSERT_TRUE(registry_backend_upsert(model, "svc", "Service", "", "", false));
    ASSERT_TRUE(registry_frontend_upsert(model, "main", "svc", "Main", 0, 1, 0, "", 0, "", "",
                                         icon.c_str(), false));
    ASSERT_TRUE(registry_frontend_upsert(model, "web", "svc", "Web", 1, 1, 0, "127.0.0.1", 8080,
                                         "/", "", "", false));
    for (const std::string& log : logs)
        ASSERT_TRUE(registry_log_path_set(model, log.c_str(), "svc"));
    std::string error;
    ASSERT_TRUE(registry_save(model, path.c_str(), error)) << error;
    // The file was saved by the user running the test, so it is handed to the user the daemon runs
    // as.
    ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
}

std::string layout_with_name(uint64_t revision, const std::string& key, const std::string& name) {
    ByteBuffer b;
    bytebuf_append(b, "QHLAY002", 8);
    bytebuf_append_zeros(b, 8);
    // The revision is written into the zeros at 8 only after they were appended, because appending
    // may move the buffer.
    bytebuf_store_u64(b.data + 8, revision);
    // Three empty lists come first, then a list of names with the one key and its name. Without
    // the zeros the counts would be read from the wrong place.
    for (int i = 0; i < 3; i++)
        layout_append_u32(b, 0);
    layout_append_u32(b, 1);
    layout_append_string(b, key.data(), key.size());
    layout_append_string(b, name.data(), name.size());
    return std::string(b.c_str(), b.length);
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(WebRoutes, LongPollWakesOnARegistryChangeWithANewBackendsStamp) {
    QH_REQUIRE_TEST_HOME(user, home);
    WebDaemon d;
    ASSERT_TRUE(start(d, user, home));
    // No real stamp is 0, so a request with 0 differs from the current state and is answered at
    // once. This is how the tests get a stamp to wait on.
    ChangeAnswer first = change_of(ui(d, 7, "sinceBackends=0"));
    EXPECT_EQ(first.flags, 1u);
    EXPECT_EQ(first.log, 0u);
    ASSERT_NE(first.backends, 0u);

    Waiter w;
    ASSERT_TRUE(wait_begin(d, "sinceBackends=" + std::to_string(first.backends), w));
    Bytes message;
    // The silence matters: it shows that the request is really waiting before the change is made.
    EXPECT_EQ(read_answer(w.fd, message, 1500), Reply::timeout) << "answered without a change";
    std::string log = home.root + "/svc.log";
    std::string icon = home.root + "/icon.png";
    // The log and the icon are written before the registry that names them, so the overview can
    // already read both when the waiter wakes.
    write_file(log, "12345", user);
    write_file(icon, "\x89PNG-bytes", user);
    save_registry(d.registry, user, {log}, icon);
    auto began = Clock::now();
    ASSERT_EQ(read_answer(w.fd, message, 5000), Reply::answer);
    // Far below the bound of more than 20 seconds at which a waiter is answered anyway, so it was
    // the change that woke it.
    EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(2500));
    ChangeAnswer woken = change_of(decode(message));
    EXPECT_EQ(woken.flags, 1u);
    EXPECT_NE(woken.backends, first.backends);

    // The overview now lists the backend: external, user scope, flag 0x1000, beside the
    // bundled apps that are not installed.
    ApiUiAnswer overview = ui(d, 1, "");
    ASSERT_EQ(overview.status, 200u);
    EXPECT_EQ(ref_at(overview.body, 0), "");
    uint32_t count = u32_at(overview.body, 8);
    // At the least svc and the six bundled ids.
    ASSERT_GE(count, 7u);
    std::string app = ref_at(overview.body, 12);
    EXPECT_EQ(ref_at(app, 0), "svc");
    EXPECT_EQ(ref_at(app, 32), "user");
    EXPECT_EQ(ref_at(app, 40), "external");
    EXPECT_EQ(u32_at(app, 64), 0x1808u);
    // Endpoints of a running (external) backend: one without an address counts as reachable.
    std::string endpoints = ref_at(app, 68);
    // A list starts with its count, and its references follow from 4, eight bytes apart. They
    // count from the start of the list, not of the whole body, so the records are unpacked one
    // level at a time.
    ASSERT_EQ(u32_at(endpoints, 0), 2u);
    std::string main_endpoint = ref_at(endpoints, 4);
    EXPECT_EQ(ref_at(main_endpoint, 0), "Main");
    EXPECT_EQ(ref_at(main_endpoint, 24), icon);
    EXPECT_EQ(ref_at(main_endpoint, 32), "\x89PNG-bytes");
    EXPECT_EQ(ref_at(main_endpoint, 52), "main");
    EXPECT_EQ(u32_at(main_endpoint, 60), 1u);
    std::string web_endpoint = ref_at(endpoints, 12);
    EXPECT_EQ(ref_at(web_endpoint, 52), "web");
    EXPECT_EQ(u32_at(web_endpoint, 48), 8080u);
    // Put together from the address, the port and the path in the registry.
    EXPECT_EQ(ref_at(web_endpoint, 8), "http://127.0.0.1:8080/");
    std::string logs = ref_at(app, 76);
    ASSERT_EQ(u32_at(logs, 0), 1u);
    std::string log_entry = ref_at(logs, 4);
    // Made of the backend's id and the position of the log in its list, which is also what
    // serviceID and logIndex select in route 2.
    EXPECT_EQ(ref_at(log_entry, 0), "backend-log-file:svc:0");
    EXPECT_EQ(ref_at(log_entry, 8), "svc.log");
    EXPECT_EQ(ref_at(log_entry, 16), log);
    // The size of the five bytes written above.
    EXPECT_EQ(u64_at(log_entry, 24), 5u);
    EXPECT_EQ(u32_at(log_entry, 40), 1u);
    // The second reference of the body, at 12 + 8. The registered backend comes before the bundled
    // apps.
    std::string second = ref_at(overview.body, 20);
    EXPECT_EQ(ref_at(second, 0), "org.quernhaven.Gauge");
    EXPECT_EQ(ref_at(second, 40), "available");
    EXPECT_EQ(ref_at(second, 48), "chart.bar.xaxis");
}

TEST(WebRoutes, QuernctlBackendUpsertWakesAWaiterWithinOneTurn) {
    QH_REQUIRE_TEST_HOME(user, home);
    WebDaemon d;
    ASSERT_TRUE(start(d, user, home));
    ChangeAnswer first = change_of(ui(d, 7, "sinceBackends=0"));
    Waiter w;
    ASSERT_TRUE(wait_begin(d, "sinceBackends=" + std::to_string(first.backends), w));
    Bytes message;
    EXPECT_EQ(read_answer(w.fd, message, 1200), Reply::timeout);

    DaemonProcess ctl;
    std::string binary = build_path("ctl/quernctl");
    // The clock starts before quernctl does, so the 3 seconds below also cover its own start and
    // its save.
    auto began = Clock::now();
    ASSERT_TRUE(daemon_spawn(ctl, user, home, test_home_environment(user, home), [&] {
        // The command gets no registry path. The wake shows that it wrote the registry this daemon
        // watches. The list has to end with a null of pointer type, hence the cast.
        execl(binary.c_str(), binary.c_str(), "backend", "upsert", "--backend", "app.one", "--name",
              "One", static_cast<char*>(nullptr));
    }));
    // The exit code is checked first, so a failed command is not mistaken for a waiter that was
    // not woken.
    ASSERT_EQ(ctl.wait_exit(10000), 0) << ctl.log();
    ASSERT_EQ(read_answer(w.fd, message, 5000), Reply::answer);
    EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(3000));
    ChangeAnswer woken = change_of(decode(message));
    EXPECT_EQ(woken.flags, 1u);
    EXPECT_NE(woken.backends, first.backends);
    std::string app = ref_at(ui(d, 1, "").body, 12);
    EXPECT_EQ(ref_at(app, 0), "app.one");
    EXPECT_EQ(ref_at(app, 8), "One");
}

TEST(WebRoutes, LayoutSaveWakesAnOverviewWaiterAndAStaleSaveGets409) {
    QH_REQUIRE_TEST_HOME(user, home);
    WebDaemon d;
    ASSERT_TRUE(start(d, user, home));
    ApiUiAnswer read = ui(d, 11, "");
    ASSERT_EQ(read.status, 200u);
    EXPECT_EQ(read.body, std::string("QHLAY002") + std::string(24, '\0'));
    // The home view's stamp takes in the container snapshot: a snapshot request is answered once
    // the first one is in, so the stamp read next stays until the layout changes.
    ui(d, 13, "");

    ChangeAnswer now = change_of(ui(d, 7, "sinceBackends=0&sinceOverview=0"));
    // The request sent 0 for the home view, so flag 8 is expected exactly when the current stamp
    // is something else.
    EXPECT_EQ(now.flags & 8u, now.home_view != 0 ? 8u : 0u);
    Waiter w;
    ASSERT_TRUE(wait_begin(d,
                           "sinceBackends=" + std::to_string(now.backends) +
                               "&sinceOverview=" + std::to_string(now.home_view),
                           w));
    Bytes message;
    // Shows that the stamps are at rest. A late change in the snapshot would otherwise wake the
    // waiter and look like the save.
    EXPECT_EQ(read_answer(w.fd, message, 1500), Reply::timeout);

    // In a key each part follows its length and a colon: host, user, svc and main become
    // 4:host4:user3:svc4:main.
    std::string body = layout_with_name(0, "4:host4:user3:svc4:main", "Main");
    ApiUiAnswer saved = ui(d, 12, "", body);
    ASSERT_EQ(saved.status, 200u) << saved.body;
    EXPECT_EQ(u64_at(saved.body, 8), 1u);
    ASSERT_EQ(read_answer(w.fd, message, 5000), Reply::answer);
    ChangeAnswer woken = change_of(decode(message));
    // Flag 8 alone: saving the layout must not look like a change of the backends. The new record
    // comes along, so the page needs no second request.
    EXPECT_EQ(woken.flags, 8u);
    EXPECT_NE(woken.home_view, now.home_view);
    EXPECT_EQ(woken.layout, saved.body);

    ApiUiAnswer stale = ui(d, 12, "", body);
    EXPECT_EQ(stale.status, 409u);
    EXPECT_EQ(stale.body, "Layout changed in another client. Reload it before saving.\n");
    // One extra byte at the end. The revision is old as well, yet the answer is 400, so the form
    // is checked before the revision.
    ApiUiAnswer bad = ui(d, 12, "", body + "x");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.body, "Invalid layout document or size.\n");
    // Neither refused save may have touched the stored record.
    EXPECT_EQ(ui(d, 11, "").body, saved.body);
}

TEST(WebRoutes, AWaiterWithNoChangeIsAnsweredAfterTheBound) {
    QH_REQUIRE_TEST_HOME(user, home);
    WebDaemon d;
    ASSERT_TRUE(start(d, user, home));
    ChangeAnswer first = change_of(ui(d, 7, "sinceBackends=0"));
    Waiter w;
    auto began = Clock::now();
    ASSERT_TRUE(wait_begin(d, "sinceBackends=" + std::to_string(first.backends), w));
    Bytes message;
    // Waits longer than the daemon does, so an answer has to come from the daemon and not from
    // this limit.
    ASSERT_EQ(read_answer(w.fd, message, 40000), Reply::answer);
    // The daemon holds a quiet request for at least 24 seconds; a shorter wait would make idle
    // pages ask more often.
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(24000));
    ChangeAnswer late = change_of(decode(message));
    EXPECT_EQ(late.flags, 4u);
    // The stamp is still the same, so the client can wait again with the one it has.
    EXPECT_EQ(late.backends, first.backends);
}

TEST(WebRoutes, OldLayoutRecordsAreConvertedOnceAndSurviveARestart) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string layout = home.home + "/registry.qrwa.layout";
    // The length is given because the text contains zero bytes. The eight bytes after the mark are
    // the revision, lowest byte first, here 5.
    std::string old("QHLAY001\x05\0\0\0\0\0\0\0", 16);
    // Three kinds of old keys: a JSON array in a string, an array whose last part is itself an
    // array in a string, and a key that already has the new form.
    old += R"({"pins":{"home":["[\"host\",\"user\",\"svc\",\"main\"]",)"
           R"("[\"container\",\"c1\",\"app\",\"[\\\"a\\\",\\\"b\\\",\\\"c\\\",1]\"]",)"
           R"("4:host4:user1:x1:y"]},"names":{"[\"host\",\"user\",\"svc\",\"main\"]":"Main"}})";
    write_file(layout, old, user);
    std::string converted;
    // The first run converts the file. The second starts from the result and must give the same
    // bytes, so a converted record is not converted again.
    for (int run = 0; run < 2; run++) {
        WebDaemon d;
        ASSERT_TRUE(start(d, user, home));
        ApiUiAnswer read = ui(d, 11, "");
        ASSERT_EQ(read.status, 200u) << read.body << d.process.log();
        if (run == 0) converted = read.body;
        EXPECT_EQ(read.body, converted);
        EXPECT_EQ(file_text(layout), converted);
        kill(d.process.pid, SIGTERM);
        // The daemon must have ended before the next round starts one on the same file and socket
        // path.
        EXPECT_EQ(d.process.wait_exit(10000), 0);
    }
    // Conversion keeps the revision, so clients that know revision 5 are not taken for out of
    // date.
    EXPECT_EQ(u64_at(converted, 8), 5u);
    LayoutNames names;
    ASSERT_TRUE(layout_validate(reinterpret_cast<const uint8_t*>(converted.data()),
                                converted.size(), &names));
    ASSERT_EQ(names.count, 1u);
    // The keys of names are converted like the pins; otherwise the name would no longer belong to
    // its pin.
    EXPECT_EQ(names.keys[0], "4:host4:user3:svc4:main");
    // The inner array is opened up and a, b and c become parts of their own. The text reads as
    // 9:container, 2:c1, 3:app, 1:a, 1:b, 1:c.
    EXPECT_NE(converted.find("9:container2:c13:app1:a1:b1:c"), std::string::npos);
    EXPECT_NE(converted.find("4:host4:user1:x1:y"), std::string::npos);
}

// Bad JSON, and a record above the size limit: the file stays, the failure is logged.
TEST(WebRoutes, AnOldRecordThatCannotBeConvertedIsLeftAlone) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string layout = home.home + "/registry.qrwa.layout";
    std::string head = std::string("QHLAY001", 8) + std::string(8, '\0');
    for (const std::string& old :
         {head + "{\"pins\": [", head + "{\"groups\":[\"" + std::string(262144, 'g') + "\"]}"}) {
        // write_file appends, so the record of the round before has to go first.
        unlink(layout.c_str());
        write_file(layout, old, user);
        WebDaemon d;
        ASSERT_TRUE(start(d, user, home));
        ApiUiAnswer read = ui(d, 11, "");
        EXPECT_EQ(read.status, 500u);
        EXPECT_EQ(read.body, "Could not read layout storage.\n");
        // The bytes must be unchanged, so the user's old layout is still there to be recovered.
        EXPECT_EQ(file_text(layout), old);
        EXPECT_NE(d.process.log().find("Could not convert the layout record in " + layout + ".\n"),
                  std::string::npos)
            << old.size() << d.process.log();
    }
}

TEST(WebRoutes, ALayoutLockThatCannotBeOpenedLeavesTheOldRecord) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string layout = home.home + "/registry.qrwa.layout";
    std::string old = std::string("QHLAY001", 8) + std::string(8, '\0') + "{}";
    write_file(layout, old, user);
    // A folder at the lock's path cannot be opened for writing. Without the lock the daemon must
    // not convert, as another process could be writing the record.
    ASSERT_EQ(mkdir((layout + ".lock").c_str(), 0755), 0);
    WebDaemon d;
    ASSERT_TRUE(start(d, user, home));
    EXPECT_EQ(ui(d, 11, "").body, "Could not lock layout storage.\n");
    EXPECT_EQ(file_text(layout), old);
    EXPECT_NE(d.process.log().find("Could not lock " + layout + ": Is a directory\n"),
              std::string::npos)
        << d.process.log();
}

TEST(WebRoutes, LogTailOfAGrowingMissingAndFifoFile) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string log = home.root + "/app.log";
    std::string fifo = home.root + "/fifo.log";
    // Opening a FIFO to read normally waits until someone opens it to write. No one does here, so
    // a plain open would stop the whole daemon.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    write_file(log, "0123456789", user);
    WebDaemon d;
    ASSERT_TRUE(start(d, user, home));
    // A FIFO registered as an endpoint icon is not waited on either.
    save_registry(d.registry, user, {log}, fifo);
    ApiUiAnswer overview = ui(d, 1, "");
    ASSERT_EQ(overview.status, 200u);
    // From the inside out: the first app, its list of endpoints at 68, and the first endpoint in
    // that list.
    std::string endpoint = ref_at(ref_at(ref_at(overview.body, 12), 68), 4);
    EXPECT_EQ(ref_at(endpoint, 24), fifo);
    // The icon's path is reported but its content is empty, so the overview was not held up by the
    // FIFO.
    EXPECT_EQ(ref_at(endpoint, 32), "");

    ApiUiAnswer small = ui(d, 2, "path=" + log + "&bytes=5");
    ASSERT_EQ(small.status, 200u);
    EXPECT_EQ(ref_at(small.body, 8), log);
    // Five bytes were asked for and all ten come back, so a very small limit is raised. The flag
    // at 24 says that nothing was cut off.
    EXPECT_EQ(ref_at(small.body, 16), "0123456789");
    EXPECT_EQ(u32_at(small.body, 24), 0u);
    EXPECT_EQ(u64_at(small.body, 28), 10u);
    // The time of the last change as a double in seconds.
    EXPECT_GT(f64_at(small.body, 36), 1.0e9);
    EXPECT_EQ(ref_at(small.body, 44), "");

    // Appended to the ten bytes already there: 10 + 1999989 + 1 makes exactly 2000000.
    write_file(log, std::string(2000000 - 11, 'a') + "z", user);
    ApiUiAnswer tail = ui(d, 2, "serviceID=svc&logIndex=0");
    EXPECT_EQ(ref_at(tail.body, 0), "svc");
    EXPECT_EQ(ref_at(tail.body, 8), log);
    std::string text = ref_at(tail.body, 16);
    // Without a limit in the query the last 131072 bytes are sent. The z at the end shows that
    // they come from the end of the file.
    EXPECT_EQ(text.size(), 131072u);
    EXPECT_EQ(text.back(), 'z');
    EXPECT_EQ(u32_at(tail.body, 24), 1u);
    EXPECT_EQ(u64_at(tail.body, 28), 2000000u);

    std::string with_nul = home.root + "/nul.log";
    // The length is given so that the zero byte and what follows it reach the file: 6 + 1 + 5 =
    // 12.
    write_file(with_nul, std::string("before\0after", 12), user);
    ApiUiAnswer cut = ui(d, 2, "path=" + with_nul);
    // The text ends at the zero byte, while the size still tells the full 12 bytes of the file.
    EXPECT_EQ(ref_at(cut.body, 16), "before");
    EXPECT_EQ(u64_at(cut.body, 28), 12u);

    struct Case {
        std::string query, message;
    } cases[] = {
        {"path=" + home.root + "/missing.log",
         "failed to stat log file: No such file or directory"},
        {"path=" + fifo, "log path is not a regular file"},
        {"path=" + home.root, "log path is not a regular file"},
        {"", "missing serviceID or path"},
        {"serviceID=svc&logIndex=1", "no registered log file for this backend"},
        {"serviceID=other", "no registered log file for this backend"},
    };
    for (const Case& c : cases) {
        ApiUiAnswer answer = ui(d, 2, c.query);
        // Problems with a log are not reported by the status, which stays 200, but by the text at
        // 44, with the log text left empty.
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(ref_at(answer.body, 44), c.message) << c.query;
        EXPECT_EQ(ref_at(answer.body, 16), "");
    }
    // The FIFO did not stall the reactor: the daemon still answers.
    EXPECT_EQ(ui(d, 11, "").status, 200u);
    EXPECT_TRUE(d.process.running());
}

TEST(WebRoutes, FolderListingOfManyEntriesALinkAndAMissingFolder) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string top = home.root + "/pick";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    for (int i = 0; i < 150; i++) {
        // The numbers run from 1000 to 1149 and so have the same width, which makes the order by
        // name the order by number.
        std::string n = std::to_string(1000 + i);
        ASSERT_EQ(mkdir((top + "/d" + n).c_str(), 0755), 0);
        // Odd numbers get .TXT, which makes 75 of the 150 files. The filter asks for txt, so it
        // has to ignore case.
        write_file(top + "/f" + n + (i % 2 ? ".TXT" : ".bin"), "x", user);
    }
    // A link to a folder is listed as a folder. One whose target is missing is listed as a file if
    // its name passes the filter.
    ASSERT_EQ(symlink((top + "/d1000").c_str(), (top + "/link").c_str()), 0);
    ASSERT_EQ(symlink((top + "/gone").c_str(), (top + "/dangling.txt").c_str()), 0);
    ASSERT_EQ(symlink(top.c_str(), (home.root + "/pick-link").c_str()), 0);
    ASSERT_EQ(mkfifo((home.root + "/fifo").c_str(), 0666), 0);
    WebDaemon d;
    ASSERT_TRUE(start(d, user, home));

    ApiUiAnswer all = ui(d, 6, "path=" + top + "/&extension=txt");
    ASSERT_EQ(all.status, 200u) << all.body;
    // The slash at the end of the requested path is gone from the answer.
    EXPECT_EQ(ref_at(all.body, 0), top);
    EXPECT_EQ(ref_at(all.body, 8), home.root);
    ASSERT_EQ(u32_at(all.body, 16), 151u + 76u); // 150 folders, the link, 75 .TXT, the dangling
    std::string first = ref_at(all.body, 20);
    EXPECT_EQ(ref_at(first, 0), "d1000");
    EXPECT_EQ(ref_at(first, 8), top + "/d1000");
    EXPECT_EQ(u32_at(first, 16), 1u);
    // Folders come first, so d1000 to d1149 take the places 0 to 149 and the link is number 150.
    std::string link = ref_at(all.body, 20 + 8 * 150);
    EXPECT_EQ(ref_at(link, 0), "link");
    EXPECT_EQ(u32_at(link, 16), 1u);
    // The files start after the folders, and dangling.txt sorts before the names that begin with
    // f.
    std::string dangling = ref_at(all.body, 20 + 8 * 151);
    EXPECT_EQ(ref_at(dangling, 0), "dangling.txt");
    EXPECT_EQ(u32_at(dangling, 16), 0u);
    std::string file = ref_at(all.body, 20 + 8 * 152);
    EXPECT_EQ(ref_at(file, 0), "f1001.TXT");
    EXPECT_EQ(u64_at(file, 20), 1u);

    ApiUiAnswer through = ui(d, 6, "path=" + home.root + "/pick-link&directoriesOnly=1");
    ASSERT_EQ(through.status, 200u);
    // The path is given back as it was asked for, not as the folder the link leads to, so a user
    // stays on the path they chose.
    EXPECT_EQ(ref_at(through.body, 0), home.root + "/pick-link");
    EXPECT_EQ(u32_at(through.body, 16), 151u);

    // Neither of the last two folders exists. The answer goes up to the nearest one that does,
    // d1001.
    std::string missing = top + "/d1001/nothing/below";
    ApiUiAnswer up = ui(d, 6, "path=" + missing + "&directoriesOnly=TRUE");
    ASSERT_EQ(up.status, 200u);
    EXPECT_EQ(ref_at(up.body, 0), top + "/d1001");
    // The single entry stands for the path that was asked for. Its flags are 3, where a folder
    // that exists has 1, so it can be told apart.
    ASSERT_EQ(u32_at(up.body, 16), 1u);
    std::string entry = ref_at(up.body, 20);
    EXPECT_EQ(ref_at(entry, 0), "below");
    EXPECT_EQ(ref_at(entry, 8), missing);
    EXPECT_EQ(u32_at(entry, 16), 3u);

    // Without directoriesOnly there is no going up, and a missing folder is a 404.
    ApiUiAnswer gone = ui(d, 6, "path=" + top + "/none");
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(gone.body, "failed to open " + top + "/none: No such file or directory\n");
    ApiUiAnswer fifo = ui(d, 6, "path=" + home.root + "/fifo");
    EXPECT_EQ(fifo.status, 404u);
    // The FIFO is refused as not being a folder, and the request does not wait for a writer.
    EXPECT_EQ(fifo.body, "failed to open " + home.root + "/fifo: Not a directory\n");
    EXPECT_TRUE(d.process.running());
}

TEST(WebFiles, ParentFolder) {
    struct Case {
        const char* path;
        const char* parent;
    } cases[] = {{"/", "/"},       {"", "/"},    {"/a", "/"}, {"/a/b/", "/a"},
                 {"/a/b//", "/a"}, {"a/b", "a"}, {"a", "/"},  {"//", "/"}};
    for (const Case& c : cases) {
        std::string out;
        path_parent_folder(c.path, out);
        EXPECT_EQ(out, c.parent) << c.path;
    }
}

TEST(WebRoutes, OverviewWithoutRegistriesListsOnlyTheBundledApps) {
    QH_REQUIRE_TEST_HOME(user, home);
    WebDaemon d;
    ASSERT_TRUE(start(d, user, home));
    ApiUiAnswer overview = ui(d, 1, "web=1");
    ASSERT_EQ(overview.status, 200u);
    uint32_t count = u32_at(overview.body, 8);
    std::set<std::string> ids;
    std::map<std::string, uint32_t> flags;
    for (uint32_t i = 0; i < count; i++) {
        std::string app = ref_at(overview.body, 12 + 8 * i);
        ids.insert(ref_at(app, 0));
        // The key includes the scope because one app can have a record for the user and one for
        // the system.
        flags[ref_at(app, 0) + "/" + ref_at(app, 32)] = u32_at(app, 64);
        EXPECT_EQ(ref_at(app, 40), "available");
        EXPECT_EQ(u32_at(ref_at(app, 68), 0), 0u); // no endpoints
        EXPECT_EQ(u32_at(ref_at(app, 76), 0), 0u); // no logs
    }
    // A set holds an id once even when the app has two records, so this compares the apps and the
    // count below compares the records.
    EXPECT_EQ(ids, (std::set<std::string>{"org.quernhaven.Gauge", "org.quernhaven.Drawer",
                                          "org.quernhaven.Quill", "org.quernhaven.Cinder",
                                          "org.quernhaven.Lens", "org.quernhaven.Prompter"}));
    // Not root and no internal manager: a user record for every app that does not need root,
    // a system record for every app that allows a system installation.
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(flags["org.quernhaven.Gauge/user"], 0x845u);
    EXPECT_EQ(flags["org.quernhaven.Prompter/user"], 0x805u);
    EXPECT_EQ(flags["org.quernhaven.Cinder/system"], 0x8C5u);
    // count() is used because the [] operator would insert the missing key.
    EXPECT_EQ(flags.count("org.quernhaven.Cinder/user"), 0u);
    EXPECT_EQ(flags.count("org.quernhaven.Prompter/system"), 0u);
}

TEST(WebRoutes, LongPollOnALogFileWakesWhenItGrows) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string log = home.root + "/watched.log";
    write_file(log, "start\n", user);
    WebDaemon d;
    ASSERT_TRUE(start(d, user, home));
    ChangeAnswer first = change_of(ui(d, 7, "sinceBackends=0&path=" + log));
    // Both stamps are new to the client, so both flags are set: 1 + 2.
    EXPECT_EQ(first.flags, 3u);
    ASSERT_NE(first.log, 0u);
    Waiter w;
    ASSERT_TRUE(wait_begin(d,
                           "sinceBackends=" + std::to_string(first.backends) +
                               "&sinceLog=" + std::to_string(first.log) + "&path=" + log,
                           w));
    Bytes message;
    EXPECT_EQ(read_answer(w.fd, message, 1500), Reply::timeout);
    // Appends to the file the daemon watches. The registry is not touched, so the wake can come
    // only from the log.
    write_file(log, "more\n", user);
    ASSERT_EQ(read_answer(w.fd, message, 5000), Reply::answer);
    ChangeAnswer woken = change_of(decode(message));
    // Only the log flag is set, and the backends keep their stamp.
    EXPECT_EQ(woken.flags, 2u);
    EXPECT_EQ(woken.backends, first.backends);
    EXPECT_NE(woken.log, first.log);
}

TEST(WebRoutes, LayoutRevisionLimitAndUnreadableStorage) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string layout = home.home + "/registry.qrwa.layout";
    const uint64_t top = 9007199254740990ull; // 2^53 - 2: the last revision a save may carry
    write_file(layout, layout_with_name(top, "k", "v"), user);
    WebDaemon d;
    ASSERT_TRUE(start(d, user, home));
    // Carries the stored revision, so it is accepted and stored as 2^53 - 1, the largest whole
    // number up to which a double is exact without gaps.
    ApiUiAnswer saved = ui(d, 12, "", layout_with_name(top, "k", "w"));
    ASSERT_EQ(saved.status, 200u) << saved.body;
    EXPECT_EQ(u64_at(saved.body, 8), top + 1);
    // The revision is current again, so this is no conflict; there is just no number left to count
    // up to. The stored record must stay.
    ApiUiAnswer exhausted = ui(d, 12, "", layout_with_name(top + 1, "k", "x"));
    EXPECT_EQ(exhausted.status, 500u);
    EXPECT_EQ(exhausted.body, "Layout revision exhausted.\n");
    EXPECT_EQ(file_text(layout), saved.body);

    // A FIFO in place of the record is refused without waiting for a writer.
    ASSERT_EQ(unlink(layout.c_str()), 0);
    ASSERT_EQ(mkfifo(layout.c_str(), 0666), 0);
    for (bool save : {false, true}) {
        // The save sends a valid record, so the error comes from the storage and not from the
        // body.
        ApiUiAnswer answer = ui(d, save ? 12 : 11, "", save ? saved.body : "");
        EXPECT_EQ(answer.status, 500u);
        EXPECT_EQ(answer.body, "Could not read layout storage.\n");
    }
    EXPECT_TRUE(d.process.running());
}

// Waiting long-polls are re-checked on every turn: a page per slot, each watching a backend's
// log in a large registry, must not make every turn read the registry once per waiter.
TEST(WebRoutes, ALongPollFloodDoesNotStallTheLoop) {
    QH_REQUIRE_TEST_HOME(user, home);
    WebDaemon d;
    ASSERT_TRUE(start(d, user, home));
    {
        RegistryModel model;
        ASSERT_TRUE(registry_backend_upsert(model, "svc", "Service", "", "", false));
        // The log files do not exist. It is the size of the registry that makes a read per waiter
        // expensive.
        for (int i = 0; i < 20000; i++)
            model.log_paths.push_back({home.root + "/" + std::to_string(i) + ".log", "svc"});
        std::string error;
        ASSERT_TRUE(registry_save(model, d.registry.c_str(), error)) << error;
        ASSERT_EQ(chown(d.registry.c_str(), user.uid, user.gid), 0);
    }
    ChangeAnswer first = change_of(ui(d, 7, "sinceBackends=0"));
    auto began = Clock::now();
    // Made in full size at once and not grown later, so no waiter is copied and no descriptor is
    // closed early.
    std::vector<Waiter> waiters(120);
    for (size_t i = 0; i < waiters.size(); i++) {
        // Each waiter watches a different log of the same backend, so one looked-up path cannot
        // serve them all.
        std::string query = "sinceBackends=" + std::to_string(first.backends) +
                            "&serviceID=svc&logIndex=" + std::to_string(i);
        // Asks for the current stamp of this log first, so that the request which follows has
        // nothing new to report and stays waiting.
        ChangeAnswer now = change_of(ui(d, 7, query));
        ASSERT_TRUE(wait_begin(d, query + "&sinceLog=" + std::to_string(now.log), waiters[i]));
        // Checked in each round, so a slow loop is reported with the number of waiters it took and
        // not only at the end.
        ASSERT_LT(Clock::now() - began, std::chrono::seconds(20)) << "stalled at waiter " << i;
    }
    // Another route must still be answered in good time while 120 requests wait.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(ui(d, 11, "").status, 200u);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(20));
    Bytes message;
    // A limit of 0 just looks for an answer that is already there. Less than 20 seconds have
    // passed, so the waiting bound is no reason for one yet.
    EXPECT_EQ(read_answer(waiters[0].fd, message, 0), Reply::timeout) << "answered too early";
}
