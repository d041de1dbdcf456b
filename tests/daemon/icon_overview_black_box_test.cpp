// Icons and endpoint availability in the real quernhavend's overview, run as the test user:
// web icon links with route 14, the frontend icon cache's names, and the probe result moving
// the backends stamp.
#include "common/api_messages.h"
#include "common/icon_png.h"
#include "common/registry_file.h"
#include "common/registry_frontend.h"
#include "tests/daemon/daemon_test_support.h"
#include "tests/daemon/icon_pattern.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Holds one daemon process and the two paths every helper needs. start() fills both strings, so
// ui() and first_endpoint() work only after it has succeeded.
struct Daemon {
    DaemonProcess process;
    std::string socket, registry;
};

::testing::AssertionResult start(Daemon& d, const TestUser& user, const TestHome& home) {
    // The tests build the registry path themselves for save_registry() before calling start(), so
    // both places must spell it the same way. Otherwise the daemon would be given a file the test
    // never wrote.
    d.socket = home.runtime + "/quernhavend-api";
    d.registry = home.home + "/registry.qrwa";
    if (!daemon_start(d.process, user, home, {"--database", d.registry, "--system-database", ""}))
        return ::testing::AssertionFailure() << "fork failed";
    // Waits until the socket is there, since a request sent straight after the fork could arrive
    // before the daemon listens.
    if (!wait_for_socket(d.socket))
        return ::testing::AssertionFailure() << "no socket; log:\n" << d.process.log();
    return ::testing::AssertionSuccess();
}

// Sends one request and decodes its answer. Checks use EXPECT because ASSERT cannot be used in a
// function that returns a value, so after a failure the caller still gets an answer and must check
// its status or body.
ApiUiAnswer ui(const Daemon& d, uint16_t route, const std::string& query) {
    ByteBuffer b;
    api_ui_request_encode(b, {route, query, ""});
    Bytes message;
    EXPECT_EQ(exchange(d.socket, Bytes(b.data, b.data + b.length), message), Reply::answer);
    ApiUiAnswer answer;
    std::string error;
    EXPECT_TRUE(api_ui_answer_decode(message.data(), message.size(), answer, error)) << error;
    return answer;
}

// Gives 0 when fewer than four bytes are left, so a short answer fails an expectation instead of
// being read past its end. In a 64-byte record, offset 60 is the last one that can be read.
uint32_t u32_at(const std::string& s, size_t at) {
    return at + 4 <= s.size() ? bytebuf_load_u32(reinterpret_cast<const uint8_t*>(s.data() + at))
                              : 0;
}
// Follows a reference: a 32-bit offset, then a 32-bit length, with the offset counted from the
// start of the record that holds it. Nested records are therefore cut out one level at a time.
std::string ref_at(const std::string& record, size_t at) {
    uint32_t offset = u32_at(record, at), length = u32_at(record, at + 4);
    // Adds in 64 bits, because a large offset plus a length could wrap in 32 bits and look as if
    // it fitted.
    if (static_cast<uint64_t>(offset) + length > record.size()) return "<outside>";
    return record.substr(offset, length);
}

// The endpoint record of the first app's `index`-th endpoint in route 1's answer.
std::string first_endpoint(const Daemon& d, const std::string& query, size_t index = 0) {
    ApiUiAnswer overview = ui(d, 1, query);
    EXPECT_EQ(overview.status, 200u);
    std::string app = ref_at(overview.body, 12);
    EXPECT_EQ(ref_at(app, 0), "svc");
    // Offset 68 of the app refers to the endpoint list. Its references start after four bytes and
    // take eight each, so index 0 is at 4 and index 1 at 12.
    return ref_at(ref_at(app, 68), 4 + 8 * index);
}

// Must run before start(), which hands this file to the daemon. An ASSERT that fails here leaves
// only this helper; the calling test goes on.
void save_registry(const std::string& path, const TestUser& user, const std::string& icon,
                   int32_t port) {
    RegistryModel model;
    ASSERT_TRUE(registry_backend_upsert(model, "svc", "Service", "", "", false));
    ASSERT_TRUE(registry_frontend_upsert(model, "main", "svc", "Main", 1, 1, 0, "127.0.0.1", port,
                                         "/", "", icon.c_str(), false));
    std::string error;
    ASSERT_TRUE(registry_save(model, path.c_str(), error)) << error;
    // The test process creates the file, but the daemon runs as the test user and so has to own
    // it.
    ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
}

// Returns an empty string on success and the reader's message otherwise. The bytes go through a
// file because the reader takes a path; the temporary stream closes at the end of its statement,
// so the file is complete before it is read.
std::string png_of(const std::string& bytes, const TestHome& home, uint32_t& w, uint32_t& h) {
    std::string path = home.root + "/answer.png";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    char message[256] = "";
    return icon_png_read_size(path.c_str(), &w, &h, message, sizeof message) ? "" : message;
}

size_t cached_icons(const TestHome& home) {
    std::error_code ignored;
    std::string folder = home.cache + "/quernhaven/frontend-icons/v1";
    size_t n = 0;
    // With the error_code form, a folder that does not exist gives the end iterator, so the count
    // is 0 and nothing is thrown.
    for (auto it = fs::directory_iterator(folder, ignored); it != fs::directory_iterator(); ++it)
        n++;
    return n;
}

