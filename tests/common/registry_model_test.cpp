/*
 * Checks the in-memory registry: what an insert or update leaves in a row, which dependent rows a
 * removal takes along, and how a frontend's URL is derived from its parts or parsed from an
 * address. Each test builds its own RegistryModel, calls the free functions on it and then reads
 * the row vectors directly, so row order counts as part of the result. The removal tests start
 * from the same rows, laid down by fill_cascade. The string and first-line helpers are tested here
 * too, and need no model.
 */
#include "common/byte_buffer.h"
#include "common/registry_frontend.h"
#include "common/registry_model.h"
#include "tests/common/temp_folder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

// Flattens the openers to "type@frontend", so one vector comparison shows both which openers
// survived and in what order.
static std::vector<std::string> opener_frontends(const RegistryModel& m) {
    std::vector<std::string> ids;
    for (const OpenerRow& o : m.openers)
        ids.push_back(o.content_type + "@" + o.frontend_id);
    return ids;
}

TEST(RegistryModel, UpsertKeepsPlaceAndReplacesFields) {
    RegistryModel m;
    ASSERT_TRUE(registry_backend_upsert(m, "a", "A", "a.service", "/a", true));
    ASSERT_TRUE(registry_backend_upsert(m, "b", "B", nullptr, nullptr, false));
    // The id "a" exists already, so its row is rewritten at index 0 and "b" stays at index 1.
    ASSERT_TRUE(registry_backend_upsert(m, "a", "A2", "a2.service", "/a2", false));
    ASSERT_EQ(m.backends.size(), 2u);
    EXPECT_EQ(m.backends[0].service_id, "a");
    EXPECT_EQ(m.backends[0].display_name, "A2");
    EXPECT_EQ(m.backends[0].unit_name, "a2.service");
    EXPECT_EQ(m.backends[0].unit_path, "/a2");
    EXPECT_EQ(m.backends[0].owns_unit, 0);
    EXPECT_EQ(m.backends[1].unit_name, ""); // absent input is stored as ""
    EXPECT_EQ(registry_backend_find(&m, "b"), &m.backends[1]);
    EXPECT_EQ(registry_backend_find(&m, "c"), nullptr);
    EXPECT_EQ(registry_frontend_find(nullptr, "a"), nullptr);
}

TEST(RegistryModel, MasksOpenerCapabilitiesAndContainerFlags) {
    RegistryModel m;
    struct Case {
        uint32_t given, stored;
    } cases[] = {{0, 3}, {4, 3}, {2, 2}, {1, 1}, {7, 3}};
    // The stored value is the given one masked with 3, and a result of 0 becomes 3: 4 & 3 is 0, so
    // 3 is stored, while 7 & 3 is 3 already. The model is kept between cases, so each later one
    // updates the same opener and the count stays 1.
    for (const Case& c : cases) {
        ASSERT_TRUE(registry_opener_upsert(m, "t", "f", "", -4, c.given));
        EXPECT_EQ(m.openers[0].capabilities, c.stored) << c.given;
    }
    EXPECT_EQ(m.openers.size(), 1u);
    EXPECT_EQ(m.openers[0].url_template, "?file={file}");
    EXPECT_EQ(m.openers[0].rank, -4);
    ASSERT_TRUE(registry_opener_upsert(m, "t", "f", "/x?{file}", 1, 1));
    EXPECT_EQ(m.openers[0].url_template, "/x?{file}");

    ASSERT_TRUE(registry_container_upsert(m, "c", "C", "docker", "rt", "", 1, 2, 3, 0xF));
    // Bit 1 is dropped: 0xF without 0x2 is 0xD.
    EXPECT_EQ(m.containers[0].flags, 0xDu);
}

TEST(RegistryModel, ResourcePutCopiesExactBytes) {
    RegistryModel m;
    const uint8_t bytes[] = {0, 1, 2, 0};
    // The zeros at the start and end show that the length decides what is copied, not a
    // terminator.
    ASSERT_TRUE(registry_resource_put(m, "k", bytes, sizeof bytes));
    EXPECT_EQ(registry_resource_find(&m, "k")->data, std::vector<uint8_t>(bytes, bytes + 4));
    // Null with length 0 empties the data but keeps the row, which the removal below still finds.
    ASSERT_TRUE(registry_resource_put(m, "k", nullptr, 0));
    EXPECT_TRUE(registry_resource_find(&m, "k")->data.empty());
    EXPECT_TRUE(registry_resource_remove_row(m, "k"));
    EXPECT_FALSE(registry_resource_remove_row(m, "k"));
}

