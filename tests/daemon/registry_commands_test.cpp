// The registry command executor in-process, against a real registry file and real allowlist
// files in a temporary folder: the option rules and messages that only an argument list can
// reach, and the allowlist bookkeeping of socket endpoints.
#include "common/allowlist_entry.h"
#include "common/registry_store.h"
#include "daemon/daemon_settings.h"
#include "daemon/quernssh_allowlist.h"
#include "daemon/registry_commands.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the test's duration.
class ScopedEnv {
  public:
    // The old value is copied into old_ before setenv runs, because setenv may invalidate the
    // pointer that getenv returned.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // A variable that was set but empty gets its empty value back, while one that did not exist is
    // unset. An optional keeps the two apart, as a plain string could not.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    // Just the pointer is kept, so the name must outlive the object. The callers here pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Gives the bytes unchanged, so tests can compare "\r\n" endings exactly. A file that cannot be
// opened reads as "", the same as an empty one; use fs::exists where that difference matters.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test its own root folder, with the registry, the runtime folder and the user's
// configuration below it, so no test sees another's files or those of the real user.
class RegistryCommands : public ::testing::Test {
  protected:
    // The runtime folder is made here, but "state" and "config/quernssh" are left for the commands
    // to create. The allowlist path has to agree with the XDG_CONFIG_HOME value set above it,
    // since the tests read the file directly.
    void SetUp() override {
        root = folder.path.string();
        runtime = root + "/run";
        fs::create_directories(runtime);
        env.emplace_back("XDG_RUNTIME_DIR", runtime);
        env.emplace_back("XDG_CONFIG_HOME", root + "/config");
        env.emplace_back("HOME", root + "/home");
        registry = root + "/state/registry.qrwa";
        registry_set_paths(registry.c_str(), "");
        allowlist = root + "/config/quernssh/http-unix.allow";
    }
    // Registry paths and environment are process-wide, so both are put back before the next test.
    // The order within env.clear() does not matter, as the three entries name different variables.
    void TearDown() override {
        registry_set_paths("", "");
        env.clear();
    }

    // Runs "quernctl <words...>" and keeps the error text.
    int run(std::vector<std::string> words) {
        // The executor gets a full argument list, so the program name goes in front and the tests
        // write just the words after it.
        words.insert(words.begin(), "quernctl");
        std::string output;
        int status = registry_command_run(words, output, error);
        // Checked for failing commands too. A command that prints a result on success cannot be
        // run through this helper.
        EXPECT_EQ(output, "");
        return status;
    }
    // A failed assertion returns from this helper and not from the test, which then goes on with
    // its next step. The first failure reported is therefore the one to look at.
    void ok(std::vector<std::string> words) {
        ASSERT_EQ(run(words), 0) << error;
        // The member error is shared by all runs of a test, so this also shows that a success
        // leaves no text from an earlier failure.
        ASSERT_EQ(error, "");
    }
    // Reads the registry file again on every call, so checks see what was stored on disk. The
    // result refers to the one shared model: the next load() or entries() call replaces its rows,
    // and pointers or references to them must not be used after that.
    RegistryModel& load() {
        std::string e;
        registry_clear(model);
        EXPECT_TRUE(registry_open_user(model, e)) << e;
        return model;
    }
    // Decodes the allowlist record into copies, which stay valid after the next load(). A missing
    // record and one without a readable entry both give an empty list, so tests that care look for
    // the row itself.
    std::vector<AllowlistEntry> entries() {
        std::vector<AllowlistEntry> out;
        ResourceRow* row = registry_resource_find(&load(), allowlist_entries_key);
        if (!row) return out;
        // The cursor is moved on by each successful call. Decoding ends at the first entry that
        // cannot be read, so a cut tail is not counted.
        uint64_t position = 0;
        AllowlistEntry entry;
        while (registry_allowlist_entry_next(row->data.data(), row->data.size(), position, entry))
            out.push_back(entry);
        return out;
    }

    TempFolder folder; // removed in every case, also after a failed assertion
    std::string root, runtime, registry, allowlist, error;
    // A list and not a vector: a growing vector would copy the elements and destroy the originals,
    // and each destructor would restore its variable too early.
    std::list<ScopedEnv> env;
    RegistryModel model;
};

} // namespace

