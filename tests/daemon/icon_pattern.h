// The source pattern of the resampler golden images: smooth colour ramps with an alpha that
// runs through every value, transparent pixels included. Shared by the icon tests and the
// fixture writer that made the goldens.
#pragma once

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> icon_pattern(uint32_t w, uint32_t h) {
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            uint8_t* p = &pixels[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = static_cast<uint8_t>(w > 1 ? x * 255 / (w - 1) : 0);
            p[1] = static_cast<uint8_t>(h > 1 ? y * 255 / (h - 1) : 0);
            p[2] = static_cast<uint8_t>((x + y) * 37);
            p[3] = static_cast<uint8_t>((x * 3 + y * 5) % 256);
        }
    }
    return pixels;
}
