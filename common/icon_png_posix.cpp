/*
 * Turns PNG files into plain RGBA blocks and back through libpng, and scales such blocks by
 * averaging source areas. Decoding and encoding share one shape: the public function checks its
 * arguments, opens the file and creates the library structs in a local IconJob, a frame function
 * arms setjmp and does the library work, and the public function then releases everything on
 * success and failure alike. Resizing chains decode, fit, resample and encode. The error callback
 * and fail() share the job's reported flag, so the first message stored in a job is the one the
 * caller sees.
 */
#include "common/icon_png.h"

#include <png.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// libpng reports errors by a long jump out of its calls. Every frame between setjmp and the
// library therefore holds only plain data: the state that cleanup needs lives in an IconJob
// owned by the caller's frame, never in locals changed after setjmp.

namespace {

const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// A null or zero-sized buffer is accepted and ignored, so callers need not ask for a message; a
// longer text is cut and stays terminated.
void put_message(char* message, size_t size, const char* text) {
    if (!message || size == 0) return;
    std::snprintf(message, size, "%s", text && *text ? text : "image processing failed");
}

void put_errno(char* message, size_t size, int code) {
    put_message(message, size, std::strerror(code));
}

// Everything one decode or encode has to release, plus where its message goes. There is no
// destructor: the public functions free the members by hand, and the null defaults tell them which
// steps were reached.
struct IconJob {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    uint8_t* pixels = nullptr;
    // Points into `pixels` row by row; only the pointer array itself is a separate allocation.
    png_bytep* rows = nullptr;
    char* message = nullptr;
    size_t message_size = 0;
    bool reported = false; // the library's message is in `message`
};

// libpng requires that this callback never returns. The text is copied to the caller's buffer
// before the jump, which lands in the setjmp of the running frame function.
void on_error(png_structp png, png_const_charp text) {
    auto* job = static_cast<IconJob*>(png_get_error_ptr(png));
    if (job && !job->reported) {
        put_message(job->message, job->message_size, text);
        job->reported = true;
    }
    png_longjmp(png, 1);
}

// An empty callback keeps recoverable faults silent; passing null instead would select the
// library's own handler, which prints to stderr.
void on_warning(png_structp, png_const_charp) {}

// Returns false so that a caller can report and leave in one statement. After a long jump it is
// called with null text: on_error's message stays, and the general text is used only if there was
// none.
bool fail(IconJob* job, const char* text) {
    if (!job->reported) put_message(job->message, job->message_size, text);
    job->reported = true;
    return false;
}

// Reads the signature and the header chunk's sides by hand: the size question must not need
// a decoder, and a zero side must be told apart from other faults.
bool header_size(FILE* file, uint32_t* width, uint32_t* height, char* message, size_t size) {
    // 8 signature bytes, the first chunk's 4-byte length and 4-byte type, then the big-endian
    // width at offset 16 and height at offset 20.
    uint8_t head[24];
    size_t got = std::fread(head, 1, sizeof head, file);
    if (got < 8 || std::memcmp(head, kSignature, 8) != 0) {
        put_message(message, size, "file is not a PNG");
        return false;
    }
    if (got < sizeof head || std::memcmp(head + 12, "IHDR", 4) != 0) {
        put_message(message, size, "PNG has invalid dimensions");
        return false;
    }
    *width = png_get_uint_32(head + 16);
    *height = png_get_uint_32(head + 20);
    return true;
}

// The part that runs under the library's long jump. Only `job` carries state across it.
bool decode_frame(IconJob* job, uint32_t* width, uint32_t* height) {
    // Gives 0 when armed and nonzero when on_error jumps back. Nothing is freed here, because the
    // caller's cleanup covers both ways out.
    if (setjmp(png_jmpbuf(job->png))) return fail(job, nullptr);
    // Must come before png_read_info, which applies the limits while it reads the header.
    png_set_user_limits(job->png, ICON_PNG_MAX_SIDE, ICON_PNG_MAX_SIDE);
    png_init_io(job->png, job->file);
    png_read_info(job->png, job->info);
    uint32_t w = png_get_image_width(job->png, job->info);
    uint32_t h = png_get_image_height(job->png, job->info);
    // Bounds the arithmetic below: at most 16384 x 16384 x 4 bytes, which is 1 GiB.
    if (w < 1 || h < 1 || w > ICON_PNG_MAX_SIDE || h > ICON_PNG_MAX_SIDE)
        return fail(job, "PNG dimensions are unsupported");
    int type = png_get_color_type(job->png, job->info);
    int depth = png_get_bit_depth(job->png, job->info);
    // From here each colour type is steered to 8-bit RGBA. A 4-bit gray image, for example, is
    // widened to 8 bits, copied into red, green and blue, and then given an alpha byte.
    if (depth == 16) png_set_strip_16(job->png);
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(job->png);
    if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(job->png);
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(job->png);
    // Alpha comes from the tRNS chunk if there is one, else from the file's own alpha channel,
    // else from a constant opaque byte placed after blue.
    bool has_trns = png_get_valid(job->png, job->info, PNG_INFO_tRNS) != 0;
    if (has_trns) png_set_tRNS_to_alpha(job->png);
    if (!has_trns && !(type & PNG_COLOR_MASK_ALPHA))
        png_set_filler(job->png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(job->png);
    // Applies the requested conversions to `info`, so the queries below describe the rows as they
    // will be delivered, not as they are stored in the file.
    png_read_update_info(job->png, job->info);
    // A row longer than w * 4 bytes would make png_read_image write past its slot in the block.
    if (png_get_bit_depth(job->png, job->info) != 8 || png_get_channels(job->png, job->info) != 4 ||
        png_get_rowbytes(job->png, job->info) != static_cast<size_t>(w) * 4)
        return fail(job, "PNG pixel format is unsupported");
    // Stored in the job at once, so that a long jump out of the reading calls below still leaves
    // both blocks reachable for the caller's free().
    job->pixels = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h * 4));
    job->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * h));
    if (!job->pixels || !job->rows) return fail(job, "not enough memory to decode PNG");
    for (uint32_t y = 0; y < h; y++)
        job->rows[y] = job->pixels + static_cast<size_t>(y) * w * 4;
    png_read_image(job->png, job->rows);
    // Reads on to the end chunk, so a file cut off after its pixel data fails too. The caller's
    // sizes are set only after this.
    png_read_end(job->png, nullptr);
    *width = w;
    *height = h;
    return true;
}

