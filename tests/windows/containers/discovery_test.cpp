/*
 * Checks the parsing and encoding steps of container discovery on plain strings and buffers, with
 * no context and no child programs. Most tests feed text to strict readers and pin down which
 * input is refused. The last one goes the other way: it writes an environment directory and reads
 * it back by following offset and length pairs.
 */
#include "windows/containers/winctr_discovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const std::string kId(64, 'a');

// A null state leaves the State member out. The extra text is pasted in before the closing brace,
// so it has to start with a comma.
std::string line(const std::string& id, const std::string& names, const char* state,
                 const char* extra = "") {
    return "{\"ID\":\"" + id + "\",\"Names\":\"" + names + "\"" +
           (state ? std::string(",\"State\":\"") + state + "\"" : std::string()) + extra + "}\n";
}

TEST(Discovery, RunningListMatchesWholeLinesOnly) {
    const char* list = "Debian-2\r\nDebian\r\nArch";
    const struct {
        const char* name;
        bool listed;
    } cases[] = {{"Debian", true}, {"Debian-2", true}, {"Arch", true},
                 {"Deb", false},   {"ebian", false},   {"", true}};
    for (const auto& c : cases)
        EXPECT_EQ(ctrhost_line_listed(list, c.name), c.listed) << c.name;
    EXPECT_FALSE(ctrhost_line_listed("Debian-2\n", "Debian"));
    EXPECT_FALSE(ctrhost_line_listed("Ubuntu", ""));
}

// Of nine lines, two survive as Docker output. An id must be exactly 64 lowercase hex digits, and
// names and state must be there. "worker" is dropped for the second label in its comma-separated
// list, while "labelled" stays because its label is a different key.
TEST(Discovery, ListingKeepsOnlyUsableLines) {
    std::string text =
        line(kId, "one", "running", ",\"Image\":\"debian:trixie\"") +
        line(std::string(63, 'a'), "short", "running") +
        line(std::string(64, 'A'), "upper", "running") +
        line(std::string(63, 'a') + "g", "nonhex", "running") + line(kId, "", "running") +
        line(kId, "nostate", nullptr) + "not json\n" +
        line(kId, "worker", "running", ",\"Labels\":\"a=b,org.quernhaven.tracing-worker=1\"") +
        line(kId, "labelled", "exited", ",\"Labels\":\"org.quernhaven.tracing=1\"");
    auto docker = winctr_listing_parse(text.data(), text.size(), true);
    ASSERT_EQ(docker.size(), 2u);
    EXPECT_EQ(docker[0].names, "one");
    EXPECT_EQ(docker[0].image, "debian:trixie");
    EXPECT_EQ(docker[0].state, "running");
    EXPECT_EQ(docker[1].names, "labelled");
    // Labels mean nothing to WSL containers.
    auto wslc = winctr_listing_parse(text.data(), text.size(), false);
    ASSERT_EQ(wslc.size(), 3u);
    EXPECT_EQ(wslc[1].names, "worker");
}

// A uuid followed by a dash and digits is adopted, while the bare uuid form is restored, so no
// name here is both. A "g" as the last digit or a plus in place of a dash refuses the name.
TEST(Discovery, AdoptionAndRestoreNames) {
    const std::string uuid = "0123abcd-0000-4000-8000-00000000beef";
    const struct {
        std::string names;
        bool adopt;
        bool restore;
    } cases[] = {
        {"quernhaven-" + uuid + "-17", true, false},
        {"quernhaven-" + uuid + "-", false, false},
        {"quernhaven-" + uuid + "-1x", false, false},
        {"quernhaven-" + uuid, false, true},
        {"quernhaven-" + uuid.substr(0, 35) + "g", false, false},
        {"quernhaven-0123abcd+0000-4000-8000-00000000beef", false, false},
        {"other-" + uuid + "-17", false, false},
    };
    for (const auto& c : cases) {
        std::string id;
        EXPECT_EQ(winctr_adoption_record_id(c.names, id), c.adopt) << c.names;
        if (c.adopt) EXPECT_EQ(id, uuid);
        EXPECT_EQ(winctr_restore_uuid(c.names, id), c.restore) << c.names;
        if (c.restore) EXPECT_EQ(id, uuid);
    }
}