// Two backends with frontends, openers, content types and logs, plus an opener of a frontend
// that is not registered at all.
static void fill_cascade(RegistryModel& m) {
    // Rows of "a" and "b" alternate, so a removal has to pick from the middle of a table and keep
    // the order of the rest.
    registry_backend_upsert(m, "a", "A", "", "", false);
    registry_backend_upsert(m, "b", "B", "", "", false);
    registry_frontend_upsert(m, "a:1", "a", "", 1, 1, 0, "", 80, "/", "", "", false);
    registry_frontend_upsert(m, "b:1", "b", "", 1, 1, 0, "", 81, "/", "", "", false);
    registry_frontend_upsert(m, "a:2", "a", "", 2, 1, 0, "", 0, "/", "/s", "", false);
    registry_opener_upsert(m, "t1", "a:1", "", 0, 3);
    registry_opener_upsert(m, "t1", "b:1", "", 0, 3);
    registry_opener_upsert(m, "t2", "a:2", "", 0, 3);
    registry_opener_upsert(m, "t3", "ghost", "", 0, 3);
    // The types are crossed with the openers on purpose: "a" owns t1, yet t1@b:1 must outlive "a",
    // because an opener goes with its frontend and not with the owner of its content type.
    registry_content_type_upsert(m, "a", "t1", "", nullptr, nullptr, nullptr);
    registry_content_type_upsert(m, "b", "t2", "", nullptr, nullptr, nullptr);
    registry_log_path_set(m, "/a.log", "a");
    registry_log_path_set(m, "/b.log", "b");
    registry_log_path_set(m, "/a2.log", "a");
}

TEST(RegistryModel, BackendRemovalCascadesInOrder) {
    RegistryModel m;
    fill_cascade(m);
    EXPECT_TRUE(registry_backend_remove(m, "a"));
    ASSERT_EQ(m.backends.size(), 1u);
    EXPECT_EQ(m.backends[0].service_id, "b");
    ASSERT_EQ(m.frontends.size(), 1u);
    EXPECT_EQ(m.frontends[0].frontend_id, "b:1");
    EXPECT_EQ(opener_frontends(m), (std::vector<std::string>{"t1@b:1", "t3@ghost"}));
    ASSERT_EQ(m.content_types.size(), 1u);
    EXPECT_EQ(m.content_types[0].service_id, "b");
    ASSERT_EQ(m.log_paths.size(), 1u);
    EXPECT_EQ(m.log_paths[0].path, "/b.log");
}

TEST(RegistryModel, RemovingAMissingBackendStillClearsItsOrphans) {
    RegistryModel m;
    fill_cascade(m);
    m.backends.erase(m.backends.begin()); // "a" is gone but its rows stay
    // False only says that no backend row was found; the dependent rows are cleared all the same.
    EXPECT_FALSE(registry_backend_remove(m, "a"));
    EXPECT_EQ(m.frontends.size(), 1u);
    EXPECT_EQ(m.log_paths.size(), 1u);
    EXPECT_EQ(m.content_types.size(), 1u);
    EXPECT_EQ(opener_frontends(m), (std::vector<std::string>{"t1@b:1", "t3@ghost"}));
}

TEST(RegistryModel, FrontendRemovalTakesItsOpenersAndKeepsOrder) {
    RegistryModel m;
    fill_cascade(m);
    // Index 0 is "a:1". Only t1@a:1 goes with it; t2@a:2 stays although its frontend has the same
    // backend.
    registry_frontend_remove_at(m, 0);
    EXPECT_EQ(m.frontends[0].frontend_id, "b:1");
    EXPECT_EQ(m.frontends[1].frontend_id, "a:2");
    EXPECT_EQ(opener_frontends(m), (std::vector<std::string>{"t1@b:1", "t2@a:2", "t3@ghost"}));
    registry_frontend_remove_at(m, 5); // beyond the count: nothing
    EXPECT_EQ(m.frontends.size(), 2u);
}

TEST(RegistryModel, SeventeenthRowDoublesTheCapacity) {
    RegistryModel m;
    // The paths "0" to "15" are distinct, so each call adds a row and the loop ends with exactly
    // 16.
    for (int i = 0; i < 16; i++) {
        ASSERT_TRUE(registry_log_path_set(m, std::to_string(i).c_str(), "s"));
    }
    EXPECT_EQ(m.log_paths.capacity(), 16u);
    ASSERT_TRUE(registry_log_path_set(m, "16", "s"));
    EXPECT_EQ(m.log_paths.capacity(), 32u);
}

TEST(RegistryModel, StringListParse) {
    struct Case {
        const char* text;
        StringList items;
    } cases[] = {
        {"a b, ,c ,", {"a b", "c"}}, {" , ,\t,", {}}, {"", {}}, {nullptr, {}}, {"  x  ", {"x"}},
        {"one,two", {"one", "two"}},
    };
    for (const Case& c : cases) {
        // Starts with an old item to show that parsing replaces the list, even for null text.
        // Items are split at commas and trimmed, and blank ones are dropped; the space inside "a
        // b" stays.
        StringList list = {"old"};
        ASSERT_TRUE(str_list_parse(list, c.text));
        EXPECT_EQ(list, c.items) << (c.text ? c.text : "(null)");
    }
    StringList pushed;
    ASSERT_TRUE(str_list_push(pushed, "abc", 2));
    EXPECT_EQ(pushed, StringList{"ab"});
}

