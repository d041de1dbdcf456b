// PNG files from outside (endpoint icons, app icons): decoding never crashes or overruns, every
// decoded image has sides within the limit and whole RGBA rows, and the resampler accepts it.
#include "common/icon_png.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

static int input_fd() {
    static int fd = memfd_create("icon", 0);
    return fd;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = input_fd();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    char message[256] = "";
    uint32_t w = 0, h = 0;
    bool sized = icon_png_read_size(path.c_str(), &w, &h, message, sizeof message);
    if (sized && (w == 0 || h == 0)) std::abort();
    uint8_t* pixels = nullptr;
    if (!icon_png_decode(path.c_str(), &w, &h, &pixels, message, sizeof message)) {
        if (pixels || message[0] == '\0') std::abort();
        return 0;
    }
    if (!sized || w < 1 || h < 1 || w > ICON_PNG_MAX_SIDE || h > ICON_PNG_MAX_SIDE) std::abort();
    uint32_t tw = 0, th = 0;
    if (!icon_png_fit_size(w, h, 16, &tw, &th) || tw > 16 || th > 16) std::abort();
    uint8_t out[16 * 16 * 4];
    icon_png_resample(pixels, w, h, out, tw, th);
    std::free(pixels);
    return 0;
}
