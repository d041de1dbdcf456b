// The PNG icon code: decoding the committed fixtures through libpng's transformations, the
// resampler against its golden images and against hand-computed box averages, and the failures
// that leave an icon uncached.
#include "common/icon_png.h"
#include "tests/common/temp_folder.h"
#include "tests/daemon/icon_pattern.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The build has to define QH_ICON_FIXTURES as a folder. Users add the slash before the file name
// themselves.
const std::string kFixtures = QH_ICON_FIXTURES;

// The result of one decode. The pixels are filled only when `ok` is true: four bytes each in RGBA
// order, row after row without padding.
struct Decoded {
    bool ok = false;
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> pixels;
    std::string message;
    // Does no range check, so x and y must lie inside a decoded image. In a 9-pixel-wide image,
    // pixel (5,3) starts at byte (3 * 9 + 5) * 4 = 128. Returning a vector lets one comparison
    // cover all four channels and print them.
    std::vector<uint8_t> at(uint32_t x, uint32_t y) const {
        const uint8_t* p = &pixels[(static_cast<size_t>(y) * w + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

// Copies the decoder's buffer into a vector and frees it here, since the caller owns it. The
// pointer starts as null, so free() does nothing if the decoder never sets it.
Decoded decode(const std::string& path) {
    Decoded d;
    uint8_t* pixels = nullptr;
    char message[256] = "";
    d.ok = icon_png_decode(path.c_str(), &d.w, &d.h, &pixels, message, sizeof message);
    d.message = message;
    if (d.ok) d.pixels.assign(pixels, pixels + static_cast<size_t>(d.w) * d.h * 4);
    std::free(pixels);
    return d;
}

// Returns the path of the written file so that calls can be nested. A failed write is reported
// here, and the test goes on to fail at its own checks.
std::string encode(const TempFolder& folder, const std::string& name, uint32_t w, uint32_t h,
                   const std::vector<uint8_t>& pixels) {
    std::string path = folder.file(name);
    char message[256] = "";
    EXPECT_TRUE(icon_png_encode(path.c_str(), w, h, pixels.data(), message, sizeof message))
        << message;
    return path;
}

// Resizes to fit an n by n square and decodes the result. The output name is fixed, so a second
// call in the same folder replaces the file, but the returned pixels are a copy.
Decoded resized(const TempFolder& folder, const std::string& source, uint32_t n) {
    std::string out = folder.file("out.png");
    char message[256] = "";
    EXPECT_TRUE(icon_png_resize(source.c_str(), out.c_str(), n, message, sizeof message))
        << message;
    return decode(out);
}

using Px = std::vector<uint8_t>;

TEST(IconPng, FixturesDecodeToRgba) {
    struct Case {
        const char* file;
        uint32_t w, h, x, y;
        Px expected;
    };
    // Each row samples one pixel at x, y. In the interlaced image red is 28 times x and green 28
    // times y: (5,3) gives 140 and 84, (8,8) gives 224 twice. A row or column put in the wrong
    // place therefore shows in its colour.
    const Case cases[] = {
        // 16-bit grey reduced to 8 bits; the tRNS sample becomes transparent.
        {"grey16-trns.png", 4, 2, 1, 0, {0x11, 0x11, 0x11, 255}},
        {"grey16-trns.png", 4, 2, 2, 0, {0x22, 0x22, 0x22, 0}},
        {"grey16-trns.png", 4, 2, 3, 1, {0x77, 0x77, 0x77, 255}},
        // Palette entries expanded with their tRNS alpha.
        {"palette.png", 3, 2, 0, 1, {255, 0, 0, 255}},
        {"palette.png", 3, 2, 2, 0, {0, 0, 255, 128}},
        // Adam7 rows land in place; RGB gets an opaque alpha.
        {"interlaced.png", 9, 9, 0, 0, {0, 0, 200, 255}},
        {"interlaced.png", 9, 9, 5, 3, {140, 84, 200, 255}},
        {"interlaced.png", 9, 9, 8, 8, {224, 224, 200, 255}},
    };
    for (const Case& c : cases) {
        Decoded d = decode(kFixtures + "/" + c.file);
        // Has to stop the test on failure, because at() would index an empty vector.
        ASSERT_TRUE(d.ok) << c.file << ": " << d.message;
        EXPECT_EQ(d.w, c.w) << c.file;
        EXPECT_EQ(d.h, c.h) << c.file;
        EXPECT_EQ(d.at(c.x, c.y), c.expected) << c.file << " at " << c.x << "," << c.y;
    }
}

TEST(IconPng, UnusableFilesFailWithTheirMessage) {
    TempFolder folder;
    std::ofstream(folder.file("text.png")) << "not a png at all";
    // A PNG signature and a header chunk whose width is zero.
    const unsigned char zero[] = {137, 80,  78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H',
                                  'D', 'R', 0,  0,  0,  0,  0,  0,  0, 1, 8, 6,  0,   0};
    // Written with an explicit length, since << on a char pointer would stop at the first zero
    // byte. The file ends after 28 bytes, before the header chunk's last byte and checksum, so the
    // expected message depends on the dimensions being refused first.
    std::ofstream(folder.file("zero.png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(zero), sizeof zero);
    struct Case {
        std::string path, message;
    };
    // The wide fixture is one pixel over the limit of 16384. The missing file is expected to
    // report the system's own error text.
    const Case cases[] = {
        {kFixtures + "/wide-16385.png", "PNG dimensions are unsupported"},
        {folder.file("text.png"), "file is not a PNG"},
        {folder.file("missing.png"), "No such file or directory"},
        {folder.file("zero.png"), "PNG dimensions are unsupported"},
    };
    for (const Case& c : cases) {
        Decoded d = decode(c.path);
        EXPECT_FALSE(d.ok) << c.path;
        EXPECT_EQ(d.message, c.message) << c.path;
    }
    uint32_t w = 0, h = 0;
    char message[256] = "";
    // Reading the size is less strict than decoding and words its refusal differently: zero is
    // refused by both, but 16385 is refused only by the decoder.
    EXPECT_FALSE(icon_png_read_size(folder.file("zero.png").c_str(), &w, &h, message, 256));
    EXPECT_STREQ(message, "PNG has invalid dimensions");
    ASSERT_TRUE(icon_png_read_size((kFixtures + "/wide-16385.png").c_str(), &w, &h, message, 256));
    EXPECT_EQ(w, 16385u);
    EXPECT_EQ(h, 1u);
}

TEST(IconPng, TruncatedDataCarriesTheLibrarysMessage) {
    TempFolder folder;
    std::vector<uint8_t> pixels = icon_pattern(64, 64);
    std::string path = encode(folder, "full.png", 64, 64, pixels);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Half of the file keeps the signature and the header, so the dimensions are fine and the
    // failure comes later, while the image is read.
    std::ofstream(folder.file("short.png"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    Decoded d = decode(folder.file("short.png"));
    EXPECT_FALSE(d.ok);
    EXPECT_FALSE(d.message.empty());
    // The library's wording is not pinned down. It only has to be there and to differ from the
    // general fallback text.
    EXPECT_NE(d.message, "image processing failed");
}

TEST(IconPng, EncodeWritesRgbaThatDecodesBackWithMode0644) {
    TempFolder folder;
    std::vector<uint8_t> pixels = icon_pattern(33, 7);
    std::string path = encode(folder, "p.png", 33, 7, pixels);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    Decoded d = decode(path);
    ASSERT_TRUE(d.ok) << d.message;
    // Exact equality also shows that colours are not stored multiplied by alpha. Pixel (1,0) is 7,
    // 0, 37 with alpha 3, and its red would round away to 0.
    EXPECT_EQ(d.pixels, pixels);
}

TEST(IconPng, ResizeMatchesTheGoldenImages) {
    struct Case {
        uint32_t w, h, out_w, out_h;
    };
    // Covers a wide, a tall and a one-row source. For 97 x 1 the height comes to 0.99 and has to
    // stay 1.
    const Case cases[] = {{512, 256, 96, 48}, {256, 512, 48, 96}, {97, 1, 96, 1}};
    for (const Case& c : cases) {
        TempFolder folder;
        std::string source = encode(folder, "source.png", c.w, c.h, icon_pattern(c.w, c.h));
        Decoded got = resized(folder, source, 96);
        // Goldens are named after the source size, not the result's. They hold the resampled
        // icon_pattern(), so changing the pattern or the resampler's arithmetic means making them
        // again.
        std::string name = "golden-" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".png";
        Decoded golden = decode(kFixtures + "/" + name);
        ASSERT_TRUE(got.ok && golden.ok) << name;
        EXPECT_EQ(got.w, c.out_w) << name;
        EXPECT_EQ(got.h, c.out_h) << name;
        EXPECT_EQ(got.pixels, golden.pixels) << name;
    }
}

// Exact 2 x 2 boxes: every output pixel is the alpha-weighted mean of its four sources.
TEST(IconPng, ResizeHalvingIsTheAlphaWeightedMean) {
    TempFolder folder;
    // 192 to 96 is exactly a factor of two, so no source pixel is shared between two boxes and the
    // mean can be computed by hand.
    std::vector<uint8_t> src = icon_pattern(192, 96);
    Decoded got = resized(folder, encode(folder, "s.png", 192, 96, src), 96);
    ASSERT_TRUE(got.ok);
    ASSERT_EQ(got.w, 96u);
    ASSERT_EQ(got.h, 48u);
    // Rounds halves up and keeps the result within 0 to 255.
    auto clamp = [](double x) { return x <= 0 ? 0 : x >= 255 ? 255 : int(x + 0.5); };
    for (uint32_t i = 0; i < 48; i++) {
        for (uint32_t j = 0; j < 96; j++) {
            double a = 0, r = 0, g = 0, b = 0;
            for (uint32_t y = 2 * i; y < 2 * i + 2; y++) {
                for (uint32_t x = 2 * j; x < 2 * j + 2; x++) {
                    const uint8_t* p = &src[(y * 192 + x) * 4];
                    // Each source covers a quarter of the box, so `a` ends as the mean alpha
                    // between 0 and 1, and the colour sums carry the same weights.
                    double alpha = p[3] / 255.0 * 0.25;
                    a += alpha, r += alpha * p[0], g += alpha * p[1], b += alpha * p[2];
                }
            }
            // Dividing by `a` takes the weight out again; a box with no alpha at all becomes zero
            // instead of dividing by zero. In the first box the alphas are 0, 3, 5 and 8 and the
            // reds 0, 1, 0 and 1: alpha becomes 16 / 4 = 4, red 11 / 16, rounded to 1.
            Px expected = {uint8_t(a > 0 ? clamp(r / a) : 0), uint8_t(a > 0 ? clamp(g / a) : 0),
                           uint8_t(a > 0 ? clamp(b / a) : 0), uint8_t(clamp(a * 255))};
            ASSERT_EQ(got.at(j, i), expected) << j << "," << i;
        }
    }
}

TEST(IconPng, TransparencyIsWeightedByAlpha) {
    struct Case {
        const char* name;
        Px source, expected;
    };
    // With no alpha there is no colour to recover, so black is expected. The red row catches a
    // missing division by alpha, which would turn 255 into 128.
    const Case cases[] = {
        {"fully transparent colours", {200, 100, 50, 0}, {0, 0, 0, 0}},
        {"half-transparent red", {255, 0, 0, 128}, {255, 0, 0, 128}},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        std::vector<uint8_t> pixels;
        for (int i = 0; i < 200 * 100; i++)
            pixels.insert(pixels.end(), c.source.begin(), c.source.end());
        // 200 to 96 is not a whole factor, so boxes cover parts of pixels. An image of one colour
        // must still come out even, edges included.
        Decoded got = resized(folder, encode(folder, "s.png", 200, 100, pixels), 96);
        ASSERT_TRUE(got.ok) << c.name;
        for (uint32_t y = 0; y < got.h; y++) {
            for (uint32_t x = 0; x < got.w; x++)
                ASSERT_EQ(got.at(x, y), c.expected) << c.name << " at " << x << "," << y;
        }
    }
}

TEST(IconPng, FitSizeRoundsAndRefusesOverflow) {
    struct Case {
        uint32_t w, h, n, out_w, out_h;
    };
    // The longer side becomes n and the other is scaled and rounded: 200 * 96 / 300 = 64. For 1 x
    // 1000 the width would be 0.096, yet it is expected to be 1, never 0.
    const Case cases[] = {{512, 256, 96, 96, 48}, {256, 512, 96, 48, 96}, {97, 1, 96, 96, 1},
                          {1, 1000, 96, 1, 96},   {300, 200, 96, 96, 64}, {3, 2, 1, 1, 1}};
    for (const Case& c : cases) {
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(icon_png_fit_size(c.w, c.h, c.n, &w, &h));
        EXPECT_EQ(w, c.out_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.out_h) << c.w << "x" << c.h;
    }
    uint32_t w = 0, h = 0;
    // Both sides would become 4294967295, and at four bytes a pixel the image size no longer fits
    // in 64 bits.
    EXPECT_FALSE(icon_png_fit_size(16384, 16384, 4294967295u, &w, &h));
    TempFolder folder;
    std::string source = encode(folder, "s.png", 4, 4, icon_pattern(4, 4));
    char message[256] = "";
    // A small valid source makes sure that the refusal comes from the requested size and not from
    // the input.
    EXPECT_FALSE(icon_png_resize(source.c_str(), folder.file("o.png").c_str(), 4294967295u, message,
                                 sizeof message));
    EXPECT_STREQ(message, "resized PNG dimensions overflow");
    EXPECT_FALSE(icon_png_resize(source.c_str(), "", 96, message, sizeof message));
    EXPECT_STREQ(message, "invalid PNG resize arguments");
}

} // namespace
