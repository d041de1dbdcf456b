// The overview builder over a fixture registry, with the system's parts played by the test.
#include "windows/host/overview_windows.h"

#include "common/registry_frontend.h"
#include "tests/common/temp_folder.h"
#include "windows/host/host_apps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

// Builds overview documents from an in-memory registry model and decodes them by byte offset to
// check each field. Fixture answers the view's callbacks from its own maps, sets and temporary
// folder, so a test fills those, calls build() and reads the result through records_of() or
// record_of(). Rec follows the offset and length pairs that tie a document to its records and a
// record to its strings and lists. The later tests also call the log, icon key and merge functions
// directly.
struct Fixture {
    TempFolder folder;
    RegistryModel model;
    OverviewView view;
    std::map<std::string, std::string> states; // backend -> state; present: has a task
    std::set<std::string> running, tracked;
    std::map<std::string, std::string> quernssh; // key text -> icon

    Fixture() {
        view.state_folder = folder.file("state");
        view.web_folder = folder.file("web");
        std::filesystem::create_directories(folder.path / "web" / "icons");
        view.product_version = "2.0.0";
        view.product_latest = "2.1.0";
        view.download_url = "https://example.invalid/download";
        // The callbacks reach the fixture through this raw pointer, so a Fixture has to stay where
        // it was constructed. A copy would go on answering from the first object.
        view.context = this;
        // `known` and `up` come from separate containers: an id in `states` has a task, and an id
        // in `running` is up. An id without a state reads as "registered".
        view.status = [](void* c, const BackendRow& row, bool& known, bool& up) -> std::string {
            auto* f = static_cast<Fixture*>(c);
            auto it = f->states.find(row.service_id);
            known = it != f->states.end();
            up = f->running.count(row.service_id) > 0;
            return known ? it->second : "registered";
        };
        view.tracked = [](void* c, const char* id) {
            return static_cast<Fixture*>(c)->tracked.count(id) > 0;
        };
        // Answers the same for every id, so a version of 1.0 in a record shows that the builder
        // asked for it, and an empty one that it did not use the answer.
        view.bundled_versions = [](void*, const char*, std::string& installed,
                                   std::string& latest) { installed = "1.0", latest = "1.1"; };
        view.file_read = [](void*, const std::string& path, uint64_t limit, ByteBuffer& out) {
            std::ifstream in(path, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            // A file that cannot be opened fails here, while an existing empty file goes on and
            // succeeds with no bytes.
            if (!in && bytes.empty()) return false;
            // A file over the limit is refused whole and never cut short, so the builder has to
            // look for another icon.
            if (bytes.size() > limit) return false;
            return bytebuf_append(out, bytes.data(), bytes.size());
        };
        view.file_facts = [](void*, const std::string& path) {
            FileFacts facts;
            std::error_code e;
            // The error_code overload does not throw for a missing file; the facts then keep their
            // defaults. The fixed time of 1.5 keeps the result independent of the clock.
            auto size = std::filesystem::file_size(path, e);
            if (!e) facts.known = true, facts.size = size, facts.modified = 1.5;
            return facts;
        };
        view.quernssh_icon = [](void* c, const std::string& key, ByteBuffer& png) {
            auto* f = static_cast<Fixture*>(c);
            // The lookup needs the exact key text, so an icon is found only if the builder
            // normalised the pipe or host name first.
            auto it = f->quernssh.find(key);
            return it != f->quernssh.end() &&
                   bytebuf_append(png, it->second.data(), it->second.size());
        };
    }

    void write(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories((folder.path / name).parent_path());
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before build() reads it.
        std::ofstream(folder.path / name, std::ios::binary) << bytes;
    }

    // Reads the view and the model anew on each call, so a test can change either one and build
    // again.
    std::string build() {
        ByteBuffer out;
        overview_build_model(out, view, model);
        std::string doc(reinterpret_cast<char*>(out.data), out.length);
        bytebuf_free(out);
        return doc;
    }
};

// A view of one record (or list item) in the document.
struct Rec {
    // A copy of the record alone. Offsets inside it count from its own first byte, not from the
    // start of the document.
    std::string bytes;
    // Does not check bounds: the record must hold at least `at + 4` bytes.
    uint32_t u32(size_t at) const {
        return bytebuf_load_u32(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
    }
    Rec ref(size_t at) const {
        uint32_t off = u32(at), n = u32(at + 4);
        // Added in 64 bits, because an offset of 0xFFFFFFFF with a length of 2 would wrap to 1 in
        // 32 bits and pass. The check only records a failure; substr then shortens a length that
        // runs over and throws if the offset itself is past the end.
        EXPECT_LE(uint64_t(off) + n, bytes.size());
        return {bytes.substr(off, n)};
    }
    std::string str(size_t at) const { return ref(at).bytes; }
    // A list starts with a u32 count, followed by 8-byte pairs: item 0 at offset 4, item 1 at 12.
    // The pairs count from the start of the blob.
    std::vector<Rec> list(size_t at) const { // a blob of records
        Rec blob = ref(at);
        std::vector<Rec> out;
        for (uint32_t i = 0; i < blob.u32(0); i++)
            out.push_back(blob.ref(4 + 8 * i));
        return out;
    }
};

std::vector<Rec> records_of(const std::string& doc) {
    Rec head{doc};
    // The head is the message's offset and length at 0 and 4, the record count at 8, then one pair
    // per record from 12, so record 2 has its pair at 28.
    EXPECT_EQ(head.u32(4), 0u); // the message is empty
    std::vector<Rec> out;
    for (uint32_t i = 0; i < head.u32(8); i++)
        out.push_back(head.ref(12 + 8 * i));
    // WOV_APP_SIZE is a lower bound, since strings and lists lie in the same bytes and make a
    // record longer.
    for (const Rec& r : out)
        EXPECT_EQ(r.bytes.size() >= WOV_APP_SIZE, true);
    return out;
}

Rec record_of(const std::string& doc, const std::string& id) {
    for (const Rec& r : records_of(doc))
        if (r.str(0) == id) return r;
    ADD_FAILURE() << "no record " << id;
    // The zeros stand in for a full fixed part, so u32() and str() on the result read zeros and
    // empty strings instead of running past the end. The test has already failed by then.
    return {std::string(WOV_APP_SIZE, '\0')};
}

void backend(Fixture& f, const char* id, const char* name, const char* unit = "",
             bool owns = false) {
    ASSERT_TRUE(registry_backend_upsert(f.model, id, name, unit, "", owns));
}

TEST(OverviewWindows, EmptyUserViewListsTheSixAppsAndTheAdministratorViewNone) {
    Fixture f;
    auto records = records_of(f.build());
    ASSERT_EQ(records.size(), HOST_APP_COUNT);
    const char* names[] = {"Drawer", "Quill", "Gauge", "Cinder", "Lens", "Prompter"};
    for (size_t i = 0; i < HOST_APP_COUNT; i++) {
        EXPECT_EQ(records[i].str(8), names[i]);
        EXPECT_EQ(records[i].str(0), std::string("org.quernhaven.") + names[i]);
        EXPECT_EQ(records[i].u32(64), 4u);
        EXPECT_EQ(records[i].str(32), "user");
        EXPECT_EQ(records[i].str(40), "not installed");
        EXPECT_EQ(records[i].str(48), host_app_table()[i].symbol);
        // An empty list is still a blob of four bytes, a count of zero. A pair of length 0 would
        // leave list() without a count to read.
        EXPECT_EQ(records[i].ref(68).bytes, std::string(4, '\0'));
        EXPECT_EQ(records[i].ref(76).bytes, std::string(4, '\0'));
    }
    f.view.administrator = true;
    EXPECT_TRUE(records_of(f.build()).empty());
}

TEST(OverviewWindows, BackendsAreSortedByNameWithoutCaseAndAppsTheyLackFollow) {
    Fixture f;
    backend(f, "z", "Zeta");
    backend(f, "a", "alpha");
    backend(f, "b", "Beta");
    // Registered under the id of a host app, so Quill takes its place among the sorted backends
    // and is not repeated as "not installed". The other five follow in table order. Sorting by
    // bytes would put "alpha" last of the four, as lower-case letters come after upper-case ones.
    backend(f, "org.quernhaven.Quill", "Quill");
    auto records = records_of(f.build());
    std::vector<std::string> order;
    for (const Rec& r : records)
        order.push_back(r.str(8));
    EXPECT_EQ(order, (std::vector<std::string>{"alpha", "Beta", "Quill", "Zeta", "Drawer", "Gauge",
                                               "Cinder", "Lens", "Prompter"}));
}

TEST(OverviewWindows, FlagsStatesAndReachability) {
    Fixture f;
    backend(f, "plain", "A plain");
    backend(f, "owned", "B owned", "\\Owned", true);
    backend(f, "foreign", "C foreign", "\\Foreign", false);
    backend(f, "org.quernhaven.command.x", "D command");
    backend(f, "org.quernhaven.Drawer", "E Drawer");
    backend(f, WOV_PRODUCT_ID, "F product");
    // Each backend gets the same TCP endpoint, so a difference in reachability can come only from
    // the state of its backend.
    for (const char* id : {"plain", "owned", "foreign", "org.quernhaven.command.x",
                           "org.quernhaven.Drawer", WOV_PRODUCT_ID})
        ASSERT_TRUE(registry_frontend_upsert(f.model, (std::string(id) + ":main").c_str(), id, "ui",
                                             endpoint_kind_tcp, 1, 0, "127.0.0.1", 8080, "/", "",
                                             "", false));
    // "plain" and the product are left out on purpose, so their status is unknown. Their endpoints
    // count as reachable; one is unreachable only where the state is known and the backend is not
    // running, as for "foreign".
    f.states = {{"owned", "running"},
                {"foreign", "stopped"},
                {"org.quernhaven.command.x", "stopped"},
                {"org.quernhaven.Drawer", "running"}};
    f.running = {"owned", "org.quernhaven.Drawer"};
    f.tracked = {"org.quernhaven.command.x"};
    // Shown as the product's state in place of the "registered" that the status callback returns
    // for it.
    f.view.product_state = "Update failed: the signature did not match.";
    std::string doc = f.build();
    // In these rows 0x8 is set for every registered backend, 0x1 where `states` has an entry, and
    // 0x4 for the host app. 0x2 goes to the owned, the tracked and the host app backend, and
    // 0x1000 to "plain" and "foreign". Drawer thus gives 0x8 + 0x1 + 0x2 + 0x4 = 0xf.
    struct Case {
        const char* id;
        uint32_t flags;
        const char* state;
        uint32_t reachable;
    } cases[] = {
        {"plain", 0x8 | 0x1000, "registered", 1},
        {"owned", 0x8 | 0x1 | 0x2, "running", 1},
        {"foreign", 0x8 | 0x1 | 0x1000, "stopped", 0},
        {"org.quernhaven.command.x", 0x8 | 0x1 | 0x2, "stopped", 0},
        {"org.quernhaven.Drawer", 0x8 | 0x1 | 0x2 | 0x4, "running", 1},
        {WOV_PRODUCT_ID, 0x8, "Update failed: the signature did not match.", 1},
    };
    for (const Case& c : cases) {
        Rec r = record_of(doc, c.id);
        EXPECT_EQ(r.u32(64), c.flags) << c.id;
        EXPECT_EQ(r.str(40), c.state) << c.id;
        auto endpoints = r.list(68);
        ASSERT_EQ(endpoints.size(), 1u) << c.id;
        EXPECT_EQ(endpoints[0].u32(60), c.reachable) << c.id;
        EXPECT_EQ(endpoints[0].u32(48), 8080u);
        EXPECT_EQ(endpoints[0].str(52), std::string(c.id) + ":main");
    }
    Rec product = record_of(doc, WOV_PRODUCT_ID);
    EXPECT_EQ(product.str(84), "2.0.0");
    EXPECT_EQ(product.str(92), "2.1.0");
    EXPECT_EQ(product.str(108), "https://example.invalid/download");
    // Drawer gets its version from the bundled_versions callback. "plain" is no host app, so its
    // field stays empty although the callback would answer for it.
    EXPECT_EQ(record_of(doc, "org.quernhaven.Drawer").str(84), "1.0");
    EXPECT_EQ(record_of(doc, "plain").str(84), "");

    // The administrator view: everything "system", managed only for a client in the session.
    f.view.administrator = true;
    doc = f.build();
    // The 0x1000 that "plain" had in the user view is gone here.
    EXPECT_EQ(record_of(doc, "plain").u32(64), 0x8u);
    EXPECT_EQ(record_of(doc, "org.quernhaven.command.x").u32(64), 0x9u);
    EXPECT_EQ(record_of(doc, "plain").str(32), "system");
    EXPECT_EQ(record_of(doc, "org.quernhaven.Drawer").str(84), "");
    // Only this field changes between the two builds, so the step from 0x9 to 0xb is the 0x2 bit
    // coming back.
    f.view.same_session = true;
    EXPECT_EQ(record_of(f.build(), "org.quernhaven.command.x").u32(64), 0xbu);
}

TEST(OverviewWindows, EndpointIconsComeFromTheFileTheWebFolderOrQuernSSH) {
    Fixture f;
    backend(f, "filed", "A");
    backend(f, "webbed", "B");
    backend(f, "odd:id", "C");
    backend(f, "big", "D");
    f.write("registered.png", "REGISTERED");
    f.write("web/icons/webbed.png", "WEBICON");
    // One byte over the limit, so file_read refuses it and "big" has to fall through to a later
    // source.
    f.write("huge.png", std::string(WOV_ICON_LIMIT + 1, 'x'));
    // The keys are lower case while the endpoints below say "Odd-App" and "LOCALHOST", so both
    // matches depend on the builder folding case.
    f.quernssh["pipe \\\\.\\pipe\\odd-app"] = "QUERNSSH-PIPE";
    f.quernssh["tcp localhost 9000"] = "QUERNSSH-TCP";
    std::string registered = f.folder.file("registered.png");
    std::string huge = f.folder.file("huge.png");
    ASSERT_TRUE(registry_frontend_upsert(f.model, "filed:main", "filed", "ui", endpoint_kind_tcp, 1,
                                         0, "127.0.0.1", 9000, "/", "", registered.c_str(), false));
    // Its address also matches the QuernSSH key "tcp localhost 9000", so getting WEBICON shows
    // that the web folder is asked before QuernSSH.
    ASSERT_TRUE(registry_frontend_upsert(f.model, "webbed:main", "webbed", "ui", endpoint_kind_tcp,
                                         1, 0, "localhost", 9000, "/", "", "", false));
    ASSERT_TRUE(registry_frontend_upsert(f.model, "odd:main", "odd:id", "ui",
                                         endpoint_kind_named_pipe, 1, 0, "", 0, "/x",
                                         "\\\\.\\pipe\\Odd-App", "", false));
    ASSERT_TRUE(registry_frontend_upsert(f.model, "big:main", "big", "ui", endpoint_kind_tcp, 1, 0,
                                         "LOCALHOST", 9000, "/", "", huge.c_str(), false));
    std::string doc = f.build();
    EXPECT_EQ(record_of(doc, "filed").list(68)[0].str(32), "REGISTERED");
    EXPECT_EQ(record_of(doc, "filed").list(68)[0].str(24), registered);
    EXPECT_EQ(record_of(doc, "webbed").list(68)[0].str(32), "WEBICON");
    Rec odd = record_of(doc, "odd:id").list(68)[0];
    EXPECT_EQ(odd.str(32), "QUERNSSH-PIPE");
    EXPECT_EQ(odd.str(8), "/x"); // a pipe endpoint shows its path
    EXPECT_EQ(odd.str(16), "\\\\.\\pipe\\Odd-App");
    EXPECT_EQ(record_of(doc, "big").list(68)[0].str(32), "QUERNSSH-TCP");
}

TEST(OverviewWindows, LogsListTheOutputLogFirstThenDrivePaths) {
    Fixture f;
    backend(f, "org.quernhaven.command.x", "X");
    f.tracked = {"org.quernhaven.command.x"};
    // The relative path is registered too but never listed, which leaves three logs: the output
    // log and the two drive paths.
    for (const char* path : {"C:\\Logs\\missing.log", "relative\\a.log", "D:/logs/"})
        ASSERT_TRUE(registry_log_path_set(f.model, path, "org.quernhaven.command.x"));
    auto logs = record_of(f.build(), "org.quernhaven.command.x").list(76);
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0].str(0), "output");
    EXPECT_EQ(logs[0].str(8), "Output");
    EXPECT_EQ(logs[0].str(16),
              f.view.state_folder + "/commands/org.quernhaven.command.x/output.log");
    EXPECT_EQ(logs[0].u32(40), 1u); // listed as there before the first run writes it
    EXPECT_EQ(logs[1].str(0), "log:1");
    EXPECT_EQ(logs[1].str(8), "missing.log");
    EXPECT_EQ(logs[1].u32(40), 0u);
    // A path that ends in a slash has no last part to use as a name, so the whole path is shown.
    EXPECT_EQ(logs[2].str(8), "D:/logs/");