TEST(IconOverview, WebIconLinksServeTheCachedIconByKey) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string icon = home.root + "/wide.png";
    char message[256] = "";
    std::vector<uint8_t> pixels = icon_pattern(512, 256);
    ASSERT_TRUE(icon_png_encode(icon.c_str(), 512, 256, pixels.data(), message, sizeof message));
    ASSERT_EQ(chown(icon.c_str(), user.uid, user.gid), 0);
    Daemon d;
    save_registry(home.home + "/registry.qrwa", user, icon, 0);
    ASSERT_TRUE(start(d, user, home));

    std::string endpoint = first_endpoint(d, "web=1");
    EXPECT_EQ(ref_at(endpoint, 24), icon) << "the registered path stays as it was";
    std::string link = ref_at(endpoint, 32);
    // regex_match must cover the whole link, so a key that is longer, shorter or in upper case
    // fails here.
    ASSERT_TRUE(std::regex_match(link, std::regex("/api/icon\\?key=[0-9a-f]{16}"))) << link;
    // The word at offset 60 holds flags: value 2 says that the icon field at 32 is a URL, value 1
    // that the endpoint is available.
    EXPECT_EQ(u32_at(endpoint, 60) & 2u, 2u) << "the icon is a URL";
    std::string key = link.substr(link.find('=') + 1);

    ApiUiAnswer served = ui(d, 14, "key=" + key);
    ASSERT_EQ(served.status, 200u) << served.body;
    uint32_t w = 0, h = 0;
    EXPECT_EQ(png_of(served.body, home, w, h), "");
    // The longer side shrinks to 96 and the other keeps the ratio: 256 * 96 / 512 = 48.
    EXPECT_EQ(w, 96u);
    EXPECT_EQ(h, 48u);
    // The same digits in upper case must be refused, as the key is matched as text and not as a
    // number.
    std::string upper = key;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ApiUiAnswer refused = ui(d, 14, "key=" + upper);
    EXPECT_EQ(refused.status, 404u);
    EXPECT_EQ(refused.body, "Icon not found.\n");

    // Without web=1 the endpoint carries the cached icon's bytes.
    std::string plain = first_endpoint(d, "");
    // The field at 32 holds either the link or the image itself. Comparing with route 14's body
    // shows that both deliver the same cached icon.
    EXPECT_EQ(ref_at(plain, 32), served.body);
    EXPECT_EQ(u32_at(plain, 60) & 2u, 0u);

    // Touching the icon file names a new cached copy.
    ASSERT_EQ(cached_icons(home), 1u);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    // Only the modification time changes; the access time is omitted and the content stays the
    // same. The second cache entry can therefore come only from the new time.
    ASSERT_EQ(utimensat(AT_FDCWD, icon.c_str(), times, 0), 0);
    // Requested for its effect alone: building the overview is what makes the daemon look at the
    // icon again.
    first_endpoint(d, "web=1");
    EXPECT_EQ(cached_icons(home), 2u);
}

// Answers every connection with an HTTP status line once `up` is set; silent before.
struct HttpServer {
    int fd = -1;
    // Stays 0 when any step of the setup fails, which is what the test checks before it uses the
    // server.
    int32_t port = 0;
    // Atomic because the test's thread writes them while the server's thread reads them.
    std::atomic<bool> up{false}, stop{false};
    std::thread thread;
    HttpServer() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The address leaves the port at 0, so the kernel picks a free one and getsockname() reads
        // it back.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port = ntohs(address.sin_port);
        thread = std::thread([this] {
            while (!stop) {
                int client = accept(fd, nullptr, nullptr);
                if (client < 0) continue;
                // Before `up` is set, the client is accepted and closed without a byte. Afterwards
                // even a 404 has to count as reachable. MSG_NOSIGNAL keeps a client that has
                // already gone from killing the test with SIGPIPE.
                if (up) (void)!send(client, "HTTP/1.1 404 Not Found\r\n\r\n", 26, MSG_NOSIGNAL);
                close(client);
            }
        });
    }
    // The order matters: `stop` is set first, then shutdown() wakes the blocked accept(), and the
    // descriptor is closed only after the join, so the thread never uses a closed or reused
    // number.
    ~HttpServer() {
        stop = true;
        shutdown(fd, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        close(fd);
    }
};

TEST(IconOverview, AnEndpointComingUpMovesTheBackendsStamp) {
    QH_REQUIRE_TEST_HOME(user, home);
    HttpServer server;
    ASSERT_GT(server.port, 0);
    Daemon d;
    save_registry(home.home + "/registry.qrwa", user, "", server.port);
    ASSERT_TRUE(start(d, user, home));
    // The first look adds the port to the probe table; a closing server is not available.
    EXPECT_EQ(u32_at(first_endpoint(d, ""), 60) & 1u, 0u);
    // Leaves time for the first probe, so that its result is already part of the stamp read next
    // and cannot be taken for the later change.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ApiUiAnswer first = ui(d, 7, "sinceBackends=0");
    ASSERT_GE(first.body.size(), 16u);
    // The stamp is the 64-bit value at offset 8, hence the check for at least 16 bytes.
    uint64_t stamp = bytebuf_load_u64(reinterpret_cast<const uint8_t*>(first.body.data() + 8));
    EXPECT_EQ(u32_at(first_endpoint(d, ""), 60) & 1u, 0u);

    server.up = true;
    ByteBuffer b;
    api_ui_request_encode(b, {7, "sinceBackends=" + std::to_string(stamp), ""});
    Bytes message;
    // Calls exchange() directly to pass its own time limit, which ui() has no parameter for: this
    // request waits for the backends to move past the stamp.
    ASSERT_EQ(exchange(d.socket, Bytes(b.data, b.data + b.length), message, 15000), Reply::answer);
    ApiUiAnswer woken;
    std::string error;
    ASSERT_TRUE(api_ui_answer_decode(message.data(), message.size(), woken, error)) << error;
    EXPECT_EQ(u32_at(woken.body, 0), 1u) << "backends changed, not timed out";
    EXPECT_EQ(u32_at(first_endpoint(d, ""), 60) & 1u, 1u) << "reachable now";
}

} // namespace