// The lines are name, CPU count, memory amount and unit. A name and its newline alone give 4 CPUs
// and 8388608 MB. The largest amount in GB is 4194303: times 1024 it is 4294966272, just below
// 2^32, while 4194304 gives 2^32 itself and is refused.
TEST(Discovery, ContainerNamesFiles) {
    const struct {
        std::string text;
        bool ok;
        uint32_t cpus, memory_mb;
    } cases[] = {
        {"Name\n2\n4\ngb", true, 2, 4096},
        {"Name\n2\n2048\nmb", true, 2, 2048},
        {"Name\n", true, 4, 8192 * 1024},
        {"Name\n3\n", true, 3, 8192 * 1024},
        // 5000000 GB does not fit in 32 bits as MB: invalid, not a small wrapped size.
        {"Name\n2\n5000000\ngb", false, 0, 0},
        {"Name\n2\n4194303\ngb", true, 2, 4194303u * 1024},
        {"Name\n2\n4194304\ngb", false, 0, 0},
        {"Name", false, 0, 0},
        {"\n2\n4\ngb", false, 0, 0},
        {"Na\tme\n2\n4\ngb", false, 0, 0},
        {"Na\rme\n2\n4\ngb", false, 0, 0},
        {std::string(201, 'n') + "\n2\n4\ngb", false, 0, 0},
        {std::string(200, 'n') + "\n2\n4\ngb", true, 2, 4096},
    };
    for (const auto& c : cases) {
        ContainerNamesFile file;
        bool ok = winctr_names_file_parse(c.text.data(), c.text.size(), file);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (!ok || !c.ok) continue;
        EXPECT_EQ(file.cpus, c.cpus) << c.text;
        EXPECT_EQ(file.memory_mb, c.memory_mb) << c.text;
    }
    std::string big = "Name\n" + std::string(1100, '1');
    ContainerNamesFile file;
    EXPECT_FALSE(winctr_names_file_parse(big.data(), big.size(), file));
}

// A reference is a 32-bit offset from the start of the buffer, then a 32-bit length. They are
// added in 64 bits so that a large offset cannot wrap and pass the check.
std::string ref_text(const ByteBuffer& d, size_t at) {
    uint32_t offset = bytebuf_load_u32(d.data + at);
    uint32_t length = bytebuf_load_u32(d.data + at + 4);
    EXPECT_LE(uint64_t(offset) + length, d.length);
    return std::string(reinterpret_cast<const char*>(d.data) + offset, length);
}

TEST(Discovery, EnvironmentDirectoryLayout) {
    std::vector<DirectoryEntry> entries(2);
    entries[0] = {"id-1", "First", true, kId, true};
    entries[1] = {"id-2", "Second", false, "", false};
    ByteBuffer d;
    ASSERT_TRUE(winctr_environment_directory_write(entries, d));
    // Nine references of 8 bytes make a 72-byte entry. With two entries the table ends at 48 + 144
    // = 192, the value expected at offset 24.
    ASSERT_GE(d.length, 48u + 72 * 2);
    EXPECT_EQ(std::memcmp(d.data, "QHED", 4), 0);
    EXPECT_EQ(bytebuf_load_u32(d.data + 4), 1u);
    EXPECT_EQ(bytebuf_load_u32(d.data + 8), d.length);
    EXPECT_EQ(bytebuf_load_u32(d.data + 12), 2u);
    EXPECT_EQ(bytebuf_load_u32(d.data + 16), 72u);
    EXPECT_EQ(bytebuf_load_u32(d.data + 20), 48u);
    EXPECT_EQ(bytebuf_load_u32(d.data + 24), 48u + 72 * 2);
    EXPECT_EQ(bytebuf_load_u32(d.data + 28), 0u);
    EXPECT_EQ(ref_text(d, 32), "");
    const char* expected[2][9] = {
        {"id-1", "First", "docker", kId.c_str(), "running", "", "", "", ""},
        {"id-2", "Second", "wslc", "", "stopped", "", "", "", ""},
    };
    for (int e = 0; e < 2; e++) {
        for (int k = 0; k < 9; k++)
            EXPECT_EQ(ref_text(d, 48 + 72 * e + 8 * k), expected[e][k]) << e << " " << k;
    }
    bytebuf_free(d);
    // The freed buffer is used again; without entries just the 48-byte header is left.
    ASSERT_TRUE(winctr_environment_directory_write({}, d));
    EXPECT_EQ(d.length, 48u);
    EXPECT_EQ(bytebuf_load_u32(d.data + 8), 48u);
    bytebuf_free(d);
}

} // namespace