    std::vector<OverviewLog> list;
    backend_log_paths(f.view, f.model, "org.quernhaven.command.x", list);
    // A null path picks by index, and index 1 is the first entry after the output log. A given
    // path is accepted only if it is in the list, so a request cannot name some other file.
    EXPECT_EQ(backend_log_pick(list, nullptr, 1), "C:\\Logs\\missing.log");
    EXPECT_EQ(backend_log_pick(list, "D:/logs/", 0), "D:/logs/");
    EXPECT_EQ(backend_log_pick(list, "E:\\other.log", 0), "");
    // The list has entries 0 to 2, so index 3 is one past the end and yields an empty string.
    EXPECT_EQ(backend_log_pick(list, "", 3), "");
}

TEST(OverviewWindows, IconKeys) {
    // A pipe key is the whole path in lower case, and the prefix alone, a line break or an
    // overlong name is refused. Without a pipe, the host and port form the key: an empty host and
    // [::1] both become localhost, and port 0 is refused. The parts of a key are separated by
    // spaces, so a host with a space in it would blur them.
    struct Case {
        std::string pipe, host;
        int port;
        const char* key; // null: refused
    } cases[] = {
        {"\\\\.\\PIPE\\My.App", "", 0, "pipe \\\\.\\pipe\\my.app"},
        {"\\\\.\\pipe\\", "", 0, nullptr},
        {"\\\\.\\pipe\\a\nb", "", 0, nullptr},
        {"\\\\.\\pipe\\" + std::string(900, 'a'), "", 0, nullptr},
        {"", "", 80, "tcp localhost 80"},
        {"", "[::1]", 80, "tcp localhost 80"},
        {"", "Box.Example", 65535, "tcp box.example 65535"},
        {"", "a b", 80, nullptr},
        {"", "host", 0, nullptr},
    };
    for (const Case& c : cases) {
        std::string key;
        bool ok = overview_endpoint_icon_key(c.pipe, c.host, c.port, key);
        EXPECT_EQ(ok, c.key != nullptr) << c.pipe << c.host;
        if (c.key) {
            EXPECT_EQ(key, c.key);
        }
    }
}

