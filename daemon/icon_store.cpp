/*
 * Handles icons in three ways: it puts icon files into records, keeps reduced copies of large
 * frontend icons in a cache, and stores web icons under a hash of their bytes to serve them by
 * key. New files are written under a temporary name beside their final one and then renamed or
 * linked, so the final name appears with complete content. Cache names include the status of the
 * source, so a changed source gets a new name. When something fails, callers get the original
 * path, an empty blob, false or a 404 response.
 */
#include "daemon/icon_store.h"

#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/hash.h"
#include "common/icon_png.h"
#include "common/unique_fd.h"
#include "common/url_http.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Temporary names carry the process id and this counter: daemons sharing a cache folder never
// write the same temporary file.
std::atomic<unsigned long long> temporary_counter{0};

// For "a.png" in process 41 the first name is "a.png.tmp.41.1". It stays in the folder of the
// final file because rename and link work only within one file system.
std::string temporary_name(const std::string& final_name) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%llu", static_cast<long>(getpid()),
                  temporary_counter.fetch_add(1) + 1);
    return final_name + suffix;
}

// The whole regular file of 1 to `limit` bytes, opened without blocking; false otherwise.
bool read_small(const std::string& path, uint64_t limit, std::string& out) {
    out.clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    // The size is tested for zero or less before the cast, since a negative value would become a
    // huge unsigned one.
    if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        static_cast<uint64_t>(status.st_size) > limit)
        return false;
    out.resize(static_cast<size_t>(status.st_size));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // A file that shrinks after the fstat ends the loop early and counts as a failure; bytes
        // added after the fstat are not read.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == out.size()) return true;
    out.clear();
    return false;
}