// Each row must fail with status 1 and exactly its message. The three commands first give the rows
// something to work on: a named backend with an endpoint, and a backend without a name for the row
// that needs one.
TEST_F(RegistryCommands, ArgumentErrorsGetTheirMessages) {
    ok({"backend", "upsert", "--backend", "b", "--name", "B"});
    ok({"app", "upsert", "--backend", "b", "--port", "80"});
    ok({"backend", "upsert", "--backend", "unnamed"});
    // Messages use the main spelling even when an alias was typed: "--id" is reported as
    // --endpoint-id, and "endpoint add" as an app action. The port rows sit just outside the
    // range: 0 and 65536 are refused, so 1 to 65535 remain.
    struct Case {
        std::vector<std::string> words;
        const char* message;
    } cases[] = {
        {{"backend"}, "Usage: quernctl <resource> <action> [options]\n"},
        {{"backend", "upsert", "--bogus"}, "Unknown argument: --bogus\n"},
        {{"backend", "upsert", "--backend", "b", "--port"}, "Missing value for --port\n"},
        {{"app", "upsert", "--id"}, "Missing value for --endpoint-id\n"},
        {{"app", "upsert", "--icon-file"}, "Missing value for --icon-path\n"},
        {{"app", "upsert", "--backend", "b", "--port", "0"}, "Invalid port.\n"},
        {{"app", "upsert", "--backend", "b", "--port", "65536"}, "Invalid port.\n"},
        {{"app", "upsert", "--backend", "b", "--port", "x80"}, "Invalid port.\n"},
        {{"opener", "upsert", "--rank", "-1"}, "Invalid rank.\n"},
        {{"opener", "upsert", "--capabilities", "view,"}, "Invalid opener capabilities.\n"},
        {{"opener", "upsert", "--capabilities", "read"}, "Invalid opener capabilities.\n"},
        {{"widget", "upsert"}, "Unknown registry resource.\n"},
        {{"backend", "list"}, "Unknown backend action.\n"},
        {{"endpoint", "add"}, "Unknown app action.\n"},
        {{"type", "upsert"}, "Unknown content-type action.\n"},
        {{"app", "upsert", "--port", "80"}, "Missing backend identifier.\n"},
        {{"app", "upsert", "--backend", "x", "--port", "80"},
         "Backend not registered. Run quernctl backend upsert first.\n"},
        {{"backend", "upsert", "--backend", "b", "--unit", "u.service", "--plist", "/p"},
         "Specify only one of --unit, --plist, or --service-file.\n"},
        {{"backend", "upsert", "--backend", "b", "--icon-path", "/i.png"},
         "Backend icons are no longer supported. Put icons on app entries instead.\n"},
        {{"backend", "upsert", "--backend", "b", "--service-file", "/tmp/b.quernservice"},
         "Portable services require the internal service manager.\n"},
        {{"app", "upsert", "--backend", "b", "--port", "80", "--socket-path", "/s"},
         "Specify either --port or --socket-path, not both.\n"},
        {{"app", "upsert", "--backend", "b", "--socket-path", "/s", "--host", "h"},
         "Specify --host only with TCP endpoints.\n"},
        {{"app", "upsert", "--backend", "b", "--socket-path", "/run/a\n/etc/x"},
         "Invalid socket path.\n"},
        {{"app", "upsert", "--backend", "b", "--socket-path", "/run/a#b"},
         "Invalid socket path.\n"},
        {{"app", "upsert", "--backend", "b", "--external-socket-path", "tcp://127.0.0.1:0"},
         "Invalid external socket path.\n"},
        {{"app", "upsert", "--backend", "b", "--id", "nope", "--external-socket-path", "/x"},
         "App frontend not registered for this backend.\n"},
        // The frontend is looked up before the path is judged; the name comes first too.
        {{"app", "upsert", "--backend", "b", "--id", "nope", "--external-socket-path", "x"},
         "App frontend not registered for this backend.\n"},
        {{"app", "upsert", "--backend", "unnamed", "--port", "80", "--external-socket-path", "x"},
         "Give the endpoint a --name, or its backend a name.\n"},
        // No allowlist line can name a path with a blank at either end: refused before storing.
        {{"app", "upsert", "--backend", "b", "--socket-path", "/run/a.sock "},
         "Invalid socket path.\n"},
        {{"app", "upsert", "--backend", "b", "--scheme", "ftp"}, "Invalid app endpoint scheme.\n"},
        {{"app", "remove", "--backend", "b"}, "Missing app endpoint.\n"},
        {{"log", "add", "--backend", "b"}, "Missing log path.\n"},
        {{"content-type", "add", "--content-type", "a.b"}, "Missing backend identifier.\n"},
        {{"content-type", "add", "--backend", "b"}, "Missing content type.\n"},
        {{"content-type", "add", "--backend", "b", "--type", "png"}, "Invalid content type.\n"},
        {{"opener", "upsert", "--backend", "b"}, "Missing opener content type.\n"},
        {{"opener", "upsert", "--type", "public.png"}, "Missing frontend id.\n"},
        {{"opener", "upsert", "--type", "public.png", "--id", "none"},
         "Frontend not registered.\n"},
        {{"backend", "remove", "--backend", "x"}, "Backend not registered.\n"},
    };
    // Taken after the three setup commands, so that any later difference comes from a row of the
    // table.
    std::string before = read_file(registry);
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.words), 1) << c.message;
        EXPECT_EQ(error, c.message);
    }
    // One comparison after the loop covers all rows: a refused command must leave the registry
    // file the same byte for byte.
    EXPECT_EQ(read_file(registry), before);
}

