// PNG icons through libpng: decoding to 8-bit RGBA, encoding, reading the header's size, and
// the alpha-weighted box resampler that fits an icon into N pixels on its longer side.
// Messages go into the caller's buffer ("image processing failed" when a failure has no text).
// Built for Linux now (icon_png_posix.cpp); the Windows web views will use the same code.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t { ICON_PNG_MAX_SIDE = 16384 };

// Decodes the file into malloc()ed RGBA rows, top to bottom, 4 bytes per pixel without padding
// (free() them). Width and height are 1 to 16384.
bool icon_png_decode(const char* path, uint32_t* width, uint32_t* height, uint8_t** pixels,
                     char* message, size_t message_size);
// Writes an 8-bit RGBA PNG (no interlacing, default compression and filters), then mode 0644.
bool icon_png_encode(const char* path, uint32_t width, uint32_t height, const uint8_t* pixels,
                     char* message, size_t message_size);
// The signature and the header's width and height, without decoding; zero sides fail.
bool icon_png_read_size(const char* path, uint32_t* width, uint32_t* height, char* message,
                        size_t message_size);
// The target size for fitting W x H into n on the longer side, rounded to nearest, never 0.
// False when width x height x 4 would not fit in 64 bits.
bool icon_png_fit_size(uint32_t w, uint32_t h, uint32_t n, uint32_t* out_w, uint32_t* out_h);
// Resamples RGBA pixels with area weights and alpha-weighted colours into out (out_w x out_h x 4
// bytes, given by the caller).
void icon_png_resample(const uint8_t* pixels, uint32_t w, uint32_t h, uint8_t* out, uint32_t out_w,
                       uint32_t out_h);
// Decodes the source, fits it into n (1 to 4294967295) and encodes the result to out_path.
bool icon_png_resize(const char* path, const char* out_path, uint32_t n, char* message,
                     size_t message_size);
