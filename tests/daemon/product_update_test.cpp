// The product's own control operations in the real quernhavend, run as the test user against
// the local HTTPS update server: the manual update check with its app-updates tail, the signed
// product update that starts detached under the internal manager, and the uninstall's
// remove-user-state decision.
#include "tests/daemon/control_test_daemon.h"
#include "tests/daemon/update_check_server.h"

#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace {

using control_test::ControlAnswer;
using control_test::ControlDaemon;
using update_test::read_file;

// Drives a daemon with control requests that start with the same service id and go on with an
// operation and its arguments. A test first lays out version files, the registry or a local HTTPS
// server, starts the daemon, and then compares status, flags and message of the answers. Where an
// operation launches an installer, a small script stands in for it and writes a marker file. The
// installer runs detached from the request, so tests poll for the marker instead of expecting it
// with the answer.
const char* const kProduct = "serviceID=org.quernhaven.QuernHaven&operation=";

struct Keys {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    std::string public_base64;
    Keys() {
        // Has to come before the key pair is made. It returns 1 when the library was already set
        // up, so only a negative value is a failure.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key, secret_key);
        char text[sodium_base64_ENCODED_LEN(crypto_sign_PUBLICKEYBYTES,
                                            sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(text, sizeof text, public_key, sizeof public_key,
                          sodium_base64_VARIANT_ORIGINAL);
        public_base64 = text;
    }
    std::string sign(const std::string& bytes) const {
        unsigned char signature[crypto_sign_BYTES];
        // The length pointer may be null because a detached signature always has the same size.
        // The bytes are raw and can contain zeros, so the string is built with an explicit length.
        crypto_sign_detached(signature, nullptr,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             secret_key);
        return std::string(reinterpret_cast<char*>(signature), sizeof signature);
    }
};

// An installer that records its argument and the remove-user-state value.
std::string installer(const std::string& marker) {
    // Written under another name and then moved into place: a poller that sees the marker also
    // sees its full content, not a half-written line.
    return "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$QUERNHAVEN_UNINSTALL_REMOVE_USER_STATE\" > '" +
           marker + ".tmp' && mv '" + marker + ".tmp' '" + marker + "'\n";
}

std::string wait_for_file(const std::string& path, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (std::filesystem::exists(path)) return read_file(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last read after the time is up. A file that came late still counts, and otherwise the
    // caller's comparison fails on the content.
    return read_file(path);
}

// The user's downloaded installers in /tmp.
std::set<std::string> installer_downloads(uid_t uid) {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        std::string name = entry.path().filename().string();
        struct stat st {};
        // lstat looks at the entry itself and not at a link's target. The owner is compared so
        // that downloads of other users in the shared folder do not disturb the before and after
        // sets.
        if (name.rfind("quernhaven-install-", 0) == 0 && lstat(entry.path().c_str(), &st) == 0 &&
            st.st_uid == uid)
            out.insert(entry.path().string());
    }
    return out;
}

struct UpdateSetup {
    ControlDaemon& d;
    update_test::HttpsServer& server;
    std::vector<std::string> env() const {
        // Both curl and wget are told to accept the test server's certificate, so the download
        // works with either of them.
        std::string wgetrc = server.folder.file("wgetrc");
        update_test::write_file(wgetrc, "ca_certificate = " + server.ca + "\n");
        return {"CURL_CA_BUNDLE=" + server.ca, "WGETRC=" + wgetrc};
    }
    std::vector<std::string> args() const {
        return {"--public-base-url", server.base() + "/base/"};
    }
};

void register_backends(ControlDaemon& d, std::initializer_list<const char*> ids) {
    // Starts from an empty model, so the saved registry holds exactly the given ids and a second
    // call does not add to the first.
    RegistryModel model;
    for (const char* id : ids)
        ASSERT_TRUE(registry_backend_upsert(model, id, "", "", "", false));
    d.save(model);
}

TEST(ProductUpdate, CheckReportsTheProductAndAppUpdates) {
    QH_REQUIRE_TEST_HOME(user, home);
    QH_START_HTTPS(server);
    ControlDaemon d(user, home);
    UpdateSetup setup{d, server};
    server.put("base/latest/version.txt", "1.2.4-beta\n");
    d.write(d.product + "/quern-haven/version", "1.2.3\n");
    register_backends(d, {"org.quernhaven.QuernHaven"});
    ASSERT_TRUE(d.serve_internal(setup.args(), setup.env()));

    ControlAnswer first = d.control(std::string(kProduct) + "checkUpdate");
    EXPECT_EQ(first.status, 200u) << d.process.log();
    // 0x5 is bits 0 and 2. The later check with nothing newer gives 0x1, so bit 2 marks an
    // available product update; app updates do not set it.
    EXPECT_EQ(first.flags, 0x5u);
    EXPECT_EQ(first.message, "Quern Haven 1.2.4-beta is available. Installed version: 1.2.3.");
    EXPECT_EQ(first.installed, "1.2.3");
    EXPECT_EQ(first.latest, "1.2.4-beta");
    EXPECT_NE(read_file(server.log).find("GET /base/latest/version.txt?heartbeat=extra&"),
              std::string::npos);

    // A registered app older than its latest version joins the message.
    server.put("base/apps/Gauge/version.txt", "3.1\n");
    // Quill has the same version on both sides and must stay out of the message, while Gauge goes
    // from 3.0 to 3.1 and is named.
    server.put("base/apps/Quill/version.txt", "2.0\n");
    d.write(d.product + "/apps/org.quernhaven.Gauge/version", "3.0\n");
    d.write(d.product + "/apps/org.quernhaven.Quill/version", "2.0\n");
    register_backends(
        d, {"org.quernhaven.QuernHaven", "org.quernhaven.Gauge", "org.quernhaven.Quill"});
    ControlAnswer apps = d.control(std::string(kProduct) + "checkQuernHavenUpdate");
    EXPECT_EQ(apps.status, 200u);
    EXPECT_EQ(apps.message, "Quern Haven 1.2.4-beta is available. Installed version: 1.2.3. App "
                            "updates are available: Gauge.");

    // The server still offers 1.2.4-beta, and a release ranks above its own beta, so there is no
    // product update. The app update is reported all the same.
    d.write(d.product + "/quern-haven/version", "1.2.4\n");
    ControlAnswer current = d.control(std::string(kProduct) + "checkUpdate");
    EXPECT_EQ(current.flags, 0x1u);
    EXPECT_EQ(current.message,
              "Quern Haven is up to date. Installed version: 1.2.4. App updates are available: "
              "Gauge.");

    server.put("base/latest/version.txt", "");
    std::filesystem::remove(server.root + "/base/latest/version.txt");
    ControlAnswer failed = d.control(std::string(kProduct) + "checkUpdate");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.flags, 0u);
    // Compared up to the question mark, as the query that follows is not fixed by the test.
    EXPECT_EQ(failed.message.rfind("Could not fetch Quern Haven update information from " +
                                       server.base() + "/base/latest/version.txt?",
                                   0),
              0u)
        << failed.message;
}

struct DownloadCase {
    const char* what;
    bool tamper;
    enum { option, environment, none } key;
};

const DownloadCase downloads[] = {
    {"signed, key from the environment", false, DownloadCase::environment},
    {"one byte changed", true, DownloadCase::option},
    {"no key configured", false, DownloadCase::none},
};

TEST(ProductUpdate, OnlyASignedDownloadRuns) {
    // One key pair serves all rows, while home, server and daemon are made anew for each, so no
    // marker or setting carries over.
    Keys keys;
    for (const DownloadCase& c : downloads) {
        SCOPED_TRACE(c.what);
        QH_REQUIRE_TEST_HOME(user, home);
        QH_START_HTTPS(server);
        ControlDaemon d(user, home);
        UpdateSetup setup{d, server};
        std::string marker = home.home + "/installer-ran";
        std::string script = installer(marker);
        std::string signature = keys.sign(script);
        // The signature was made before this, so it no longer fits. The script ends in a quote and
        // a line end, and flipping the lowest bit of the quote, 0x27, turns it into an ampersand,
        // 0x26.
        if (c.tamper) script[script.size() - 2] ^= 1;
        server.put("base/latest/install.sh", script);
        server.put("base/latest/install.sh.sig", signature);
        std::vector<std::string> args = setup.args(), env = setup.env();
        // With none, neither branch applies and the daemon starts without a key; a correctly
        // signed download must then be refused as well.
        if (c.key == DownloadCase::option)
            args.insert(args.end(), {"--update-public-key", keys.public_base64});
        if (c.key == DownloadCase::environment)
            env.push_back("QUERN_HAVEN_UPDATE_PUBLIC_KEY=" + keys.public_base64);
        ASSERT_TRUE(d.serve_internal(args, env));
        std::set<std::string> before = installer_downloads(user.uid);

        ControlAnswer answer = d.control(std::string(kProduct) + "updateQuernHaven");
        std::set<std::string> after = installer_downloads(user.uid);
        std::string url = server.base() + "/base/latest/install.sh?heartbeat=extra&";
        if (c.tamper || c.key == DownloadCase::none) {
            EXPECT_EQ(answer.status, 500u);
            EXPECT_EQ(answer.flags, 0u);
            EXPECT_EQ(answer.message.rfind("Could not verify the Quern Haven installer downloaded "
                                           "from " +
                                               url,
                                           0),
                      0u)
                << answer.message;
            EXPECT_EQ(after, before) << "no download is left behind";
            // Proving that nothing ran needs some time: an installer started detached could write
            // its marker just after the answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_FALSE(std::filesystem::exists(marker));
        } else {
            EXPECT_EQ(answer.status, 200u) << answer.message << d.process.log();
            EXPECT_EQ(answer.flags, 1u);
            EXPECT_EQ(answer.message, "Quern Haven update started.");
            EXPECT_EQ(wait_for_file(marker, 2000), "update 0\n");
            for (const std::string& path : after) {
                // Removes just what this run added to /tmp; files found before the request are
                // left alone.
                if (!before.count(path)) std::filesystem::remove(path);
            }
        }
    }
}

TEST(ProductUpdate, UninstallRemovesUserStateOnlyWithNothingElseRegistered) {
    QH_REQUIRE_TEST_HOME(user, home);
    ControlDaemon d(user, home);
    std::string marker = home.home + "/uninstalled";
    std::string script = home.home + "/install.sh";
    d.write(script, installer(marker));
    std::string product_socket = home.runtime + "/org.quernhaven.QuernHaven";
    ASSERT_TRUE(d.serve_internal());

    struct {
        std::initializer_list<const char*> registered;
        const char* recorded;
    } cases[] = {
        {{"org.quernhaven.QuernHaven"}, "uninstall 1\n"},
        {{"org.quernhaven.QuernHaven", "org.example.Other"}, "uninstall 0\n"},
    };
    // The marker goes first, or the second round could read the result of the first. The socket
    // path is filled with a plain file again because the uninstall is expected to remove it. The
    // recorded value is 1 with the product alone in the registry and 0 once another backend is
    // there.
    for (const auto& c : cases) {
        register_backends(d, c.registered);
        std::filesystem::remove(marker);
        d.write(product_socket, "");
        ControlAnswer answer =
            d.control(std::string(kProduct) + "uninstallQuernHaven&installerScriptPath=" + script);
        EXPECT_EQ(answer.status, 200u) << answer.message;
        EXPECT_EQ(answer.message, "Quern Haven uninstall started.");
        EXPECT_EQ(wait_for_file(marker, 2000), c.recorded);
        EXPECT_FALSE(std::filesystem::exists(product_socket));
    }
    // A path without a script has to fail in the answer itself, before "started" is reported.
    ControlAnswer missing = d.control(std::string(kProduct) +
                                      "uninstall&installerScriptPath=" + home.home + "/none.sh");
    EXPECT_EQ(missing.status, 500u);
    EXPECT_EQ(missing.message, "Installer script is missing at " + home.home + "/none.sh.");
}

} // namespace