// Checks the values filled in or normalised when options are left out or written loosely, then
// removal by port.
TEST_F(RegistryCommands, StoredValuesFollowTheDefaults) {
    ok({"backend", "upsert", "--backend", "b", "--plist", "/p.plist", "--quernhaven-owns", "yes"});
    // The port is read as a leading number: the blank, the plus sign and the trailing text in "
    // +8080tail" are accepted and give 8080. Without --id the endpoint becomes "b:main".
    ok({"app", "upsert", "--backend", "b", "--name", "Web", "--port", " +8080tail"});
    // Shares port 8080 with b:main but has another host, which is what the removals at the end
    // tell apart.
    ok({"app", "upsert", "--backend", "b", "--id", "b:h", "--name", "H", "--host", "h", "--port",
        "8080"});
    ok({"app", "upsert", "--backend", "b", "--id", "b:x", "--name", "X", "--socket-path",
        runtime + "/x.sock", "--external-socket-path", "/outside/x.sock"});
    // The identifier is stored in lower case and doubles as the display name when none is given.
    // "note, nt" is split at the comma and loses its blank.
    ok({"type", "add", "--backend", "b", "--type", "Org.Example.Note", "--extensions", "note, nt"});
    ok({"opener", "upsert", "--backend", "b", "--type", "org.example.note", "--capabilities",
        "editor,view", "--rank", "7"});
    // The frontend can be named by --id alone; the opener before it gives just the backend and
    // lands on b:main.
    ok({"opener", "upsert", "--id", "b:h", "--type", "public.text", "--capabilities", "edit"});
    RegistryModel& m = load();
    ASSERT_EQ(m.backends.size(), 1u);
    EXPECT_EQ(m.backends[0].unit_name, "b");
    EXPECT_EQ(m.backends[0].unit_path, "/p.plist");
    EXPECT_EQ(m.backends[0].owns_unit, 1);
    ASSERT_EQ(m.frontends.size(), 3u);
    EXPECT_EQ(m.frontends[0].frontend_id, "b:main");
    EXPECT_EQ(m.frontends[0].port, 8080);
    EXPECT_EQ(m.frontends[0].url, "http://127.0.0.1:8080/");
    EXPECT_EQ(m.frontends[2].external_socket_path, "/outside/x.sock");
    ASSERT_EQ(m.content_types.size(), 1u);
    EXPECT_EQ(m.content_types[0].identifier, "org.example.note");
    EXPECT_EQ(m.content_types[0].display_name, "org.example.note");
    EXPECT_EQ(m.content_types[0].extensions, (StringList{"note", "nt"}));
    ASSERT_EQ(m.openers.size(), 2u);
    EXPECT_EQ(m.openers[0].frontend_id, "b:main");
    // Capabilities are bits: view is 1 and edit is 2, with "editor" accepted for edit. So
    // "editor,view" gives 3, and "edit" alone gives 2 below.
    EXPECT_EQ(m.openers[0].capabilities, 3u);
    EXPECT_EQ(m.openers[0].rank, 7);
    EXPECT_EQ(m.openers[0].url_template, "?file={file}");
    EXPECT_EQ(m.openers[1].capabilities, 2u);

    // Remove by port: every endpoint of b on 8080; with --host only that host's.
    ok({"app", "remove", "--backend", "b", "--port", "8080", "--host", "h"});
    EXPECT_EQ(load().frontends.size(), 2u);
    // With b:h already gone, port 8080 matches just b:main. The socket endpoint b:x stays.
    ok({"app", "remove", "--backend", "b", "--port", "8080"});
    ASSERT_EQ(load().frontends.size(), 1u);
    EXPECT_EQ(load().frontends[0].frontend_id, "b:x");
    EXPECT_EQ(load().openers.size(), 0u) << "the removed frontends take their openers along";
}