TEST(OverviewWindows, MergeCarriesTheTotalCountAndEveryRecord) {
    Fixture f;
    backend(f, "u", "User app");
    std::string user = f.build();
    f.view.administrator = true;
    std::string admin = f.build();
    std::vector<std::string> all, part;
    ByteBuffer doc;
    ASSERT_TRUE(bytebuf_append(doc, user.data(), user.size()));
    ASSERT_TRUE(overview_records(doc, all));
    // The records are strings of their own and outlive the buffer. Freeing it here lets the next
    // append start a new document instead of extending the first.
    bytebuf_free(doc);
    ASSERT_TRUE(bytebuf_append(doc, admin.data(), admin.size()));
    ASSERT_TRUE(overview_records(doc, part));
    bytebuf_free(doc);
    all.insert(all.end(), part.begin(), part.end());
    ByteBuffer extra;
    overview_put_not_installed(extra, "org.quernhaven.Quill", "Quill", "doc.plaintext", "system");
    all.emplace_back(reinterpret_cast<char*>(extra.data), extra.length);
    bytebuf_free(extra);
    ByteBuffer merged;
    // Offsets inside a record count from its own start, so records from different documents can be
    // put side by side.
    overview_merge(merged, all);
    std::string m(reinterpret_cast<char*>(merged.data), merged.length);
    bytebuf_free(merged);
    auto records = records_of(m);
    // 1 + 6 + 1 + 1. Records are not merged by id: Quill appears once as the user's uninstalled
    // app and once more, at index 8, for the system.
    ASSERT_EQ(records.size(),
              9u); // the user app, six not installed, the administrator's one, Quill
    EXPECT_EQ(records[0].str(8), "User app");
    EXPECT_EQ(records[7].str(32), "system");
    EXPECT_EQ(records[8].str(0), "org.quernhaven.Quill");
    EXPECT_EQ(records[8].str(32), "system");
    EXPECT_EQ(records[0].list(68).size(), 0u);

    ByteBuffer broken;
    // The full head needs 12 + 7 * 8 = 68 bytes for its seven records. Sixteen bytes end in the
    // middle of the first pair, so the parser has to refuse the document.
    ASSERT_TRUE(bytebuf_append(broken, user.data(), 16));
    EXPECT_FALSE(overview_records(broken, part));
    bytebuf_free(broken);
}

} // namespace
