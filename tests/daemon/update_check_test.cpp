// Update checks against a local HTTPS server with a test CA made by openssl: the heartbeat
// query the server sees, version files, the app-versions cache, the stamps and the
// background check; and the version comparison's edge cases.
#include "common/bundled_apps.h"
#include "common/daemon_paths.h"
#include "common/sys_calls.h"
#include "daemon/daemon_settings.h"
#include "daemon/update_checks.h"
#include "daemon/version_files.h"
#include "tests/common/temp_folder.h"
#include "tests/daemon/update_check_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using update_test::HttpsServer;
using update_test::read_file;
using update_test::write_file;

// Sets or unsets one environment variable and puts the old state back at the end of the scope. The
// environment belongs to the whole process, so guards on the same name must be nested, as scopes
// are.
struct EnvGuard {
    std::string name, old;
    bool had;
    EnvGuard(const char* n, const char* value) : name(n) {
        const char* v = std::getenv(n);
        // Tells a variable that was unset from one that was set to an empty string; the destructor
        // has to restore these differently.
        had = v != nullptr;
        if (had) old = v;
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~EnvGuard() {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// A user daemon (not root) whose product home, install folder and caches are in a temporary
// folder, with the update server's base URL set.
struct UpdateHome {
    // Declared first because the guard below takes its path from it. The folder therefore also
    // outlives the guard.
    TempFolder folder;
    EnvGuard home{"QUERNHAVEN_HOME", folder.file("product").c_str()};
    // Read while the members are built, before a test can put its own server's URL in the
    // settings.
    std::string saved_base = daemon_settings().public_base_url;
    UpdateHome() {
        // Code that asks for the user through the sys_calls table sees uid 1000, even when the
        // tests run as root.
        sys_calls.geteuid = [] { return uid_t(1000); };
    }
    ~UpdateHome() {
        // Puts back the whole table, so other calls replaced by a test are undone too.
        sys_calls = sys_calls_real();
        daemon_settings().public_base_url = saved_base;
    }
    std::string product(const std::string& leaf) const { return folder.file("product/" + leaf); }
};

// The downloads trust the test CA: curl through CURL_CA_BUNDLE, wget through its WGETRC.
struct TrustCa {
    // With trust false CURL_CA_BUNDLE is removed and WGETRC names an empty file, so neither a
    // setting from the outer environment nor one from an earlier guard can supply the CA.
    EnvGuard curl, wgetrc;
    TrustCa(const HttpsServer& server, const std::string& wgetrc_path, bool trust)
        : curl("CURL_CA_BUNDLE", trust ? server.ca.c_str() : nullptr),
          wgetrc("WGETRC", wgetrc_path.c_str()) {
        // The file is written after WGETRC already points to it. That is fine because downloads
        // start only once the constructor is done.
        write_file(wgetrc_path, trust ? "ca_certificate = " + server.ca + "\n" : "");
    }
};

// Builds the query from uname and systemctl on its own, without the code under test, so a mistake
// there cannot hide in the expected text.
std::string expected_heartbeat(const char* check, const char* version) {
    struct utsname name {};
    uname(&name);
    std::string release = name.release, os;
    bool dot = false;
    // Keeps the leading digits and at most one dot. For "6.8.0-generic" it takes 6, the dot and 8,
    // then stops at the second dot and gives "6.8".
    for (char c : release) {
        if (std::isdigit(static_cast<unsigned char>(c)))
            os += c;
        else if (c == '.' && !dot && !os.empty())
            os += c, dot = true;
        else
            break;
    }
    std::string machine = name.machine;
    // Two machine names are changed to the form the query uses; others go in as they are.
    std::string arch = machine == "aarch64" ? "arm64" : machine == "amd64" ? "x86_64" : machine;
    std::string q = std::string("heartbeat=") + check + "&os=linux&osVersion=" + os +
                    "&arch=" + arch + "&serviceManager=systemd&libc=musl";
    // With no installed version the parameter is left out altogether, not sent empty.
    if (*version) q += std::string("&appVersion=") + version;
    FILE* p = popen("systemctl --version 2>/dev/null", "r");
    char line[256] = "";
    // Without systemctl there is no line to read and the systemd parameter is left out.
    if (p && fgets(line, sizeof line, p)) {
        std::string first = line;
        size_t b = first.find_first_of("0123456789");
        // Takes the first run of digits: "systemd 255 (255.4)" gives 255. If the digits reach the
        // end of the text, the length becomes huge and substr takes what is left.
        if (b != std::string::npos)
            q += "&systemd=" + first.substr(b, first.find_first_not_of("0123456789", b) - b);
    }
    if (p) pclose(p);
    return q;
}

TEST(UpdateChecks, TheServerSeesTheExactHeartbeatQuery) {
    UpdateHome home;
    QH_START_HTTPS(server);
    TrustCa trust(server, home.folder.file("wgetrc"), true);
    // The version is the first line without the spaces round it; the second line must not show up
    // in the result.
    server.put("base/latest/version.txt", "  2.0.1 \nignored\n");
    write_file(home.product("quern-haven/version"), "1.4.0\n");
    // The two slashes at the end must be dropped when the path is joined, as the log below has a
    // single slash after base.
    daemon_settings().public_base_url = server.base() + "/base//";
    // The expected query says systemd, so the internal manager is turned off. UpdateHome does not
    // cover this setting, so the test saves and restores it itself.
    bool saved_internal = daemon_settings().internal_manager;
    daemon_settings().internal_manager = false;

    char latest[VERSION_TEXT_SIZE];
    char message[1024] = "";
    // A null schedule means a check outside the schedules, which the query names "extra".
    ASSERT_TRUE(update_fetch_latest_version(nullptr, latest, message, sizeof message)) << message;
    EXPECT_STREQ(latest, "2.0.1");
    daemon_settings().internal_manager = saved_internal;
    // Compares the whole log, so a second request, for example a retry with the other tool, would
    // fail the test.
    EXPECT_EQ(read_file(server.log), "GET /base/latest/version.txt?" +
                                         expected_heartbeat("extra", "1.4.0") + " HTTP/1.1\n");
}

TEST(UpdateChecks, FetchFailuresNameTheirCause) {
    UpdateHome home;
    QH_START_HTTPS(server);
    server.put("empty.txt", " \n\n");
    server.put("v.txt", "1.0\n");
    char out[VERSION_TEXT_SIZE], message[1024];
    {
        // Without the CA neither tool accepts the server: the certificate checks stay on.
        TrustCa untrusted(server, home.folder.file("wgetrc"), false);
        // A plain version file is fetched by its exact URL, and the message repeats that URL
        // unchanged.
        std::string url = server.base() + "/v.txt";
        EXPECT_FALSE(update_fetch_version_file(url.c_str(), out, message, sizeof message));
        EXPECT_EQ(std::string(message),
                  "Could not fetch Quern Haven update information from " + url + ".");
        daemon_settings().public_base_url = server.base();
        char full[UPDATE_URL_SIZE];
        // The product check adds the heartbeat query, so its message has the full URL with the
        // query. The same function builds the expected one.
        ASSERT_TRUE(update_url_with_query("/latest/version.txt", "day", full));
        EXPECT_FALSE(update_fetch_latest_version("day", out, message, sizeof message));
        EXPECT_EQ(std::string(message),
                  "Could not fetch Quern Haven update information from " + std::string(full) + ".");
    }
    // The untrusted guards ended with the block above. This one writes the CA into the same
    // wgetrc, so the failures below have causes other than the certificate.
    TrustCa trust(server, home.folder.file("wgetrc"), true);
    struct Case {
        std::string url, message;
    };
    // The three causes have their own results: a file of blank lines was fetched but is empty, a
    // missing file is a failed fetch, and an empty URL is refused as not configured.
    const Case cases[] = {
        {server.base() + "/empty.txt", "Quern Haven version file was empty."},
        {server.base() + "/missing.txt",
         "Could not fetch Quern Haven update information from " + server.base() + "/missing.txt."},
        {"", "Quern Haven update URL is not configured."},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(update_fetch_version_file(c.url.c_str(), out, message, sizeof message));
        EXPECT_EQ(std::string(message), c.message) << c.url;
    }
    // Blank lines before the version do not hide it.
    server.put("blank-first.txt", "\n \n 3.0 \nnext\n");
    EXPECT_TRUE(update_fetch_version_file((server.base() + "/blank-first.txt").c_str(), out,
                                          message, sizeof message))
        << message;
    EXPECT_STREQ(out, "3.0");
    // An empty base URL must give the configuration message, not a failed fetch of a bare path.
    daemon_settings().public_base_url = "";
    EXPECT_FALSE(update_fetch_latest_version("extra", out, message, sizeof message));
    EXPECT_STREQ(message, "Quern Haven update URL is not configured.");
}

TEST(UpdateChecks, AppVersionsAreFetchedWithFallbackAndReplacedAtomically) {
    UpdateHome home;
    QH_START_HTTPS(server);
    TrustCa trust(server, home.folder.file("wgetrc"), true);
    daemon_settings().public_base_url = server.base() + "/";
    // Only Gauge has a usable version. Drawer's text has spaces and a mark that a version may not
    // have, and Lens has 65 characters, one more than allowed. Quill has no file on the server at
    // all.
    server.put("apps/Gauge/version.txt", "3.1\n");
    server.put("apps/Drawer/version.txt", "not a version!\n");
    server.put("apps/Lens/version.txt", std::string(65, '1') + "\n");
    std::string cache = home.product("app-versions");
    // One app per line, the id and the version with a tab between them. These old values are what
    // the refresh falls back to.
    write_file(cache, "org.quernhaven.Drawer\t1.0\norg.quernhaven.Quill\t2.5\n"
                      "org.quernhaven.Lens\t0.9\n");
    // A second name for the old file: a replacement leaves it as it was.
    std::string old_link = home.folder.file("old-app-versions");
    // A hard link shares the file itself. Writing the cache in place would change the text under
    // both names, while a new file renamed over the cache leaves this one alone.
    ASSERT_EQ(link(cache.c_str(), old_link.c_str()), 0);
    std::string before = read_file(cache);

    // Gauge is new from the server, the other three keep their cached versions. An app with
    // neither a served nor a cached version gets no line.
    const std::string expected = "org.quernhaven.Gauge\t3.1\norg.quernhaven.Drawer\t1.0\n"
                                 "org.quernhaven.Quill\t2.5\norg.quernhaven.Lens\t0.9\n";
    // Two refreshes at once never mix their lines.
    bool first = false, second = false;
    // Both calls see the same server and the same fallbacks, so the result must be the same
    // whichever finishes last.
    std::thread a([&] { first = update_refresh_app_versions(); });
    std::thread b([&] { second = update_refresh_app_versions(); });
    a.join();
    b.join();
    EXPECT_TRUE(first && second);
    EXPECT_EQ(read_file(cache), expected);
    EXPECT_EQ(read_file(old_link), before);
    // Looks for any other name containing app-versions, which would be a temporary file that was
    // not renamed or removed.
    for (const auto& entry : fs::directory_iterator(home.product("")))
        EXPECT_FALSE(entry.path().filename().string().find("app-versions") != std::string::npos &&
                     entry.path() != fs::path(cache))
            << "left behind: " << entry.path();
    // App version files are fetched without the heartbeat query.
    std::string log = read_file(server.log);
    // The request line ends right after the path, and no question mark may appear anywhere in the
    // log.
    EXPECT_NE(log.find("GET /apps/Gauge/version.txt HTTP/1.1\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('?'), std::string::npos) << log;

    char version[VERSION_TEXT_SIZE];
    EXPECT_TRUE(
        update_read_cached_app_version(app_bundled_find("org.quernhaven.Gauge"), version, 128));
    EXPECT_STREQ(version, "3.1");
}

TEST(UpdateChecks, TheBackgroundCheckRunsOffTheCallerAndStampsItsSchedule) {
    UpdateHome home;
    QH_START_HTTPS(server);
    TrustCa trust(server, home.folder.file("wgetrc"), true);
    daemon_settings().public_base_url = server.base();
    server.put("latest/version.txt", "9.0\n");
    // A positive stamp, but one second after the epoch, so it is long out of date and the month is
    // due.
    write_file(home.product("quern-haven/last-update-check-month"), "1\n");
    ASSERT_TRUE(update_background_check_start());
    auto deadline = Clock::now() + std::chrono::seconds(30);
    char latest[VERSION_TEXT_SIZE] = "";
    // Waits for both results, the version and the stamps, because they need not appear at the same
    // moment. The deadline keeps a lost check from hanging the test.
    while (Clock::now() < deadline &&
           (!update_background_latest(latest) || update_due_schedule() != nullptr))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_STREQ(latest, "9.0");
    EXPECT_EQ(update_due_schedule(), nullptr);
    EXPECT_NE(read_file(server.log).find("GET /latest/version.txt?heartbeat=month&"),
              std::string::npos);
    // The worker may still be finishing after its results are visible. This wait uses what is left
    // of the same 30 seconds.
    while (Clock::now() < deadline && update_background_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(update_background_running());
    // The month stamp was written with those for week and day, so a new start finds nothing to do
    // and returns false.
    EXPECT_FALSE(update_background_check_start()) << "nothing is due any more";
}

TEST(UpdateStamps, MonthWritesThreeStampsWithOneTime) {
    UpdateHome home;
    struct Case {
        const char* schedule;
        std::vector<const char*> written;
    };
    // A longer schedule covers the shorter ones: month writes three stamps, week two, day one. An
    // unknown name such as hourly writes none.
    const Case cases[] = {{"month", {"month", "week", "day"}},
                          {"week", {"week", "day"}},
                          {"day", {"day"}},
                          {"hourly", {}}};
    const char* all[] = {"day", "week", "month", "hourly"};
    for (const Case& c : cases) {
        // Removes the stamps of the case before, which would otherwise look as if this case had
        // written them. Marking a check has to create the folder again.
        fs::remove_all(home.product("quern-haven"));
        update_mark_checked(c.schedule);
        // A set keeps equal texts once, so more than one element means that the stamps of one call
        // carry different times.
        std::set<std::string> texts;
        for (const char* s : all) {
            std::string path = update_stamp_path(s);
            bool expected = std::find_if(c.written.begin(), c.written.end(), [&](const char* w) {
                                return std::strcmp(w, s) == 0;
                            }) != c.written.end();
            EXPECT_EQ(fs::exists(path), expected) << c.schedule << " " << s;
            if (expected) texts.insert(read_file(path));
        }
        EXPECT_LE(texts.size(), 1u) << c.schedule << ": one time for all";
        if (!texts.empty()) {
            // Parsing the number and printing it again must give the same text, which shows that
            // the file holds plain digits and one newline.
            long long t = std::atoll(texts.begin()->c_str());
            EXPECT_GT(t, 1700000000);
            EXPECT_EQ(*texts.begin(), std::to_string(t) + "\n");
        }
    }
    // A space and a slash both turn into a dash, so a schedule name stays a single file name. An
    // empty name falls back to day.
    EXPECT_EQ(update_stamp_path("a b/c"), home.product("quern-haven/last-update-check-a-b-c"));
    EXPECT_EQ(update_stamp_path(""), home.product("quern-haven/last-update-check-day"));
}

TEST(UpdateStamps, DueUnlessARecentPositiveStamp) {
    UpdateHome home;
    std::string path = update_stamp_path("day");
    // The stamps are made relative to the present time, so the cases hold whenever the test runs.
    long long now = static_cast<long long>(std::time(nullptr));
    struct Case {
        std::string stamp; // absent: no file
        bool due;
    };
    // With an interval of 86400 seconds a stamp 86401 seconds old is due and one 60 seconds old is
    // not. Missing, zero, negative and unreadable stamps all count as due.
    const Case cases[] = {{"", true},
                          {"0\n", true},
                          {"-5\n", true},
                          {"junk\n", true},
                          {std::to_string(now - 86401) + "\n", true},
                          {std::to_string(now - 60) + "\n", false}};
    for (const Case& c : cases) {
        // Removing a file that is not there is no error, so the first case, which has none, works
        // as well.
        fs::remove(path);
        if (!c.stamp.empty()) write_file(path, c.stamp);
        EXPECT_EQ(update_check_due("day", 86400), c.due) << c.stamp;
    }
    fs::remove_all(home.product("quern-haven"));
    // The longest schedule that is due wins. Marking the week leaves the month due; marking the
    // month also covers week and day, so nothing remains.
    EXPECT_STREQ(update_due_schedule(), "month");
    update_mark_checked("week");
    EXPECT_STREQ(update_due_schedule(), "month");
    update_mark_checked("month");
    EXPECT_EQ(update_due_schedule(), nullptr);
}

TEST(UpdateChecks, HeartbeatValuesArePercentEncoded) {
    ByteBuffer b;
    // Letters and the marks ~ - . _ stay as they are. A space becomes %20, a slash %2F and the
    // percent sign itself %25.
    ASSERT_TRUE(http_query_encode(b, "a b/c~d-e.f_g%"));
    EXPECT_EQ(std::string(b.c_str(), b.length), "a%20b%2Fc~d-e.f_g%25");
    struct Case {
        const char* check;
        const char* manager;
        const char* expected_start;
        const char* expected_manager;
    };
    // An empty check name becomes extra, and a service manager the code does not know is sent as
    // unknown. A name with a space is encoded, not refused.
    const Case cases[] = {{"", "internal", "heartbeat=extra&os=linux&", "internal"},
                          {"week", "launchd", "heartbeat=week&os=linux&", "launchd"},
                          {"x y", "other", "heartbeat=x%20y&os=linux&", "unknown"}};
    for (const Case& c : cases) {
        ByteBuffer q;
        ASSERT_TRUE(update_heartbeat_query(q, c.check, "1.0 beta", c.manager));
        std::string text(q.c_str(), q.length);
        // rfind with position 0 can match only at the start, so this tests the beginning of the
        // query.
        EXPECT_EQ(text.rfind(c.expected_start, 0), 0u) << text;
        EXPECT_NE(text.find(std::string("&serviceManager=") + c.expected_manager + "&libc=musl"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("&appVersion=1.0%20beta"), std::string::npos) << text;
    }
}

TEST(VersionCompare, EdgeCases) {
    struct Case {
        const char *a, *b;
        int expected;
    };
    // Missing parts count as 0, so 1.2 equals 1.2.0, and parts compare as numbers, so 1.10 is
    // above 1.9. The suffixes rc and beta sort below the plain release whatever their case, but
    // rc1 is not such a suffix and sorts above it.
    const Case cases[] = {
        {"1.2", "1.2.0", 0},
        {"1.10", "1.9", 1},
        {"2.0-RC", "2.0", -1},
        {"2.0-RC", "2.0-beta", 1},
        {"2.0-rc1", "2.0", 1},
        {"2.0-dev", "2.0-alpha", 1}, // same rank, then by text
        {"2.0-ALPHA", "2.0-alpha", 0},
        {"1.1000001", "1.0", 0}, // a part above 1000000 counts as 0
        {"1.1000000", "1.999999", 1},
        {" 3.1 \n", "3.1", 0},
        {"", "0", 0},
        {"1.2.3.4.5.6.7.8.9", "1.2.3.4.5.6.7.8.1", 0}, // at most 8 parts
        {"1.0.0", "1.0.1", -1},
        {"beta", "alpha", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(update_version_compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // The swapped call must give the opposite sign. Code that sorts or picks the newer version
        // depends on the two agreeing.
        EXPECT_EQ(update_version_compare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(VersionFiles, InstalledVersionsComeFromTheFirstLine) {
    UpdateHome home;
    char out[VERSION_TEXT_SIZE];
    // Nothing is installed yet: the buffer must come back as an empty string, not untouched.
    update_installed_product_version(out);
    EXPECT_STREQ(out, "");
    write_file(home.product("quern-haven/version"), "  1.2.3  \nnext\n");
    update_installed_product_version(out);
    EXPECT_STREQ(out, "1.2.3");
    // The longest version accepted has 64 characters; the case with one more digit must fail.
    const std::string longest(64, '7');
    struct Case {
        std::string text;
        const char* version; // absent: not a version token
    };
    const Case cases[] = {{"0.4.1\n", "0.4.1"},
                          {"1.0 beta\n", nullptr},
                          {longest + "7\n", nullptr},
                          {longest + "\n", longest.c_str()}};
    // The cases share one buffer. A refused text has to empty it, or the version of the case
    // before would still be there.
    for (const Case& c : cases) {
        write_file(home.product("apps/org.quernhaven.Gauge/version"), c.text);
        EXPECT_EQ(update_installed_app_version("org.quernhaven.Gauge", false, out),
                  c.version != nullptr)
            << c.text;
        EXPECT_STREQ(out, c.version ? c.version : "");
    }
    // An id with a step to the parent folder must not yield a version.
    EXPECT_FALSE(update_installed_app_version("../x", false, out));
}

} // namespace
