// App origins of a backend's Unix-socket frontends: the loopback TCP form, base32 socket and
// pipe hosts, the length rules, duplicates and the complete flag, and the environment and
// address the service manager gets from them.
#include "daemon/app_origins.h"

#include "common/registry_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

// Builds frontend rows and checks which app origins they give, first from a model in memory and
// from single endpoints, then through the two callbacks that read a stored registry. The table
// test hands its model straight to app_origins_of_model and touches no file. The callback test
// uses RegistryFolder, which points the process-wide registry paths at a temporary file, so its
// rows must be saved before a callback is asked. What the callbacks return belongs to the caller
// and is freed here.
FrontendRow frontend(const std::string& service, const std::string& socket,
                     const std::string& external = "", uint16_t scheme = 1) {
    FrontendRow row;
    row.frontend_id = service + ":" + std::to_string(std::rand());
    row.service_id = service;
    row.endpoint_kind = endpoint_kind_unix_socket;
    row.scheme = scheme;
    row.socket_path = socket;
    row.external_socket_path = external;
    return row;
}

// One set of rows with the answer expected for backend "a". An endpoint that can't become an
// origin makes `complete` false, while rows that don't apply leave it true, so a count of 0 occurs
// with both values.
struct OriginCase {
    const char* what;
    std::vector<FrontendRow> rows;
    bool guest;
    const char* text;
    size_t count;
    bool complete;
};

// The slash counts towards the length: path_of(145) is "/" and 144 letters. `bytes` must be at
// least 1, as 0 would wrap around in the subtraction.
std::string path_of(size_t bytes) {
    return "/" + std::string(bytes - 1, 'p');
}

} // namespace

TEST(AppOrigins, OriginsTable) {
    const std::string pipe = "\\\\.\\pipe\\qh";
    // The host is the base32 text of the whole endpoint. "/a" is 2 bytes, 16 bits, so 4
    // characters: f5qq. The pipe name is 11 bytes with its prefix, 88 bits, so 18 characters. A
    // path of 141 bytes is 1128 bits, so 226 characters plus 4 dots, which is 2 more than fit.
    const OriginCase cases[] = {
        {"loopback TCP, http",
         {frontend("a", "/s", "tcp://127.0.0.1:8080")},
         false,
         "http://127.0.0.1:8080",
         1,
         true},
        {"loopback TCP, https",
         {frontend("a", "/s", "tcp://127.0.0.1:8080", 2)},
         false,
         "https://127.0.0.1:8080",
         1,
         true},
        {"socket /a", {frontend("a", "/a")}, false, "http://f5qq.unix.quernssh.localhost", 1, true},
        {"pipe name",
         {frontend("a", "/s", pipe)},
         false,
         "http://lroc4xdqnfygkxdrna.pipe.quernssh.localhost",
         1,
         true},
        {"145-byte path", {frontend("a", path_of(145))}, false, "", 0, false},
        {"141-byte path: 230 host characters", {frontend("a", path_of(141))}, false, "", 0, false},
        {"a port with a leading 0 gives none",
         {frontend("a", "/s", "tcp://127.0.0.1:080")},
         false,
         "",
         0,
         false},
        {"control character", {frontend("a", "/a\tb")}, false, "", 0, false},
        {"one origin listed once",
         {frontend("a", "/a"), frontend("a", "/x", "/a")},
         false,
         "http://f5qq.unix.quernssh.localhost",
         1,
         true},
        {"two origins",
         {frontend("a", "/a"), frontend("a", "/s", "tcp://127.0.0.1:9")},
         false,
         "http://f5qq.unix.quernssh.localhost http://127.0.0.1:9",
         2,
         true},
        {"guest mode without an external path", {frontend("a", "/a")}, true, "", 0, false},
        {"guest mode with one",
         {frontend("a", "/a", "/a")},
         true,
         "http://f5qq.unix.quernssh.localhost",
         1,
         true},
        {"other backends and kinds are not counted",
         {frontend("b", "/a"),
          [] {
              // This row belongs to backend "a", so only its endpoint kind can keep it out. The
              // row of "b" before it tests the service id.
              FrontendRow tcp = frontend("a", "/a");
              tcp.endpoint_kind = endpoint_kind_tcp;
              return tcp;
          }()},
         false,
         "",
         0,
         true},
    };
    for (const OriginCase& c : cases) {
        SCOPED_TRACE(c.what);
        RegistryModel model;
        for (const FrontendRow& row : c.rows)
            model.frontends.push_back(row);
        AppOriginList list;
        // An external path takes the place of the socket path: /x with external /a gives the
        // origin that the row for /a already gave, so the count stays 1. Guest mode accepts the
        // external path alone, so /a without one leaves the list incomplete.
        app_origins_of_model(model, "a", c.guest, list);
        EXPECT_EQ(list.text, c.text);
        EXPECT_EQ(list.count, c.count);
        EXPECT_EQ(list.complete, c.complete);
    }
}