TEST_F(RegistryCommands, SocketLinesAreRecordedOnceAndRemovedWithTheLastUser) {
    // The percent sign is there on purpose. "%t" stands for the runtime folder in a line, so a
    // literal "%" has to be doubled: <runtime>/app%1.sock becomes "%t/app%%1.sock".
    std::string socket = runtime + "/app%1.sock";
    ok({"backend", "upsert", "--backend", "b", "--name", "B"});
    ok({"app", "upsert", "--backend", "b", "--socket-path", socket});
    ok({"app", "upsert", "--backend", "b", "--id", "b:two", "--socket-path", socket});
    EXPECT_EQ(read_file(allowlist), "%t/app%%1.sock\n");
    std::vector<AllowlistEntry> recorded = entries();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].scope, 'u');
    EXPECT_EQ(recorded[0].socket_path, socket);
    EXPECT_EQ(recorded[0].line, "%t/app%%1.sock");

    // b:main still uses the same socket, so both the line and its record must survive this
    // removal.
    ok({"app", "remove", "--backend", "b", "--id", "b:two"});
    EXPECT_EQ(read_file(allowlist), "%t/app%%1.sock\n");
    EXPECT_EQ(entries().size(), 1u);
    ok({"app", "remove", "--backend", "b", "--socket-path", socket});
    EXPECT_EQ(read_file(allowlist), "");
    // When the last entry goes, the whole resource row is deleted; no empty record stays behind.
    EXPECT_EQ(registry_resource_find(&load(), allowlist_entries_key), nullptr);
}

// The record lists the lines that the commands added themselves, and removal goes by it. A line
// that was already in the file is used as it is and stays when its endpoint goes.
TEST_F(RegistryCommands, AUserLineIsNeverRecordedNorRemoved) {
    fs::create_directories(root + "/config/quernssh");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // first command. The "\r" and the missing final newline are deliberate: mine.sock must still
    // match, and the writer must end the last line before it appends.
    std::ofstream(allowlist) << "# mine\n%t/mine.sock\r\n/srv/other.sock";
    ok({"backend", "upsert", "--backend", "b", "--name", "B"});
    ok({"app", "upsert", "--backend", "b", "--socket-path", runtime + "/mine.sock"});
    ok({"app", "upsert", "--backend", "b", "--id", "b:2", "--socket-path", runtime + "/new.sock"});
    EXPECT_EQ(read_file(allowlist), "# mine\n%t/mine.sock\r\n/srv/other.sock\n%t/new.sock\n");
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].line, "%t/new.sock");
    ok({"backend", "remove", "--backend", "b"});
    // Just the recorded line is gone. The newline added after other.sock stays.
    EXPECT_EQ(read_file(allowlist), "# mine\n%t/mine.sock\r\n/srv/other.sock\n");
    EXPECT_EQ(registry_resource_find(&load(), allowlist_entries_key), nullptr);
}