TEST(RegistryModel, TrimAndFirstLine) {
    // An array rather than a literal, because str_trim changes the text in place.
    char text[] = " \t a b \r\n";
    str_trim(text);
    EXPECT_STREQ(text, "a b");

    TempFolder folder;
    auto path = folder.path / "first-line.txt";
    std::ofstream(path) << "  1.2.3  \nsecond\n";
    char out[64];
    ASSERT_TRUE(file_read_first_line(path.string().c_str(), out, sizeof out));
    EXPECT_STREQ(out, "1.2.3");
    char small[4];
    ASSERT_TRUE(file_read_first_line(path.string().c_str(), small, sizeof small));
    EXPECT_STREQ(small, "1"); // "  1" cut to 3 bytes, then trimmed
    std::filesystem::remove(path);
    EXPECT_FALSE(file_read_first_line(path.string().c_str(), out, sizeof out));
}

TEST(RegistryFrontend, UpsertDerivesUrlAndKeepsExternalSocket) {
    RegistryModel m;
    ASSERT_TRUE(
        registry_frontend_upsert(m, "f", "s", "F", 1, 2, 9, "", 8443, "app", "", "/i", false));
    // This pointer is used after later upserts, which holds only while they rewrite the single row
    // in place and do not move the vector.
    FrontendRow* f = registry_frontend_find(&m, "f");
    EXPECT_EQ(f->url, "https://127.0.0.1:8443/app");
    EXPECT_EQ(f->host, "127.0.0.1");
    EXPECT_EQ(f->reserved, 9);
    // The upsert has no parameter for this field, so it is set by hand and must survive the
    // updates.
    f->external_socket_path = "/outside.sock";
    ASSERT_TRUE(
        registry_frontend_upsert(m, "f", "s", "F", 2, 7, 0, "h", 80, "/ui", "/s.sock", "", true));
    // Kind 2 is reached through its socket: the URL is the bare path, host and port are cleared,
    // and scheme 7 falls back to 1.
    EXPECT_EQ(f->url, "/ui");
    EXPECT_EQ(f->host, "");
    EXPECT_EQ(f->port, 0);
    EXPECT_EQ(f->scheme, 1);
    EXPECT_EQ(f->icon_path, "/i"); // kept: empty icon with keep_icon
    EXPECT_EQ(f->external_socket_path, "/outside.sock");
    ASSERT_TRUE(registry_frontend_upsert(m, "f", "s", "F", 9, 1, 0, "", 0, "", "", "", false));
    EXPECT_EQ(f->endpoint_kind, 0);
    EXPECT_EQ(f->url, "/");
    EXPECT_EQ(f->icon_path, "");
    ASSERT_TRUE(registry_frontend_upsert(m, "f", "s", "F", 1, 1, 0, "h", 0, "/", "", "", false));
    EXPECT_EQ(f->url, "http://h/");
}

TEST(RegistryFrontend, UpsertUrlParsesTheAddress) {
    struct Case {
        const char* address;
        int32_t port;
        const char* socket;
        uint16_t kind;
        const char* url;
    } cases[] = {
        {"https://h:8443/app?x=1", 0, "", 1, "https://h:8443/app?x=1"},
        {"localhost:3000", 0, "", 1, "http://localhost:3000/"},
        {"localhost", 5000, "", 1, "http://127.0.0.1:5000/localhost"},
        {"[::1]:8080/x", 0, "", 1, "http://[::1]:8080/x"},
        {"/ui", 0, "/run/a.sock", 2, "/ui"},
        {"http://h:99999/", 81, "", 1, "http://h:81/"},
        {"", -5, "", 0, "/"},
    };
    // "localhost" with neither scheme nor port is taken as a path on the default host, whereas
    // "localhost:3000" is a host. Port 99999 is out of range, so the separate port 81 is used; an
    // empty address with port -5 leaves kind 0.
    for (const Case& c : cases) {
        RegistryModel m;
        ASSERT_TRUE(
            registry_frontend_upsert_url(m, "f", c.address, "s", "F", c.port, c.socket, "/icon"));
        EXPECT_EQ(m.frontends[0].endpoint_kind, c.kind) << c.address;
        EXPECT_EQ(m.frontends[0].url, c.url) << c.address;
        EXPECT_EQ(m.frontends[0].socket_path, c.socket) << c.address;
    }
}
