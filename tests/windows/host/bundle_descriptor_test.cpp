/*
 * Checks how a pair of bundle files becomes one path, how the binary descriptor refers to that
 * path, and how request paths are matched against it. The path carries the write time and size of
 * both files, so it changes whenever either file does.
 */
#include "windows/host/bundle_descriptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(BundleDescriptor, PathNamesBothFilesAndDescriptorPointsAtIt) {
    BundleFileFacts arm{0x01d9aabbccddeeffull, 1234}, x86{0x0000000100000002ull, 0xffffffffffull};
    std::string path = bundle_path_make(arm, x86);
    EXPECT_EQ(path, "/bundles/QuernHaven.bundle-01d9aabbccddeeff-00000000000004d2-"
                    "0000000100000002-000000ffffffffff");
    EXPECT_EQ(path.size(), 94u);

    ByteBuffer d;
    ASSERT_TRUE(bundle_descriptor_write(path, d));
    // 40 bytes of header, 94 of path and a final 4-byte value make 138.
    ASSERT_EQ(d.length, 138u);
    EXPECT_EQ(std::memcmp(d.data, "QURN", 4), 0);
    EXPECT_EQ(bytebuf_load_u32(d.data + 4), 1u);
    // The header holds two pairs of offset and length: the path at 40 for 94 bytes, then the value
    // at 134 for 4.
    EXPECT_EQ(bytebuf_load_u64(d.data + 8), 40u);
    EXPECT_EQ(bytebuf_load_u64(d.data + 16), 94u);
    EXPECT_EQ(bytebuf_load_u64(d.data + 24), 134u);
    EXPECT_EQ(bytebuf_load_u64(d.data + 32), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d.data) + 40, 94), path);
    EXPECT_EQ(bytebuf_load_u32(d.data + 134), 1u);
    bytebuf_free(d);

    BundleFileFacts touched = arm;
    touched.write_time++;
    EXPECT_NE(bundle_path_make(touched, x86), path);
}

TEST(BundleDescriptor, RequestPathsUnderTheBundlePath) {
    const std::string path = bundle_path_make({1, 2}, {3, 4});
    struct Case {
        std::string request;
        BundleTarget target;
    } cases[] = {
        {path, BundleTarget::listing},
        {path + "/macos-arm", BundleTarget::arm},
        {path + "/macos-x86", BundleTarget::x86},
        {path + "/macos-arm/", BundleTarget::none},
        {path + "x", BundleTarget::none},
        {path.substr(0, path.size() - 1), BundleTarget::none},
        {"/bundles/QuernHaven.bundle", BundleTarget::none},
    };
    // Only the exact path or one of its two exact children matches; a trailing slash, an extra
    // character or a missing one gives none.
    for (const Case& c : cases)
        EXPECT_EQ(bundle_target_of(path, c.request.c_str()), c.target) << c.request;
}

} // namespace