TEST_F(RegistryCommands, ACutRecordTailIsDroppedWhenTheRecordIsRewritten) {
    ok({"backend", "upsert", "--backend", "b", "--name", "B"});
    ok({"app", "upsert", "--backend", "b", "--socket-path", runtime + "/a.sock"});
    {
        std::string e;
        RegistryModel m;
        // The record is changed under the registry lock and closed within this block, before the
        // next command opens the registry itself.
        ASSERT_TRUE(registry_open_user_locked(m, e));
        ResourceRow* row = registry_resource_find(&m, allowlist_entries_key);
        ASSERT_NE(row, nullptr);
        // Worked on as a copy, since row points into the model that the put below changes.
        std::vector<uint8_t> value = row->data;
        // The start of an entry: scope 'u', then a four-byte length of 9, lowest byte first, but
        // just two bytes of the path. No reader can finish it.
        value.insert(value.end(), {'u', 9, 0, 0, 0, '/', 'c'}); // cut short
        ASSERT_TRUE(registry_resource_put(m, allowlist_entries_key, value.data(), value.size()));
        ASSERT_TRUE(registry_close(m, true, e)) << e;
    }
    // Appending behind the cut bytes would make the new entry unreachable, so it has to go where
    // the readable entries end.
    ok({"app", "upsert", "--backend", "b", "--id", "b:2", "--socket-path", runtime + "/b.sock"});
    ASSERT_EQ(entries().size(), 2u) << "the new entry follows the readable ones";
    ok({"app", "remove", "--backend", "b", "--id", "b:main"});
    std::vector<AllowlistEntry> left = entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].line, "%t/b.sock");
    ResourceRow* row = registry_resource_find(&load(), allowlist_entries_key);
    ASSERT_NE(row, nullptr);
    // One scope byte, a four-byte length, the path with the 7 characters of "/b.sock", another
    // four-byte length and the 9 characters of "%t/b.sock". Any leftover tail would make the row
    // longer.
    EXPECT_EQ(row->data.size(), 1u + 4 + (runtime.size() + 7) + 4 + 9) << "no tail is kept";
}

// The registry change comes first and is not undone when the allowlist cannot be written. The
// caller gets status 1 and a short message, while the detailed reason goes to stderr.
TEST_F(RegistryCommands, AFailedAllowlistUpdateStillSavesAndAnnouncesTheChange) {
    ok({"backend", "upsert", "--backend", "b", "--name", "B"});
    fs::create_directories(allowlist); // a folder where the file belongs
    // Read before the command, because the later check is that the number has moved on, whatever
    // its value.
    uint64_t generation = api_generation();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run({"app", "upsert", "--backend", "b", "--socket-path", runtime + "/a.sock"}), 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "Failed to update Quern Mill Unix socket allowlist.\n");
    EXPECT_NE(log.find("Could not add " + runtime + "/a.sock to the Unix socket allowlist: " +
                       allowlist + " is not a regular file"),
              std::string::npos)
        << "the reason is logged: " << log;
    EXPECT_NE(api_generation(), generation);
    ASSERT_EQ(load().frontends.size(), 1u);
    EXPECT_EQ(load().frontends[0].socket_path, runtime + "/a.sock");
}

// A relative socket path gets no allowlist line: every reader resolves lines to absolute paths,
// so such a line could never match and would only stay behind.
TEST_F(RegistryCommands, ARelativeSocketPathGetsNoLine) {
    ok({"backend", "upsert", "--backend", "b", "--name", "B"});
    ok({"app", "upsert", "--backend", "b", "--socket-path", "run/app.sock"});
    EXPECT_EQ(load().frontends.at(0).socket_path, "run/app.sock");
    EXPECT_FALSE(fs::exists(allowlist)) << read_file(allowlist);
    EXPECT_TRUE(entries().empty());
    std::string message;
    // A path that can have no line counts as success with nothing to do, and the file is not even
    // created.
    EXPECT_TRUE(sshpub_allowlist_add("app.sock", AllowlistScope::User, message)) << message;
    EXPECT_FALSE(fs::exists(allowlist));
}

TEST(QuernsshAllowlist, LinesForSocketPaths) {
    // The trailing slash is deliberate: it must not keep the folder from being recognised or put a
    // second slash into "%t/app.sock".
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000/");
    EXPECT_EQ(sshpub_allowlist_line("/run/user/1000/app.sock", AllowlistScope::User),
              "%t/app.sock");
    // A prefix counts just up to a whole path component: /run/user/1000 is not the parent of
    // /run/user/10000.
    EXPECT_EQ(sshpub_allowlist_line("/run/user/10000/app.sock", AllowlistScope::User),
              "/run/user/10000/app.sock");
    EXPECT_EQ(sshpub_allowlist_line("/srv/100%/a.sock", AllowlistScope::User), "/srv/100%%/a.sock");
    // In the system scope "/run" is written as "%T", where the user scope has "%t" for the runtime
    // folder.
    EXPECT_EQ(sshpub_allowlist_line("/run/app/x.sock", AllowlistScope::System), "%T/app/x.sock");
    // An empty result means that no line can stand for the path. That holds here and below for a
    // "#", a newline, a blank at the end, an empty path and relative paths.
    EXPECT_EQ(sshpub_allowlist_line("/run/a#b", AllowlistScope::System), "");
    EXPECT_EQ(sshpub_allowlist_line("/run/a\nb", AllowlistScope::System), "");
    EXPECT_EQ(sshpub_allowlist_line("/srv/a.sock ", AllowlistScope::User), "");
    EXPECT_EQ(sshpub_allowlist_line("", AllowlistScope::User), "");
    EXPECT_EQ(sshpub_allowlist_line("app.sock", AllowlistScope::User), "");
    EXPECT_EQ(sshpub_allowlist_line("run/user/1000/x", AllowlistScope::System), "");
    EXPECT_TRUE(sshpub_outside_runtime_dir("/run/user/10000/x"));
    EXPECT_FALSE(sshpub_outside_runtime_dir("/run/user/1000/x"));
}

