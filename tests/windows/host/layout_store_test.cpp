// The layout store on a real registry file in a temporary folder.
#include "windows/host/layout_store.h"

#include "common/home_layout.h"
#include "common/registry_store.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Sends layout store requests against a registry file in a temporary folder and compares each
// reply with what the file then holds. A test seeds the file through store() or starts without a
// record, sends reads and saves through request(), and calls stored() to see what lasted. These
// helpers work from the file's path, so the file is what carries the layout from one step to the
// next. The hooks count change notices and collect log text in the same struct.
struct LayoutHost {
    TempFolder folder;
    std::string registry = folder.file("registry.qrwa");
    int changes = 0;
    std::vector<std::string> log;

    LayoutStoreHooks hooks() {
        LayoutStoreHooks h{};
        h.context = this;
        h.release = [](void*, RegistryModel& model) {
            std::string error;
            return registry_close(model, true, error);
        };
        h.log = [](void* c, const char* text) { static_cast<LayoutHost*>(c)->log.push_back(text); };
        h.changed = [](void* c) { static_cast<LayoutHost*>(c)->changes++; };
        return h;
    }

    // {status, body}
    std::pair<int, std::string> request(bool save, const std::string& body = "") {
        ByteBuffer out;
        // Preset, so a request that never writes the status comes back as 200. An empty body is
        // then the only sign that nothing was done.
        int status = 200;
        layout_store_request(registry.c_str(), save, reinterpret_cast<const uint8_t*>(body.data()),
                             body.size(), hooks(), out, status);
        // Copied by length, because records contain zero bytes, and before the buffer is freed.
        std::string bytes(reinterpret_cast<const char*>(out.data), out.length);
        bytebuf_free(out);
        return {status, bytes};
    }

    // ASSERT_TRUE needs a void function and ends only this helper, so after a failure the calling
    // test still runs on.
    void store(const std::string& value) {
        RegistryModel model;
        std::string error;
        ASSERT_TRUE(registry_load(model, registry.c_str(), true, error)) << error;
        ASSERT_TRUE(registry_resource_put(model, LAYOUT_RESOURCE_KEY, value.data(), value.size()));
        ASSERT_TRUE(registry_close(model, true, error)) << error;
    }

    std::string stored() {
        RegistryModel model;
        std::string error;
        EXPECT_TRUE(registry_load(model, registry.c_str(), false, error)) << error;
        ResourceRow* row = registry_resource_find(&model, LAYOUT_RESOURCE_KEY);
        // A missing row gives "(none)", which keeps it apart from a row that holds an empty value.
        return row ? std::string(row->data.begin(), row->data.end()) : std::string("(none)");
    }
};

// Builds 32 bytes: 8 of magic, the revision as a u64 at offset 8, and 16 zero bytes.
std::string empty_record(uint64_t revision = 0) {
    std::string r = std::string(LAYOUT_MAGIC, 8) + std::string(24, '\0');
    bytebuf_store_u64(reinterpret_cast<uint8_t*>(r.data()) + 8, revision);
    return r;
}

uint64_t revision_of(const std::string& record) {
    return record.size() >= 16
               ? bytebuf_load_u64(reinterpret_cast<const uint8_t*>(record.data()) + 8)
               : ~0ull;
}

TEST(LayoutStore, FreshHostReadsTheEmptyRecordAndSavesWithTheRevisionCheck) {
    LayoutHost host;
    auto [status, body] = host.request(false);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, empty_record());

    auto saved = host.request(true, empty_record());
    EXPECT_EQ(saved.first, 200);
    EXPECT_EQ(saved.second, empty_record(1));
    EXPECT_EQ(host.stored(), empty_record(1));
    EXPECT_EQ(host.changes, 1);

    // This body still carries revision 0 while the file is at 1, so it counts as stale: 409, no
    // body and no second change notice.
    auto again = host.request(true, empty_record());
    EXPECT_EQ(again.first, 409);
    EXPECT_TRUE(again.second.empty());
    EXPECT_EQ(host.stored(), empty_record(1));
    EXPECT_EQ(host.changes, 1);
}

TEST(LayoutStore, RefusedBodiesLeaveTheStoredRecord) {
    LayoutHost host;
    host.store(empty_record(4));
    std::string trailing = empty_record(4) + "x";
    std::string nul_key = std::string(LAYOUT_MAGIC, 8) + std::string(8, '\0');
    // The explicit lengths keep the embedded zeros. This body carries revision 0 against a stored
    // 4 and still expects 400 rather than 409, so a malformed body is refused before its revision
    // counts.
    nul_key += std::string("\x01\0\0\0\x01\0\0\0", 8) + std::string(1, '\0') +
               std::string(4, '\0') + std::string(12, '\0');
    for (const std::string& body : {empty_record(4).substr(0, 31), trailing, nul_key}) {
        auto [status, out] = host.request(true, body);
        EXPECT_EQ(status, 400);
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(host.stored(), empty_record(4));
    EXPECT_EQ(host.changes, 0);
}

TEST(LayoutStore, OldRecordIsConvertedOnEveryReadAndReplacedOnlyBySave) {
    LayoutHost host;
    // The bytes at offset 8 hold revision 7, and JSON text follows from offset 16. Reading keeps
    // the 7; only the save below moves it to 8.
    std::string old = std::string(LAYOUT_OLD_MAGIC, 8) + std::string("\x07\0\0\0\0\0\0\0", 8) +
                      R"({"pins":{"area":["[\"host\",\"user\",\"svc\",\"main\"]"]}})";
    host.store(old);
    auto [status, body] = host.request(false);
    ASSERT_EQ(status, 200);
    ASSERT_TRUE(
        layout_validate(reinterpret_cast<const uint8_t*>(body.data()), body.size(), nullptr));
    EXPECT_EQ(revision_of(body), 7u);
    EXPECT_NE(body.find("4:host4:user3:svc4:main"), std::string::npos);
    EXPECT_EQ(host.request(false).second, body);
    EXPECT_EQ(host.stored(), old);

    auto saved = host.request(true, body);
    EXPECT_EQ(saved.first, 200);
    EXPECT_EQ(revision_of(saved.second), 8u);
    EXPECT_EQ(host.stored(), saved.second);
}

TEST(LayoutStore, RevisionsGrowPastTheWebLimitButNotPastTheU64Limit) {
    LayoutHost host;
    host.store(empty_record(LAYOUT_REVISION_SAVE_MAX + 5));
    auto saved = host.request(true, empty_record(LAYOUT_REVISION_SAVE_MAX + 5));
    EXPECT_EQ(saved.first, 200);
    EXPECT_EQ(revision_of(saved.second), LAYOUT_REVISION_SAVE_MAX + 6);

    // One more than ~0 would wrap to 0, so the save has to leave the record as it is.
    host.store(empty_record(~0ull));
    auto full = host.request(true, empty_record(~0ull));
    EXPECT_EQ(full.first, 200); // the dispatcher answers the missing body with 500
    EXPECT_TRUE(full.second.empty());
    EXPECT_EQ(host.stored(), empty_record(~0ull));
}

TEST(LayoutStore, StoredValueThatIsNoRecordGivesNoBody) {
    LayoutHost host;
    // A save must not overwrite a value the store cannot read, even when the body itself is well
    // formed.
    host.store("not a layout");
    EXPECT_TRUE(host.request(false).second.empty());
    auto saved = host.request(true, empty_record());
    EXPECT_EQ(saved.first, 200);
    EXPECT_TRUE(saved.second.empty());
    EXPECT_EQ(host.stored(), "not a layout");
}

} // namespace
