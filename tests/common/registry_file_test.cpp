/*
 * Checks the binary registry image from both ends: what `registry_encode` writes, and what
 * `registry_decode` accepts, converts, drops or refuses. Writer tests fill a `RegistryModel`
 * through the upsert calls and look at its bytes. Reader tests build an image with
 * `RegistryFixture`, in some cases damage a few bytes at a fixed position, and look at the model
 * and message that come back. Those positions follow from the row sizes and counts given to the
 * fixture, so changing a fixture's tables moves the offsets its tests use.
 */
#include "common/registry_file.h"
#include "common/registry_frontend.h"
#include "common/registry_store.h"
#include "tests/common/registry_fixture.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>

// Fails the calling test if encoding fails, but still returns whatever bytes there are. It has to
// use EXPECT, because a gtest ASSERT returns without a value and does not compile in a function
// with a result.
static std::vector<uint8_t> encode(const RegistryModel& m) {
    ByteBuffer image;
    std::string error;
    EXPECT_TRUE(registry_encode(m, image, error)) << error;
    return std::vector<uint8_t>(image.data, image.data + image.length);
}

// Leaves the result to the caller, since many tests here expect a refusal and then compare
// `error`.
static RegistryDecode decode(RegistryModel& m, const std::vector<uint8_t>& image,
                             std::string& error) {
    return registry_decode(m, image.data(), image.size(), error);
}

// 64-bit FNV-1a: each byte is mixed in by XOR before the multiplication, and the product wraps
// modulo 2^64. Swapping the two steps gives a different hash and breaks the pinned value in the
// layout test.
static uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes)
        h = (h ^ b) * 0x100000001B3ull;
    return h;
}

// One row of every kind, with shared strings, an empty list item and an empty resource.
static void fill_sample(RegistryModel& m) {
    // The service id and display name are equal on purpose, so the writer has a string to share
    // within one row.
    registry_backend_upsert(m, "svc", "svc", "svc.service", "/u/svc.service", true);
    registry_frontend_upsert(m, "svc:web", "svc", "Web", 1, 2, 7, "h", 8443, "/app", "", "/i.png",
                             false);
    // The path "ui" lacks its leading slash here; the hand-built image and the round trip both
    // expect "/ui".
    registry_frontend_upsert(m, "svc:sock", "svc", "Sock", 2, 1, 0, "", 0, "ui", "/run/s.sock", "",
                             false);
    // The upsert has no parameter for the external socket path, so it is set on the stored row.
    // The row must already exist, as the result of the lookup is used without a check.
    registry_frontend_find(&m, "svc:sock")->external_socket_path = "/ext.sock";
    registry_frontend_upsert(m, "svc:none", "svc", "", 0, 1, 0, "", 0, "", "", "", false);
    registry_log_path_set(m, "/var/log/svc.log", "svc");
    // The empty second item must survive as an item of its own: dropping it would shorten the list
    // from two entries to one.
    StringList conforms = {"public.image", ""}, extensions = {"png"}, mime = {"image/png"};
    registry_content_type_upsert(m, "svc", "public.png", "PNG", &conforms, &extensions, &mime);
    // Passes an empty template and capabilities 0; the stored row is expected to hold
    // "?file={file}" and 3 instead.
    registry_opener_upsert(m, "public.png", "svc:web", "", 5, 0);
    const uint8_t value[] = {1, 2, 3};
    registry_resource_put(m, "k", value, sizeof value);
    // A null pointer with length 0 stores a resource that exists but has no bytes, which is
    // different from having no row for the key.
    registry_resource_put(m, "empty", nullptr, 0);
    // Flags go in as 0xF and are expected back as 0xD, so bit 1 does not survive the upsert.
    registry_container_upsert(m, "c1", "Box", "docker", "qh-c1", "/ctx", 1234567, 2, 2048, 0xF);
}