TEST(QuernsshAllowlist, ExternalSocketPaths) {
    for (const char* good :
         {"", "/x", "tcp://127.0.0.1:1", "tcp://127.0.0.1:65535", "\\\\.\\pipe\\app"})
        EXPECT_TRUE(sshpub_is_valid_external_socket_path(good)) << good;
    // Near misses of those forms: a relative path, a port with a leading zero or above 65535, a
    // host name in place of the address, and pipe names that are empty or hold a slash or a
    // newline.
    for (const char* bad :
         {"x", "tcp://127.0.0.1:080", "tcp://127.0.0.1:65536", "tcp://localhost:80",
          "\\\\.\\pipe\\", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\a\nb"})
        EXPECT_FALSE(sshpub_is_valid_external_socket_path(bad)) << bad;
}

TEST(QuernsshAllowlist, WriterKeepsOneLineAndRewritesOnlyWhenItMust) {
    TempFolder folder;
    std::string root = folder.path.string();
    // Declared after the folder, so the environment is restored before the folder is removed.
    ScopedEnv config("XDG_CONFIG_HOME", root);
    ScopedEnv runtime("XDG_RUNTIME_DIR", root + "/run");
    std::string path = root + "/quernssh/http-unix.allow";
    std::string message;
    ASSERT_TRUE(sshpub_allowlist_add("/srv/a.sock", AllowlistScope::User, message)) << message;
    ASSERT_TRUE(sshpub_allowlist_add("/srv/a.sock", AllowlistScope::User, message)) << message;
    EXPECT_EQ(read_file(path), "/srv/a.sock\n");
    struct stat st {};
    // The writer made this folder itself: it is open to its owner alone, while the file in it can
    // be read by others.
    ASSERT_EQ(stat((root + "/quernssh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Now a.sock is listed twice, with a "\r\n" line between, to show that removal takes every
    // copy and leaves other lines unchanged.
    std::ofstream(path, std::ios::app) << "/srv/b.sock\r\n/srv/a.sock\n";
    // The number was read before the append, which is fine because appending keeps the inode.
    ino_t inode = st.st_ino;
    EXPECT_TRUE(sshpub_allowlist_remove(AllowlistScope::User, "/srv/none.sock"));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode) << "a file without the line is not rewritten";
    EXPECT_TRUE(sshpub_allowlist_remove(AllowlistScope::User, "/srv/a.sock"));
    EXPECT_EQ(read_file(path), "/srv/b.sock\r\n");
    EXPECT_TRUE(sshpub_allowlist_remove(AllowlistScope::User, "/srv/b.sock"));
    EXPECT_EQ(read_file(path), "");

    // A file of another owner is refused and left alone.
    ASSERT_EQ(chown(path.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) == 0, geteuid() == 0);
    // Giving a file to another user needs root, so the assertion above expects chown to succeed
    // just then. For other users the file is still their own and there is nothing to check.
    if (geteuid() == 0) {
        EXPECT_FALSE(sshpub_allowlist_add("/srv/c.sock", AllowlistScope::User, message));
        EXPECT_EQ(message, path + " is owned by uid 1, expected uid 0");
        // Removing a line that is not there succeeded earlier, so this failure comes from the
        // owner and not from the content.
        EXPECT_FALSE(sshpub_allowlist_remove(AllowlistScope::User, "/srv/c.sock"));
        EXPECT_EQ(read_file(path), "");
    }
}