bool encode_frame(IconJob* job, uint32_t width, uint32_t height, const uint8_t* pixels) {
    if (setjmp(png_jmpbuf(job->png))) return fail(job, nullptr);
    png_set_user_limits(job->png, ICON_PNG_MAX_SIDE, ICON_PNG_MAX_SIDE);
    png_init_io(job->png, job->file);
    png_set_IHDR(job->png, job->info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(job->png, job->info);
    // Without interlacing a single pass over the rows, top to bottom, is enough.
    for (uint32_t y = 0; y < height; y++)
        png_write_row(job->png, pixels + static_cast<size_t>(y) * width * 4);
    png_write_end(job->png, nullptr);
    return true;
}

// Rounds half up, so 127.5 gives 128. The range tests come first because converting an
// out-of-range double to uint8_t is undefined.
uint8_t clamp_channel(double x) {
    if (x <= 0) return 0;
    if (x >= 255) return 255;
    return static_cast<uint8_t>(x + 0.5);
}

} // namespace

// Sides above ICON_PNG_MAX_SIDE are reported as they are, so a size obtained here does not promise
// that icon_png_decode accepts the file.
bool icon_png_read_size(const char* path, uint32_t* width, uint32_t* height, char* message,
                        size_t message_size) {
    if (!path || !*path || !width || !height) {
        put_message(message, message_size, "invalid PNG path");
        return false;
    }
    // The "e" flag closes the descriptor on exec, so child programs do not inherit it.
    FILE* file = std::fopen(path, "rbe");
    if (!file) {
        put_errno(message, message_size, errno);
        return false;
    }
    bool ok = header_size(file, width, height, message, message_size);
    std::fclose(file);
    if (ok && (*width == 0 || *height == 0)) {
        put_message(message, message_size, "PNG has invalid dimensions");
        return false;
    }
    return ok;
}