TEST(AppOrigins, HostLabelsAreSplitAfterFiftyCharacters) {
    std::string origin;
    // 140 bytes: 224 encoded characters and 4 dots, the longest that fits.
    ASSERT_TRUE(app_origin_of_endpoint(path_of(140), false, origin));
    std::string host =
        origin.substr(7, origin.size() - 7 - std::string(".unix.quernssh.localhost").size());
    ASSERT_EQ(host.size(), 228u);
    for (size_t at : {50u, 101u, 152u, 203u})
        EXPECT_EQ(host[at], '.') << at;
    // Three refusals: a path that doesn't start at the root, a pipe prefix with no name after it,
    // and a port one above the range. The highest port, 65535, still passes below, where the true
    // argument selects https.
    EXPECT_FALSE(app_origin_of_endpoint("relative", false, origin));
    EXPECT_FALSE(app_origin_of_endpoint("\\\\.\\pipe\\", false, origin));
    EXPECT_FALSE(app_origin_of_endpoint("tcp://127.0.0.1:65536", false, origin));
    ASSERT_TRUE(app_origin_of_endpoint("tcp://127.0.0.1:65535", true, origin));
    EXPECT_EQ(origin, "https://127.0.0.1:65535");
}

namespace {

// The callbacks read the user registry: a fresh one in a folder of its own.
struct RegistryFolder {
    std::string root;
    RegistryFolder() {
        // mkdtemp writes the final name into this array, so it can't be a string literal.
        char pattern[] = "/tmp/qh-origins-XXXXXX";
        root = mkdtemp(pattern) ? pattern : "";
        registry_set_paths((root + "/registry.qrwa").c_str(), "");
    }
    ~RegistryFolder() {
        // The paths are process-wide. They are reset before the folder goes, so that later tests
        // don't keep pointing into a deleted folder.
        registry_set_paths("", "");
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    bool save(const std::vector<FrontendRow>& rows) {
        RegistryModel model;
        std::string error;
        if (!registry_open_user_locked(model, error)) return false;
        for (const FrontendRow& row : rows)
            model.frontends.push_back(row);
        return registry_close(model, true, error);
    }
};

// Takes ownership of a null-terminated array and frees both the strings and the array. A null
// array gives an empty vector, so a test for null must look at the pointer itself.
std::vector<std::string> entries(char** array) {
    std::vector<std::string> out;
    for (char** at = array; at != nullptr && *at != nullptr; at++) {
        out.push_back(*at);
        std::free(*at);
    }
    std::free(array);
    return out;
}

} // namespace

TEST(AppOrigins, EnvironmentAndAddressCallbacks) {
    RegistryFolder folder;
    ASSERT_FALSE(folder.root.empty());
    ASSERT_TRUE(folder.save({frontend("one", "/a"), frontend("two", "/a"),
                             frontend("two", "/s", "tcp://127.0.0.1:9"), frontend("part", "/a"),
                             frontend("part", path_of(145))}));
    // The singular variable appears only when there is exactly one origin: "one" gets both
    // variables, "two" gets only the list.
    EXPECT_EQ(
        entries(app_origins_environment(nullptr, "one")),
        (std::vector<std::string>{"QUERNHAVEN_APP_ORIGINS=http://f5qq.unix.quernssh.localhost",
                                  "QUERNHAVEN_APP_ORIGIN=http://f5qq.unix.quernssh.localhost"}));
    EXPECT_EQ(
        entries(app_origins_environment(nullptr, "two")),
        (std::vector<std::string>{
            "QUERNHAVEN_APP_ORIGINS=http://f5qq.unix.quernssh.localhost http://127.0.0.1:9"}));
    EXPECT_EQ(app_origins_environment(nullptr, "none"), nullptr);

    char* address = app_origins_address(nullptr, "two");
    ASSERT_NE(address, nullptr);
    EXPECT_STREQ(address, "http://f5qq.unix.quernssh.localhost http://127.0.0.1:9");
    std::free(address);
    // "part" has a usable origin from /a, but its 145-byte path can't be encoded within the limit,
    // so the callback gives null and not the shorter list.
    EXPECT_EQ(app_origins_address(nullptr, "part"), nullptr) << "an incomplete list is no address";
    EXPECT_EQ(app_origins_address(nullptr, "none"), nullptr);
}
