// The real quernhavend as the test user, asked through route 3 (the control request), with the
// control answer decoded.
#pragma once

#include "common/api_messages.h"
#include "common/registry_file.h"
#include "common/registry_store.h"
#include "tests/daemon/daemon_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace control_test {

// Runs the daemon in a test home, sends it requests over its socket and decodes the answers. Tests
// write units and registries through ControlDaemon, start it with one of the serve methods and
// then ask; control and overview_state both encode a request, exchange it and read the body
// through u32_at and ref_at. Transport and decoding failures come back as text in the result, so a
// test's own comparison shows what went wrong. ControlAnswer keeps status 0 in those cases, which
// matches no status that a test expects.
struct ControlAnswer {
    uint32_t status = 0;
    uint32_t flags = 0;
    std::string message, installed, latest;
};

// Gives 0 when the four bytes are not all there, so a short body reads as zero flags, empty texts
// or an empty list instead of reading past the end.
inline uint32_t u32_at(const std::string& s, size_t at) {
    return at + 4 <= s.size() ? bytebuf_load_u32(reinterpret_cast<const uint8_t*>(s.data() + at))
                              : 0;
}
// Follows a reference of offset and length, both counted within the given string: offset 28 and
// length 5 in a control answer give bytes 28 to 32.
inline std::string ref_at(const std::string& s, size_t at) {
    uint32_t offset = u32_at(s, at), length = u32_at(s, at + 4);
    // The sum is made in 64 bits, because in 32 bits an offset of 0xFFFFFFFF and a length of 2
    // would wrap to 1 and pass. A length of 0 at the very end is allowed.
    if (uint64_t(offset) + length > s.size()) return "<outside>";
    return s.substr(offset, length);
}

// One route-3 request to the daemon's API socket and its decoded control answer.
inline ControlAnswer control_ask(const std::string& socket, const std::string& query,
                                 const std::string& body = "", int timeout_ms = 20000) {
    ByteBuffer request;
    EXPECT_TRUE(api_ui_request_encode(request, {3, query, body}));
    std::vector<uint8_t> message;
    ControlAnswer out;
    if (exchange(socket, std::vector<uint8_t>(request.data, request.data + request.length), message,
                 timeout_ms) != Reply::answer) {
        out.message = "<no answer>";
        return out;
    }
    ApiUiAnswer answer;
    std::string error;
    if (!api_ui_answer_decode(message.data(), message.size(), answer, error)) {
        out.message = error;
        return out;
    }
    out.status = answer.status;
    EXPECT_EQ(answer.body_kind, 1) << answer.body;
    EXPECT_GE(answer.body.size(), 28u);
    // The layout is flags at 0, then the message, installed and latest references at 4, 12 and 20,
    // which makes the 28 bytes checked above.
    out.flags = u32_at(answer.body, 0);
    out.message = ref_at(answer.body, 4);
    out.installed = ref_at(answer.body, 12);
    out.latest = ref_at(answer.body, 20);
    return out;
}

// Owns one daemon process and the paths it uses. The user and the home are kept as references, so
// both must outlive this object; declaring them first in the test ensures that, and also lets the
// destructor stop the daemon while the home still exists.
struct ControlDaemon {
    const TestUser& user;
    const TestHome& home;
    std::string services, registry, socket, product;
    DaemonProcess process;

    ControlDaemon(const TestUser& u, const TestHome& h)
        : user(u), home(h), services(h.home + "/services"), registry(h.home + "/registry.qrwa"),
          socket(h.runtime + "/quernhavend-api"), product(h.state + "/quernhaven") {
        EXPECT_EQ(mkdir(services.c_str(), 0755), 0);
        own(services);
    }
    // A SIGTERM lets the daemon stop its managed services before the home goes away.
    ~ControlDaemon() {
        // Signals only a process that was started and has no recorded exit, then waits up to 10
        // seconds for it to finish.
        if (process.pid > 0 && process.exit_status < 0 && kill(process.pid, SIGTERM) == 0)
            process.wait_exit(10000);
    }
    void own(const std::string& path) const {
        // Only root can give files away; otherwise the test already runs as the user that owns
        // them. lchown changes a symbolic link itself and not its target.
        if (geteuid() == 0) {
            EXPECT_EQ(lchown(path.c_str(), user.uid, user.gid), 0) << path;
        }
    }
    // Writes a file with its missing folders below the home, all owned by the user.
    void write(const std::string& path, const std::string& text, mode_t mode = 0644) const {
        std::filesystem::path folder = std::filesystem::path(path).parent_path();
        std::filesystem::create_directories(folder);
        // Climbs until the path is no longer than the home. With home /t/h and file /t/h/a/b/f it
        // hands over /t/h/a/b and /t/h/a, then stops before the home itself.
        for (; folder.string().size() > home.home.size(); folder = folder.parent_path())
            own(folder.string());
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // file before the mode and the owner change.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        // Set explicitly, since the mode of a new file depends on the umask and an existing file
        // would keep its old one.
        chmod(path.c_str(), mode);
        own(path);
    }
    void save(const RegistryModel& model) const {
        std::string error;
        EXPECT_TRUE(registry_save(model, registry.c_str(), error)) << error;
        own(registry);
    }
    ::testing::AssertionResult serve(std::vector<std::string> args,
                                     const std::vector<std::string>& env = {}) {
        std::vector<std::string> all = {"--database", registry, "--system-database", ""};
        // The test's options come after the defaults, so a test can repeat --system-database with
        // a registry of its own.
        all.insert(all.end(), args.begin(), args.end());
        if (!daemon_start(process, user, home, all, env))
            return ::testing::AssertionFailure() << "fork failed";
        // Waits until the socket answers, so the first request does not race the daemon's start;
        // on failure the log goes into the message.
        if (!wait_for_socket(socket))
            return ::testing::AssertionFailure() << "no socket; log:\n" << process.log();
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult serve_internal(std::vector<std::string> args = {},
                                              const std::vector<std::string>& env = {}) {
        args.insert(args.begin(), {"--service-manager", "internal", "--services-dir", services});
        return serve(args, env);
    }
    ControlAnswer control(const std::string& query, const std::string& body = "",
                          int timeout_ms = 20000) {
        return control_ask(socket, query, body, timeout_ms);
    }
    // The state text of the backend's record in the overview (route 1), or "<absent>".
    std::string overview_state(const std::string& id) {
        ByteBuffer request;
        EXPECT_TRUE(api_ui_request_encode(request, {1, "", ""}));
        std::vector<uint8_t> message;
        if (exchange(socket, std::vector<uint8_t>(request.data, request.data + request.length),
                     message) != Reply::answer)
            return "<no answer>";
        ApiUiAnswer answer;
        std::string error;
        if (!api_ui_answer_decode(message.data(), message.size(), answer, error)) return error;
        // The overview body has its record count at 8 and then one 8-byte reference per record
        // from 12 on, so record 2 is found at 12 + 16 = 28.
        for (uint32_t i = 0; i < u32_at(answer.body, 8); i++) {
            std::string app = ref_at(answer.body, 12 + 8 * i);
            // References inside a record count from the record's own start, which is why it is cut
            // out first; the id is at 0 and the state text at 40.
            if (ref_at(app, 0) == id) return ref_at(app, 40);
        }
        return "<absent>";
    }
};

} // namespace control_test
