// Writes the committed PNG fixtures of the icon tests (tests/daemon/fixtures/icons) with
// libpng (formats the daemon's own encoder never writes), and the resampler's golden images,
// made from the shared pattern by the daemon's resize and encoder. Run by hand with the folder:
//   png_fixture_gen_posix tests/daemon/fixtures/icons
// The pixel values are the ones the icon tests expect.
#include "common/icon_png.h"
#include "tests/daemon/icon_pattern.h"

#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Image {
    uint32_t width, height;
    int depth, color_type, interlace;
    std::vector<std::vector<uint8_t>> rows;
    std::vector<png_color> palette;
    std::vector<uint8_t> palette_alpha;
    bool grey_trns = false;
    uint16_t grey_trns_value = 0;
};

bool write_png(const std::string& path, const Image& image) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        std::fclose(file);
        return false;
    }
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_init_io(png, file);
    png_set_IHDR(png, info, image.width, image.height, image.depth, image.color_type,
                 image.interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!image.palette.empty())
        png_set_PLTE(png, info, image.palette.data(), static_cast<int>(image.palette.size()));
    if (!image.palette_alpha.empty())
        png_set_tRNS(png, info, image.palette_alpha.data(),
                     static_cast<int>(image.palette_alpha.size()), nullptr);
    png_color_16 grey{};
    grey.gray = image.grey_trns_value;
    if (image.grey_trns) png_set_tRNS(png, info, nullptr, 0, &grey);
    std::vector<png_bytep> rows;
    for (const auto& row : image.rows)
        rows.push_back(const_cast<png_bytep>(row.data()));
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

// 4 x 2 grey, 16 bits: sample (x + 4 y) * 0x1111; the sample 0x2222 is transparent.
Image grey16_trns() {
    Image image{4, 2, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, {}, {}, {}, true, 0x2222};
    for (uint32_t y = 0; y < 2; y++) {
        std::vector<uint8_t> row;
        for (uint32_t x = 0; x < 4; x++) {
            uint16_t v = static_cast<uint16_t>((x + 4 * y) * 0x1111);
            row.push_back(static_cast<uint8_t>(v >> 8));
            row.push_back(static_cast<uint8_t>(v & 0xff));
        }
        image.rows.push_back(row);
    }
    return image;
}

// 3 x 2 with a palette of red, green and half-transparent blue; index x of each row.
Image palette() {
    Image image{3, 2, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, {}, {}, {}, false, 0};
    image.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    image.palette_alpha = {255, 255, 128};
    image.rows = {{0, 1, 2}, {0, 1, 2}};
    return image;
}

// 9 x 9 RGB, Adam7 interlaced: pixel (x, y) is (28 x, 28 y, 200).
Image interlaced() {
    Image image{9, 9, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, {}, {}, {}, false, 0};
    for (uint32_t y = 0; y < 9; y++) {
        std::vector<uint8_t> row;
        for (uint32_t x = 0; x < 9; x++) {
            row.push_back(static_cast<uint8_t>(28 * x));
            row.push_back(static_cast<uint8_t>(28 * y));
            row.push_back(200);
        }
        image.rows.push_back(row);
    }
    return image;
}

// 16385 x 1 grey: one pixel wider than the daemon decodes.
Image too_wide() {
    Image image{16385, 1, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, {}, {}, {}, false, 0};
    image.rows.push_back(std::vector<uint8_t>(16385, 90));
    return image;
}

// 4100 x 4100 grey: within the decoder's sides but above the pixels the icon cache decodes.
Image too_many_pixels() {
    Image image{4100, 4100, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, {}, {}, {}, false, 0};
    image.rows.assign(4100, std::vector<uint8_t>(4100, 60));
    return image;
}

// The pattern of w x h resized to 96 on its longer side: "golden-<w>x<h>.png".
bool golden(const std::string& folder, uint32_t w, uint32_t h) {
    std::vector<uint8_t> pixels = icon_pattern(w, h);
    std::string source = folder + "/.source.png";
    std::string target = folder + "/golden-" + std::to_string(w) + "x" + std::to_string(h) + ".png";
    char message[256];
    bool ok = icon_png_encode(source.c_str(), w, h, pixels.data(), message, sizeof message) &&
              icon_png_resize(source.c_str(), target.c_str(), 96, message, sizeof message);
    std::remove(source.c_str());
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    std::string folder = argv[1];
    bool ok = write_png(folder + "/grey16-trns.png", grey16_trns()) &&
              write_png(folder + "/palette.png", palette()) &&
              write_png(folder + "/interlaced.png", interlaced()) &&
              write_png(folder + "/wide-16385.png", too_wide()) &&
              write_png(folder + "/big-4100.png", too_many_pixels()) && golden(folder, 512, 256) &&
              golden(folder, 256, 512) && golden(folder, 97, 1);
    if (!ok) std::fprintf(stderr, "could not write the fixtures\n");
    return ok ? 0 : 1;
}