// On success the caller owns the block. Once the arguments are accepted, a failure leaves
// `*pixels` null and the width and height untouched, since the header check works on local copies.
bool icon_png_decode(const char* path, uint32_t* width, uint32_t* height, uint8_t** pixels,
                     char* message, size_t message_size) {
    if (!path || !*path || !width || !height || !pixels) {
        put_message(message, message_size, "invalid PNG path");
        return false;
    }
    *pixels = nullptr;
    IconJob job;
    job.message = message;
    job.message_size = message_size;
    job.file = std::fopen(path, "rbe");
    if (!job.file) {
        put_errno(message, message_size, errno);
        return false;
    }
    uint32_t w = 0, h = 0;
    bool ok = header_size(job.file, &w, &h, message, message_size);
    if (ok && (w < 1 || h < 1 || w > ICON_PNG_MAX_SIDE || h > ICON_PNG_MAX_SIDE)) {
        put_message(message, message_size, "PNG dimensions are unsupported");
        ok = false;
    }
    // header_size has consumed 24 bytes, and libpng expects to start at the signature.
    if (ok && std::fseek(job.file, 0, SEEK_SET) != 0) {
        put_errno(message, message_size, errno);
        ok = false;
    }
    if (ok) {
        // The job's address is what on_error later gets back from png_get_error_ptr.
        job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, on_error, on_warning);
        if (!job.png) ok = fail(&job, "could not initialize PNG reader");
    }
    if (ok) {
        job.info = png_create_info_struct(job.png);
        if (!job.info) ok = fail(&job, "not enough memory to read PNG");
    }
    if (ok) ok = decode_frame(&job, width, height);
    // Runs after success and failure alike. The row pointers are of no use after decoding, while
    // the pixel block survives only a success.
    if (job.png) png_destroy_read_struct(&job.png, job.info ? &job.info : nullptr, nullptr);
    std::fclose(job.file);
    std::free(job.rows);
    if (!ok) {
        std::free(job.pixels);
        return false;
    }
    *pixels = job.pixels;
    return true;
}

bool icon_png_encode(const char* path, uint32_t width, uint32_t height, const uint8_t* pixels,
                     char* message, size_t message_size) {
    if (!path || !*path) {
        put_message(message, message_size, "invalid PNG path");
        return false;
    }
    if (!pixels || width < 1 || height < 1 || width > ICON_PNG_MAX_SIDE ||
        height > ICON_PNG_MAX_SIDE) {
        put_message(message, message_size, "PNG dimensions are unsupported");
        return false;
    }
    IconJob job;
    job.message = message;
    job.message_size = message_size;
    // Truncates an existing file, so its former content is gone even if a later step fails.
    job.file = std::fopen(path, "wbe");
    if (!job.file) {
        put_errno(message, message_size, errno);
        return false;
    }
    bool ok = true;
    job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, on_error, on_warning);
    if (!job.png) ok = fail(&job, "could not initialize PNG writer");
    if (ok) {
        job.info = png_create_info_struct(job.png);
        if (!job.info) ok = fail(&job, "not enough memory to write PNG");
    }
    if (ok) ok = encode_frame(&job, width, height, pixels);
    if (job.png) png_destroy_write_struct(&job.png, job.info ? &job.info : nullptr);
    // Closing flushes stdio's buffer, so a full disk may show only here. The close comes first in
    // the condition so that it always happens; `ok` keeps an earlier message from being replaced.
    if (std::fclose(job.file) != 0 && ok) {
        put_errno(message, message_size, errno);
        ok = false;
    }
    // Sets the mode explicitly, because the one given at creation depends on the process's umask.
    if (ok && chmod(path, 0644) != 0) {
        put_errno(message, message_size, errno);
        ok = false;
    }
    return ok;
}

// Both sides must be nonzero, as they are divisors. Adding half the divisor rounds to nearest: 300
// x 200 into 64 gives 64 wide and (12800 + 150) / 300 = 43 high.
bool icon_png_fit_size(uint32_t w, uint32_t h, uint32_t n, uint32_t* out_w, uint32_t* out_h) {
    uint64_t tw, th;
    if (w < h) {
        th = n;
        tw = (static_cast<uint64_t>(n) * w + h / 2) / h;
    } else {
        tw = n;
        th = (static_cast<uint64_t>(n) * h + w / 2) / w;
    }
    // A very thin image rounds to nothing: 1000 x 1 into 16 gives (16 + 500) / 1000 = 0, raised to
    // 1.
    if (tw == 0) tw = 1;
    if (th == 0) th = 1;
    *out_w = static_cast<uint32_t>(tw);
    *out_h = static_cast<uint32_t>(th);
    // Both sides fit in 32 bits, so only the final multiplication by 4 can overflow.
    return tw * th <= UINT64_MAX / 4;
}