// The same model, encoded by hand from the layout tables.
static std::vector<uint8_t> sample_by_hand() {
    // Each pair is a row size and a row count, in table order. The third table stays empty, and
    // log paths sit in the fourth. The rows take 68 + 240 + 32 + 96 + 56 + 64 + 120 = 676 bytes
    // after the 168-byte header, so the heap starts at 844.
    RegistryFixture f({{68, 1}, {80, 3}, {32, 0}, {32, 1}, {96, 1}, {56, 1}, {32, 2}, {120, 1}});
    fixture_backend(f, "svc", "svc", "svc.service", "/u/svc.service", 1);
    fixture_frontend(f, "svc:web", "svc", "Web", "/i.png", 1, 7, 2, "/app", "h", 8443, "");
    // Rows here carry the values after the upsert has adjusted them, not the arguments of
    // `fill_sample`: "/ui" for "ui" and, in the next row, "/" for an empty path.
    fixture_frontend(f, "svc:sock", "svc", "Sock", "", 2, 0, 1, "/ui", "/run/s.sock", 0,
                     "/ext.sock");
    fixture_frontend(f, "svc:none", "svc", "", "", 0, 0, 1, "/", "", 0, "");
    fixture_log_path(f, "/var/log/svc.log", "svc");
    fixture_content_type(f, "svc", "public.png", "PNG", {"public.image", ""}, {"png"},
                         {"image/png"});
    fixture_opener(f, "public.png", "svc:web", "?file={file}", 5, 3);
    fixture_resource(f, "k", {1, 2, 3});
    fixture_resource(f, "empty", {});
    fixture_container(f, "c1", "Box", "docker", "qh-c1", 1234567, 2, 2048, 0xD, "/ctx", false);
    return f.image();
}

TEST(RegistryFile, EmptyModelIs168Bytes) {
    RegistryModel m;
    std::vector<uint8_t> image = encode(m);
    // 4 bytes of magic, 4 of version and eight descriptors of 20 bytes: 8 + 8 * 20 = 168.
    ASSERT_EQ(image.size(), 168u);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "QRWA");
    EXPECT_EQ(bytebuf_load_u32(&image[4]), 1u);
    const uint32_t sizes[] = {68, 80, 32, 32, 96, 56, 32, 120};
    // A descriptor is a 64-bit offset, a 64-bit row count and a 32-bit row size, at 8, 16 and 24
    // plus 20 per table. With no rows, the tables take no space, so each offset is the end of the
    // header. Row sizes are written even for empty tables.
    for (int t = 0; t < 8; t++) {
        EXPECT_EQ(bytebuf_load_u64(&image[8 + 20 * t]), 168u) << t;
        EXPECT_EQ(bytebuf_load_u64(&image[16 + 20 * t]), 0u) << t;
        EXPECT_EQ(bytebuf_load_u32(&image[24 + 20 * t]), sizes[t]) << t;
    }
}

// Equal to an independent encoding, so every platform writes these bytes; the size and hash
// pin them down once more for a quick look when the comparison fails.
TEST(RegistryFile, WriterMatchesTheLayoutByteForByte) {
    RegistryModel m;
    fill_sample(m);
    std::vector<uint8_t> image = encode(m);
    EXPECT_EQ(image, sample_by_hand());
    // Encoding again must give the same bytes, so the output may not depend on anything left over
    // from the first run.
    EXPECT_EQ(image, encode(m));
    EXPECT_EQ(image.size(), 1095u);
    EXPECT_EQ(fnv1a(image), 0x8f102d951b6a2383ull);
}

TEST(RegistryFile, SharedStringsAreStoredOnce) {
    RegistryModel m;
    registry_backend_upsert(m, "same", "same", "", "", false);
    std::vector<uint8_t> image = encode(m);
    // The row starts at 168 with two 16-byte references, each an offset followed by a length.
    // Equal offsets mean that both names point at the same 4 heap bytes; the two empty strings add
    // nothing to the size.
    EXPECT_EQ(bytebuf_load_u64(&image[168]), bytebuf_load_u64(&image[168 + 16]));
    EXPECT_EQ(image.size(), 168u + 68 + 4);
}