bool regular_nonempty(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

// Worth caching: a regular PNG of 1 byte to 1 MiB, at most 16384 on a side, larger than 96 on
// a side and small enough to decode without a huge allocation.
bool cacheable(const std::string& source, struct stat& status) {
    // Fills `status` for the caller as well: icon_frontend_cached builds the cache name from it.
    if (stat(source.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 1 ||
        static_cast<uint64_t>(status.st_size) > ICON_FILE_LIMIT)
        return false;
    uint32_t w = 0, h = 0;
    char message[256];
    if (!icon_png_read_size(source.c_str(), &w, &h, message, sizeof message)) return false;
    if (w > ICON_PNG_MAX_SIDE || h > ICON_PNG_MAX_SIDE) return false;
    // Icons that already fit are used as they are: 96 by 40 needs no copy, while 97 by 40 does.
    if (w <= ICON_CACHE_SIZE && h <= ICON_CACHE_SIZE) return false;
    // The side limits alone would still admit 16384 by 16384, which is 268435456 pixels, so the
    // area has its own limit.
    return static_cast<uint64_t>(w) * h <= ICON_CACHE_MAX_PIXELS;
}

// Resizes into a temporary file, checks the result and only then puts it in place. Each failure
// removes the temporary file, and the caller goes on with the source.
bool make_cached(const std::string& source, const std::string& cached) {
    std::string temporary = temporary_name(cached);
    char message[512] = "";
    if (!icon_png_resize(source.c_str(), temporary.c_str(), ICON_CACHE_SIZE, message,
                         sizeof message)) {
        unlink(temporary.c_str());
        std::fprintf(stderr, "Could not resize frontend icon %s: %s\n", source.c_str(),
                     message[0] ? message : "image processing failed");
        return false;
    }
    uint32_t w = 0, h = 0;
    // At least one side must be exactly the cache size: 96 by 48 passes, 48 by 48 does not.
    if (!icon_png_read_size(temporary.c_str(), &w, &h, message, sizeof message) ||
        (w != ICON_CACHE_SIZE && h != ICON_CACHE_SIZE)) {
        unlink(temporary.c_str());
        std::fprintf(stderr, "Frontend icon resize produced the wrong dimensions for %s\n",
                     source.c_str());
        return false;
    }
    if (rename(temporary.c_str(), cached.c_str()) == 0) return true;
    unlink(temporary.c_str());
    return regular_nonempty(cached); // another daemon may have put it in place meanwhile
}

bool lower_hex(const char* text, size_t n) {
    for (size_t i = 0; i < n; i++) {
        // strchr also finds the terminating zero of the digit list, so a zero byte needs its own
        // test.
        if (!std::strchr("0123456789abcdef", text[i]) || text[i] == '\0') return false;
    }
    return true;
}

// Writes the bytes to a new private file and links it to the final name: the name appears only
// with the whole icon behind it, and an existing icon of the key is never replaced.
bool store_exclusive(const std::string& final_name, const std::string& bytes) {
    std::string temporary = temporary_name(final_name);
    // O_EXCL makes the open fail if the temporary name already exists, so another file is never
    // written into.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The data is flushed before the link below, so the final name is not given to bytes that have
    // yet to reach the disk.
    bool written = done == bytes.size() && fsync(fd.get()) == 0;
    // close stands first in the expression so that it runs even after a failed write, and its own
    // error counts as well.
    written = ::close(fd.release()) == 0 && written;
    // EEXIST counts as success because the name comes from a hash of the content: an icon is
    // already stored under this key.
    bool linked = written && (link(temporary.c_str(), final_name.c_str()) == 0 || errno == EEXIST);
    // Removes only the temporary name; after a successful link the file lives on under the final
    // one.
    unlink(temporary.c_str());
    return linked;
}

} // namespace

// An empty path or an unreadable file still writes a blob, of length zero, so a missing icon does
// not by itself fail the record.
bool icon_put_file(ByteBuffer& record, uint64_t at, const std::string& path) {
    std::string bytes;
    if (path.empty() || !read_small(path, ICON_FILE_LIMIT, bytes)) bytes.clear();
    return bytebuf_put_blob(record, at, bytes.data(), bytes.size());
}

std::string icon_cache_dir() {
    char folder[PATH_TEXT_SIZE];
    path_cache_dir(folder, sizeof folder);
    return std::string(folder) + "/frontend-icons/v1";
}

// The cached file name of a source version, from its status.
static std::string cache_name_of(const std::string& source, const struct stat& status) {
    char name[PATH_TEXT_SIZE + 256];
    // Joins a hash of the source path, the target size, and the source's device, inode, length and
    // modification time. Editing or replacing the source changes the name, so an old copy is no
    // longer matched.
    std::snprintf(
        name, sizeof name, "%s/%016llx-%zu-%llx-%llx-%lld-%lld-%lld.png", icon_cache_dir().c_str(),
        static_cast<unsigned long long>(hash_bytes(source.data(), source.size())),
        static_cast<size_t>(ICON_CACHE_SIZE), static_cast<unsigned long long>(status.st_dev),
        static_cast<unsigned long long>(status.st_ino), static_cast<long long>(status.st_size),
        static_cast<long long>(status.st_mtim.tv_sec),
        static_cast<long long>(status.st_mtim.tv_nsec));
    return name;
}

// Each step that fails returns the source path, so the caller can use the result without checking
// for errors.
std::string icon_frontend_cached(const std::string& source) {
    struct stat status {};
    if (source.empty() || !cacheable(source, status)) return source;
    std::string cached = cache_name_of(source, status);
    if (cached.size() >= PATH_TEXT_SIZE) return source;
    if (regular_nonempty(cached)) return cached;
    if (!path_mkdir_all(icon_cache_dir().c_str())) return source;
    return make_cached(source, cached) ? cached : source;
}

std::string icon_web_dir() {
    char home[PATH_TEXT_SIZE];
    path_product_home(home, sizeof home);
    return std::string(home) + "/web-icons";
}

// Equal bytes give equal keys, so storing the same icon twice writes it once. `key` stays empty
// unless the icon is in place.
bool icon_web_store(const std::string& path, std::string& key) {
    key.clear();
    std::string bytes;
    if (!read_small(path, ICON_WEB_LIMIT, bytes)) return false;
    // Sixteen digits and the terminating zero; the leading zeros keep every key at the length that
    // icon_serve_web_icon accepts.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(hash_bytes(bytes.data(), bytes.size())));
    std::string folder = icon_web_dir();
    std::string final_name = folder + "/" + hex + ".png";
    if (!regular_nonempty(final_name) &&
        (!path_mkdir_all(folder.c_str()) || !store_exclusive(final_name, bytes)))
        return false;
    key = hex;
    return true;
}

void icon_serve_web_icon(const char* query, UiResponse& response) {
    char key[80] = "";
    http_query_get(query, "key", key, sizeof key);
    size_t n = std::strlen(key);
    std::string bytes;
    // The key becomes part of a file path, so its form is checked before the disk is touched:
    // "../x" has the wrong length and gets the 404. Lengths of 16 and 64 are accepted;
    // icon_web_store makes keys of 16.
    if ((n == 16 || n == 64) && lower_hex(key, n) &&
        read_small(icon_web_dir() + "/" + key + ".png", ICON_WEB_LIMIT, bytes)) {
        http_respond(response, 200, "OK", "image/png", bytes.data(), bytes.size());
        // The body is marked as PNG only if http_respond left the status at 200.
        if (response.status == 200) response.body_kind = UI_BODY_PNG;
        return;
    }
    http_respond_text(response, 404, "Icon not found.\n");
}