// Maps each output pixel to a rectangle of the source and averages what lies under it, weighted by
// overlap. Going from 3 to 2 columns, output column 0 covers 0 to 1.5: all of source column 0 and
// half of column 1. All four sides must be nonzero.
void icon_png_resample(const uint8_t* pixels, uint32_t w, uint32_t h, uint8_t* out, uint32_t out_w,
                       uint32_t out_h) {
    for (uint32_t i = 0; i < out_h; i++) {
        double y0 = static_cast<double>(i) * h / out_h;
        double y1 = static_cast<double>(i + 1) * h / out_h;
        uint32_t first_y = static_cast<uint32_t>(std::floor(y0));
        // The small subtraction keeps a rectangle ending exactly at 2.0 from including row 2,
        // which it only touches. Should rounding swallow it, the clamp below still prevents a read
        // past the last row.
        uint32_t last_y = static_cast<uint32_t>(std::floor(y1 - 1e-12));
        if (last_y >= h) last_y = h - 1;
        for (uint32_t j = 0; j < out_w; j++) {
            double x0 = static_cast<double>(j) * w / out_w;
            double x1 = static_cast<double>(j + 1) * w / out_w;
            uint32_t first_x = static_cast<uint32_t>(std::floor(x0));
            uint32_t last_x = static_cast<uint32_t>(std::floor(x1 - 1e-12));
            if (last_x >= w) last_x = w - 1;
            double sum_r = 0, sum_g = 0, sum_b = 0, sum_a = 0, sum_e = 0;
            for (uint32_t y = first_y; y <= last_y; y++) {
                double ey = std::fmin(y1, y + 1.0) - std::fmax(y0, static_cast<double>(y));
                if (ey <= 0) continue;
                const uint8_t* row = pixels + static_cast<size_t>(y) * w * 4;
                for (uint32_t x = first_x; x <= last_x; x++) {
                    double ex = std::fmin(x1, x + 1.0) - std::fmax(x0, static_cast<double>(x));
                    if (ex <= 0) continue;
                    const uint8_t* p = row + static_cast<size_t>(x) * 4;
                    double e = ex * ey;
                    // Colours are weighted by alpha so that hidden colours do not bleed in. Opaque
                    // red beside fully transparent black, in equal parts, stays red 255 with alpha
                    // 127.5, stored as 128.
                    double ea = e * (p[3] / 255.0);
                    sum_r += ea * p[0];
                    sum_g += ea * p[1];
                    sum_b += ea * p[2];
                    sum_a += ea;
                    sum_e += e;
                }
            }
            uint8_t* o = out + (static_cast<size_t>(i) * out_w + j) * 4;
            // Alpha is averaged over the area, colours over the alpha weight; when everything is
            // transparent the colours become 0 instead of dividing by zero.
            o[3] = sum_e > 0 ? clamp_channel(sum_a * 255 / sum_e) : 0;
            o[0] = sum_a > 0 ? clamp_channel(sum_r / sum_a) : 0;
            o[1] = sum_a > 0 ? clamp_channel(sum_g / sum_a) : 0;
            o[2] = sum_a > 0 ? clamp_channel(sum_b / sum_a) : 0;
        }
    }
}

// Both paths may name the same file, because the source is read and closed before the output is
// opened.
bool icon_png_resize(const char* path, const char* out_path, uint32_t n, char* message,
                     size_t message_size) {
    if (!path || !*path || !out_path || !*out_path || n < 1) {
        put_message(message, message_size, "invalid PNG resize arguments");
        return false;
    }
    uint32_t w = 0, h = 0, tw = 0, th = 0;
    uint8_t* pixels = nullptr;
    if (!icon_png_decode(path, &w, &h, &pixels, message, message_size)) return false;
    if (!icon_png_fit_size(w, h, n, &tw, &th)) {
        std::free(pixels);
        put_message(message, message_size, "resized PNG dimensions overflow");
        return false;
    }
    // icon_png_fit_size has ruled out 64-bit overflow; the SIZE_MAX test matters where size_t is
    // narrower.
    uint64_t bytes = static_cast<uint64_t>(tw) * th * 4;
    uint8_t* out = bytes <= SIZE_MAX ? static_cast<uint8_t*>(std::malloc(bytes)) : nullptr;
    if (!out) {
        std::free(pixels);
        put_message(message, message_size, "not enough memory to resize PNG");
        return false;
    }
    icon_png_resample(pixels, w, h, out, tw, th);
    std::free(pixels);
    bool ok = icon_png_encode(out_path, tw, th, out, message, message_size);
    std::free(out);
    return ok;
}
