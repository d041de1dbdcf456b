// A Bytes node from a file: regular files only, never through a symbolic link, and never
// waiting on a FIFO or a device that someone put in the file's place.
#include "common/unique_fd.h"
#include "common/value_tree.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kPiece = 64 * 1024;

// Reads up to `limit` bytes and one more, so that a file that grew past the limit is noticed.
bool read_all(int fd, uint64_t limit, char** out, uint64_t* out_length) {
    char* bytes = nullptr;
    uint64_t length = 0, capacity = 0;
    for (;;) {
        if (length == capacity) {
            uint64_t wanted = capacity + kPiece;
            char* grown = static_cast<char*>(std::realloc(bytes, static_cast<size_t>(wanted)));
            if (!grown) break;
            bytes = grown, capacity = wanted;
        }
        ssize_t got = ::read(fd, bytes + length, static_cast<size_t>(capacity - length));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        if (got == 0) {
            char* fitted = length ? static_cast<char*>(std::realloc(bytes, length)) : nullptr;
            *out = fitted ? fitted : bytes, *out_length = length;
            return true;
        }
        length += static_cast<uint64_t>(got);
        if (length > limit) break;
    }
    std::free(bytes);
    return false;
}

} // namespace

ValueNode* value_new_file_bytes(const char* path, uint64_t limit) {
    if (!path || limit == 0) return nullptr;
    UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    if (info.st_size <= 0 || static_cast<uint64_t>(info.st_size) > limit) return nullptr;
    char* bytes = nullptr;
    uint64_t length = 0;
    if (!read_all(fd.get(), limit, &bytes, &length)) return nullptr;
    ValueNode* node = length ? value_new(ValueKind::Bytes) : nullptr;
    if (!node) {
        std::free(bytes);
        return nullptr;
    }
    node->data = ValueData{bytes, length};
    return node;
}