TEST(RegistryFile, RoundTripKeepsEveryField) {
    RegistryModel m;
    fill_sample(m);
    RegistryModel back;
    std::string error;
    // ASSERT rather than EXPECT, because the checks below index into vectors that a failed decode
    // would leave without the expected rows.
    ASSERT_EQ(decode(back, encode(m), error), RegistryDecode::ok) << error;
    EXPECT_EQ(back.needs_upgrade, 0);
    ASSERT_EQ(back.frontends.size(), 3u);
    const FrontendRow& web = back.frontends[0];
    // The URL is put together from the scheme, host, port and path passed to the upsert.
    EXPECT_EQ(web.url, "https://h:8443/app");
    EXPECT_EQ(web.reserved, 7);
    EXPECT_EQ(web.icon_path, "/i.png");
    EXPECT_EQ(back.frontends[1].external_socket_path, "/ext.sock");
    EXPECT_EQ(back.frontends[1].url, "/ui");
    ASSERT_EQ(back.content_types.size(), 1u);
    EXPECT_EQ(back.content_types[0].conforms_to, (StringList{"public.image", ""}));
    EXPECT_EQ(back.openers[0].capabilities, 3u);
    EXPECT_EQ(back.resources[0].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(back.resources[1].data.empty());
    EXPECT_EQ(back.containers[0].build_context, "/ctx");
    EXPECT_EQ(back.containers[0].flags, 0xDu);
    EXPECT_EQ(back.backends[0].owns_unit, 1);
    // Covers the fields not compared one by one above, as a lost value or a changed row order
    // would change the bytes.
    EXPECT_EQ(encode(back), encode(m));
}

// Old rows of 84-byte backends and 97-byte frontends in a three-table header.
static std::vector<uint8_t> three_table_fixture() {
    // Three descriptors make a header of 8 + 3 * 20 = 68 bytes. Log paths are the third table
    // here, but the fourth in the eight-table layout.
    RegistryFixture f({{84, 1}, {97, 2}, {32, 1}});
    fixture_backend_84(f, "old", "Old", "retired", "old.service", "/p", 1);
    // The stored port 9999 disagrees with the 8443 in the URL, so the test can tell which of the
    // two the reader uses.
    fixture_frontend_old(f, 97, "https://h:8443/app?x=1", "old", "App", "/icon", 1, 9999, "", "");
    fixture_frontend_old(f, 97, "", "old", "Sock", "/icon", 2, 0, "/run/old.sock", "");
    fixture_log_path(f, "/var/log/old.log", "old");
    return f.image();
}

TEST(RegistryFile, ReadsThreeTableLayout) {
    RegistryModel m;
    std::string error;
    ASSERT_EQ(decode(m, three_table_fixture(), error), RegistryDecode::ok) << error;
    EXPECT_EQ(m.needs_upgrade, 0); // rewritten at the next save, no upgrade needed
    ASSERT_EQ(m.backends.size(), 1u);
    // The old backend row has one more string, "retired", before the unit name. Reading the row
    // with the new field positions would put that string here.
    EXPECT_EQ(m.backends[0].unit_name, "old.service");
    EXPECT_EQ(m.backends[0].unit_path, "/p");
    ASSERT_EQ(m.frontends.size(), 2u);
    // These old rows have no frontend id, so one is made from the service id: with the URL
    // appended if there is one, otherwise with "main".
    EXPECT_EQ(m.frontends[0].frontend_id, "old:https://h:8443/app?x=1");
    EXPECT_EQ(m.frontends[0].url, "https://h:8443/app?x=1");
    // Taken from the URL; the 9999 in the row is ignored.
    EXPECT_EQ(m.frontends[0].port, 8443);
    EXPECT_EQ(m.frontends[1].frontend_id, "old:main");
    EXPECT_EQ(m.frontends[1].endpoint_kind, 2);
    EXPECT_EQ(m.frontends[1].socket_path, "/run/old.sock");
    EXPECT_EQ(m.log_paths[0].path, "/var/log/old.log");
}

// Six tables: 117-byte frontends with identifiers, 112-byte content types, 48-byte openers.
static std::vector<uint8_t> six_table_fixture() {
    return fixture_six_table_image(1); // an opener of the older size: dropped
}

TEST(RegistryFile, ReadsSixTableLayoutAndDropsOldOpeners) {
    RegistryModel m;
    std::string error;
    ASSERT_EQ(decode(m, six_table_fixture(), error), RegistryDecode::ok) << error;
    // Asks for an upgrade, unlike the three-table image, which decodes with this flag at 0.
    EXPECT_EQ(m.needs_upgrade, 1);
    ASSERT_EQ(m.frontends.size(), 1u);
    EXPECT_EQ(m.frontends[0].frontend_id, "s:web");
    EXPECT_EQ(m.frontends[0].url, "http://localhost:3000/");
    ASSERT_EQ(m.content_types.size(), 1u);
    EXPECT_EQ(m.content_types[0].extensions, (StringList{"txt", "text"}));
    EXPECT_EQ(m.content_types[0].mime_types, StringList{"text/plain"});
    EXPECT_TRUE(m.openers.empty());
    std::vector<uint8_t> rewritten = encode(m);
    // Saving the decoded model gives the eight-table form: the first table moves to 168 and
    // openers get 56-byte rows, even though none are left.
    EXPECT_EQ(bytebuf_load_u64(&rewritten[8]), 168u);
    EXPECT_EQ(bytebuf_load_u32(&rewritten[24 + 20 * 5]), 56u);
}

TEST(RegistryFile, ConvertsOldContainerRows) {
    // Container rows of 104 bytes are the older form; the other tables already have their current
    // sizes. This shows that one table can be converted while the rest are read as usual.
    RegistryFixture f({{68, 0}, {80, 0}, {32, 0}, {32, 0}, {96, 0}, {56, 0}, {32, 1}, {104, 3}});
    fixture_resource(f, "key", {9});
    fixture_container(f, "a", "A", "docker", "rt-a", 5, 1, 2, 1, "", true);
    fixture_container(f, "b", "B", "docker", "rt-b", 6, 0, 512, 2, "", true);
    fixture_container(f, "c", "C", "wsl", "rt-c", 7, 0, 0x400000, 0, "", true);
    RegistryModel m;
    std::string error;
    ASSERT_EQ(decode(m, f.image(), error), RegistryDecode::ok) << error;
    EXPECT_EQ(m.needs_upgrade, 1);
    ASSERT_EQ(m.containers.size(), 3u);
    // The old value 2 becomes 2 * 1024 = 2048, while the second row, whose old flags are 2, keeps
    // its 512 unchanged.
    EXPECT_EQ(m.containers[0].memory_mb, 2048u);
    // Old flags are translated, not copied: 1 becomes 0xD, and 2 in the next row becomes 0.
    EXPECT_EQ(m.containers[0].flags, 0xDu);
    EXPECT_EQ(m.containers[1].memory_mb, 512u);
    EXPECT_EQ(m.containers[1].flags, 0u);
    // 0x400000 * 1024 is 2^32, one more than 32 bits can hold, so the result is capped at the
    // maximum instead of wrapping to 0.
    EXPECT_EQ(m.containers[2].memory_mb, 0xFFFFFFFFu);
    EXPECT_EQ(m.containers[2].created_at_milliseconds, 7u);
    EXPECT_EQ(m.resources[0].data, std::vector<uint8_t>{9});
}

// The base of the validation cases: a backend, a TCP frontend, a content type, an opener and a
// resource. Rows at 168 (backend), 236 (frontend), 316 (content type), 412 (opener),
// 468 (resource); the heap starts at 500.
static RegistryFixture validation_base() {
    // The offsets above follow from these counts: 168 + 68 = 236, + 80 = 316, + 96 = 412, + 56 =
    // 468, + 32 = 500. Adding a row or a table here means updating the edits in both tests that
    // use this image.
    RegistryFixture f({{68, 1}, {80, 1}, {32, 0}, {32, 0}, {96, 1}, {56, 1}, {32, 1}, {120, 0}});
    fixture_backend(f, "svc", "S", "", "", 0);
    fixture_frontend(f, "f", "svc", "F", "", 1, 0, 1, "/", "h", 80, "");
    fixture_content_type(f, "svc", "public.png", "", {"a"}, {}, {});
    fixture_opener(f, "public.png", "f", "", 0, 3);
    fixture_resource(f, "k", {1});
    return f;
}

// Overwrites 8 bytes in place, so `at + 8` must not go past the end of the image.
static void put64(std::vector<uint8_t>& image, size_t at, uint64_t v) {
    bytebuf_store_u64(&image[at], v);
}

TEST(RegistryFile, ReaderRefusesBadImagesWithItsMessage) {
    const char* header = "Registry binary has an unsupported header.";
    const char* layout = "Registry binary has an unsupported table layout.";
    const char* descriptor = "Registry binary table descriptor is invalid.";
    const char* string_ref = "Registry binary string reference is out of bounds.";
    const char* data_ref = "Registry binary data reference is out of bounds.";
    const char* kind = "Registry binary frontend endpoint kind is unsupported.";
    using Edit = std::function<void(std::vector<uint8_t>&)>;
    // One edit that damages an otherwise valid image, and the exact message it must produce. The
    // first table's offset also tells how many tables there are, so 108 = 8 + 5 * 20 claims five.
    // Descriptor fields lie at 8, 16 and 24 plus 20 per table. Row size is checked for empty
    // tables too, and a huge count must not slip through by wrapping when multiplied by the row
    // size. A frontend uses 32-bit offset and length pairs, hence the 4-byte store at 236 + 4.
    struct Case {
        const char* name;
        Edit edit;
        const char* message;
    } cases[] = {
        {"67 bytes", [](auto& i) { i.resize(67); }, header},
        {"magic", [](auto& i) { i[3] = 'B'; }, header},
        {"version 2", [](auto& i) { i[4] = 2; }, header},
        {"five tables", [](auto& i) { put64(i, 8, 108); }, layout},
        {"header cut", [](auto& i) { i.resize(150); }, layout},
        {"offset past end", [](auto& i) { put64(i, 28, 100000); }, descriptor},
        {"rows without size", [](auto& i) { bytebuf_store_u32(&i[24], 0); }, descriptor},
        {"count overflows", [](auto& i) { put64(i, 16, UINT64_MAX / 2); }, descriptor},
        {"rows past end", [](auto& i) { put64(i, 16, 100); }, descriptor},
        {"empty table, bad size", [](auto& i) { bytebuf_store_u32(&i[24 + 20 * 7], 100); },
         descriptor},
        {"retired size", [](auto& i) { bytebuf_store_u32(&i[24 + 20 * 2], 31); }, descriptor},
        {"opener rows without size", [](auto& i) { bytebuf_store_u32(&i[24 + 20 * 5], 0); },
         descriptor},
        {"string below heap", [](auto& i) { put64(i, 168, 10); }, string_ref},
        {"string past end", [](auto& i) { put64(i, 168, i.size() + 1); }, string_ref},
        {"string too long", [](auto& i) { put64(i, 176, 1000); }, string_ref},
        {"short ref too long", [](auto& i) { bytebuf_store_u32(&i[236 + 4], 1000); }, string_ref},
        {"kind 4", [](auto& i) { i[236 + 40] = 4; }, kind},
        {"data past end", [](auto& i) { put64(i, 468 + 24, 1000); }, data_ref},
        {"data below heap", [](auto& i) { put64(i, 468 + 16, 20); }, data_ref},
    };
    for (const Case& c : cases) {
        // Built afresh for each case, so that one edit cannot hide or cause the failure of the
        // next.
        std::vector<uint8_t> image = validation_base().image();
        c.edit(image);
        RegistryModel m;
        std::string error;
        EXPECT_EQ(decode(m, image, error), RegistryDecode::invalid) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
        // Holds even when the fault is in the resource table, which comes after valid backend and
        // frontend rows: a refused image leaves no partial model.
        EXPECT_TRUE(m.backends.empty() && m.frontends.empty()) << c.name;
    }
}

TEST(RegistryFile, BrokenContentTypesAreDroppedAlone) {
    using Edit = std::function<void(std::vector<uint8_t>&)>;
    // Damage that costs only the affected table, not the whole image. A content type table with an
    // offset past the end is dropped, while the same fault in the frontend table is refused. In a
    // content type row, the first list has its offset at 48 and its count at 56.
    struct Case {
        const char* name;
        Edit edit;
        size_t openers; // an opener table of another size goes too
    } cases[] = {
        {"string below heap", [](auto& i) { put64(i, 316, 20); }, 1},
        {"list past end", [](auto& i) { put64(i, 316 + 56, 1ull << 40); }, 1},
        {"list offset below heap", [](auto& i) { put64(i, 316 + 48, 100); }, 1},
        {"table past end", [](auto& i) { put64(i, 8 + 20 * 4, 100000); }, 1},
        {"48-byte openers", [](auto& i) { bytebuf_store_u32(&i[24 + 20 * 5], 48); }, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> image = validation_base().image();
        c.edit(image);
        RegistryModel m;
        // Starts with old text to show that a successful decode clears the message, even when it
        // has dropped rows.
        std::string error = "stale";
        ASSERT_EQ(decode(m, image, error), RegistryDecode::ok) << c.name << ": " << error;
        EXPECT_EQ(error, "") << c.name;
        EXPECT_EQ(m.needs_upgrade, 1) << c.name;
        EXPECT_EQ(m.backends.size(), 1u) << c.name;
        // The opener stays although the content type it names is gone; it is lost only when its
        // own table has another row size.
        EXPECT_EQ(m.openers.size(), c.openers) << c.name;
        EXPECT_EQ(m.resources.size(), 1u) << c.name;
        // The opener case leaves the content type table untouched, so this check applies only to
        // the edits that damage it.
        if (c.openers) {
            EXPECT_TRUE(m.content_types.empty()) << c.name;
        }
    }
}

TEST(RegistryFile, OldFrontendKindAboveTwoIsRefused) {
    std::vector<uint8_t> image = three_table_fixture();
    // The first frontend row follows the 68-byte header and one 84-byte backend, and its kind is
    // the byte at 80 within the row. Kind 3 is tried because the old layout stops at 2.
    image[68 + 84 + 80] = 3;
    RegistryModel m;
    std::string error;
    EXPECT_EQ(decode(m, image, error), RegistryDecode::invalid);
    EXPECT_EQ(error, "Registry binary frontend endpoint kind is unsupported.");
}

TEST(RegistryFile, StringListReaderChecksItsArray) {
    std::vector<uint8_t> bytes(64, 0);
    // The list's own reference, an offset and a count, sits at 0 and points at an array of 16-byte
    // references at 40.
    bytebuf_store_u64(&bytes[0], 40);
    bytebuf_store_u64(&bytes[8], 2); // two references need 32 bytes from 40
    StringList list;
    std::string error;
    EXPECT_FALSE(registry_read_string_list(bytes.data(), bytes.size(), 16, 0, list, error));
    EXPECT_EQ(error, "Registry binary string list is invalid.");
    // One reference ends at 40 + 16 = 56, inside the 64 bytes. Its offset and length are both
    // zero, and it reads as one empty string rather than as an error.
    bytebuf_store_u64(&bytes[8], 1);
    EXPECT_TRUE(registry_read_string_list(bytes.data(), bytes.size(), 16, 0, list, error));
    EXPECT_EQ(list, StringList{""});
}

TEST(RegistryFile, WriterRefusesAnImageTheReaderWouldRefuse) {
    RegistryModel m;
    // The data alone is as large as the whole file may be, so the header and the row push the
    // image over the limit.
    std::vector<uint8_t> big(static_cast<size_t>(registry_file_limit), 7);
    ASSERT_TRUE(registry_resource_put(m, "big", big.data(), big.size()));
    std::string error;
    // The folder does not exist either, yet the size message is expected, so the limit has to be
    // reported ahead of any failure to write.
    EXPECT_FALSE(registry_save(m, "/nonexistent-folder/registry.qrwa", error));
    EXPECT_EQ(error, registry_file_limit_message);
}

// A key stored twice goes through the upsert again: one row, in the first one's place, with
// the later fields.
TEST(RegistryFile, RepeatedKeysMergeIntoTheFirstRow) {
    RegistryFixture f({{68, 3}, {80, 3}, {32, 0}, {32, 0}, {96, 0}, {56, 2}, {32, 0}, {120, 0}});
    fixture_backend(f, "a", "first", "", "", 0);
    fixture_backend(f, "b", "B", "", "", 0);
    fixture_backend(f, "a", "second", "", "", 1);
    // The same key comes back after a different one, so the row to merge into is not the last row
    // in the model.
    fixture_frontend(f, "f", "a", "F", "", 2, 0, 1, "/", "/one.sock", 0, "/outside-one");
    fixture_frontend(f, "g", "b", "G", "", 0, 0, 1, "/", "", 0, "");
    fixture_frontend(f, "f", "a", "F2", "", 2, 0, 1, "/", "/two.sock", 0, "/outside-two");
    for (uint32_t i = 0; i < 2; i++)
        fixture_opener(f, "t", "f", "", i, 1);
    RegistryModel m;
    std::string error;
    ASSERT_EQ(decode(m, f.image(), error), RegistryDecode::ok) << error;
    ASSERT_EQ(m.backends.size(), 2u);
    EXPECT_EQ(m.backends[0].display_name, "second");
    EXPECT_EQ(m.backends[0].owns_unit, 1);
    EXPECT_EQ(m.backends[1].service_id, "b");
    ASSERT_EQ(m.frontends.size(), 2u);
    EXPECT_EQ(m.frontends[0].display_name, "F2");
    EXPECT_EQ(m.frontends[0].socket_path, "/two.sock");
    EXPECT_EQ(m.frontends[0].external_socket_path, "/outside-two");
    // The external path is not an upsert argument and has to be applied to the merged row by key.
    // Writing it to the last row instead would put "/outside-two" here.
    EXPECT_EQ(m.frontends[1].external_socket_path, "");
    ASSERT_EQ(m.openers.size(), 1u);
    // The two openers differ only in rank, 0 and then 1, so rank is not part of the key and the
    // later value wins.
    EXPECT_EQ(m.openers[0].rank, 1);
}

// Counts matches in the raw bytes, without regard to row or string boundaries. The search resumes
// one byte after each match, so overlapping matches count too, and text contained in a longer
// string is also found.
static size_t occurrences(const std::vector<uint8_t>& image, const std::string& text) {
    size_t count = 0;
    for (auto at = image.begin();
         (at = std::search(at, image.end(), text.begin(), text.end())) != image.end(); ++at)
        count++;
    return count;
}

// Hundreds of strings, each used twice, well past the string table's first size.
TEST(RegistryFile, ManyRepeatedStringsAreStoredOnceAndReadBack) {
    RegistryModel m;
    StringList extensions;
    for (int i = 0; i < 500; i++) {
        char name[32];
        // Entries 17 and 267 both give "extension-017". The three-digit padding keeps one name
        // from being the start of another, which would spoil the count of occurrences below.
        std::snprintf(name, sizeof name, "extension-%03d", i % 250);
        extensions.push_back(name);
    }
    StringList none;
    registry_content_type_upsert(m, "svc", "public.many", "Many", &none, &extensions, &none);
    for (int i = 0; i < 300; i++)
        registry_backend_upsert(m, ("backend-" + std::to_string(i)).c_str(), "", "shared.service",
                                "", false);
    std::vector<uint8_t> image = encode(m);
    EXPECT_EQ(occurrences(image, "extension-017"), 1u);
    EXPECT_EQ(occurrences(image, "shared.service"), 1u);
    // The highest number is used because a shorter name such as "backend-29" would also be found
    // inside "backend-290".
    EXPECT_EQ(occurrences(image, "backend-299"), 1u);
    RegistryModel back;
    std::string error;
    ASSERT_EQ(decode(back, image, error), RegistryDecode::ok) << error;
    ASSERT_EQ(back.content_types.size(), 1u);
    // Only the stored bytes are shared: the list still has 500 entries, duplicates included, in
    // their original order.
    EXPECT_EQ(back.content_types[0].extensions, extensions);
    ASSERT_EQ(back.backends.size(), 300u);
    EXPECT_EQ(back.backends[299].service_id, "backend-299");
    EXPECT_EQ(back.backends[299].unit_name, "shared.service");
    EXPECT_EQ(encode(back), image);
}

// Many keys, each met twice: every later row merges into the first, in first-seen order.
TEST(RegistryFile, ManyRepeatedKeysMergeInOrder) {
    // Rows `i` and `200 + i` have the same key, so 200 other keys are met before the repeat, and
    // the 400 rows must come down to 200.
    RegistryFixture f({{68, 400}, {80, 0}, {32, 0}, {32, 0}, {96, 0}, {56, 0}, {32, 0}, {120, 0}});
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < 200; i++)
            fixture_backend(f, "b" + std::to_string(i), round ? "second" : "first", "", "", round);
    RegistryModel m;
    std::string error;
    ASSERT_EQ(decode(m, f.image(), error), RegistryDecode::ok) << error;
    ASSERT_EQ(m.backends.size(), 200u);
    for (int i = 0; i < 200; i++) {
        // The position proves that the merge keeps the first row's place, while the name and
        // `owns_unit` below come from the second round.
        EXPECT_EQ(m.backends[i].service_id, "b" + std::to_string(i));
        EXPECT_EQ(m.backends[i].display_name, "second");
        EXPECT_EQ(m.backends[i].owns_unit, 1);
    }
}
