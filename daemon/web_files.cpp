/*
 * Serves the end of a log file and the listing of a folder as binary records. A log request
 * settles on a path, from the query or through log_path_lookup, reads the tail and sends it;
 * problems with the log travel as a message inside a normal 200 record. A folder request opens the
 * folder, or for directory choosers its nearest ancestor that opens, then collects, sorts and
 * packs the entries. Both kinds of record start as a zeroed head whose fixed offsets are filled in
 * afterwards.
 */
#include "daemon/web_files.h"

#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/str_util.h"
#include "common/unique_fd.h"
#include "common/url_http.h"
#include "daemon/web_changes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kQueryPathSize = 4096;

void respond_record(UiResponse& response, const ByteBuffer& record) {
    bytebuf_free(response.body);
    http_respond_bytes(response, 200, record);
}

void out_of_memory(UiResponse& response) {
    api_ui_response_set_text(response, 500, "out of memory\n");
}

// A decimal query number; absent or not a number reads as 0.
long long query_number(const char* query, const char* name) {
    char text[32];
    if (!http_query_get(query, name, text, sizeof text)) return 0;
    return std::strtoll(text, nullptr, 10);
}

uint64_t tail_limit(const char* query) {
    char text[32];
    if (!http_query_get(query, "bytes", text, sizeof text)) return LOG_TAIL_DEFAULT;
    long long n = std::strtoll(text, nullptr, 10);
    // Limited while still signed, as casting -1 first would turn it into a huge number and select
    // the maximum. Text that is not a number reads as 0 and is limited in the same way; only an
    // absent value takes the default.
    return static_cast<uint64_t>(std::clamp<long long>(n, LOG_TAIL_MIN, LOG_TAIL_MAX));
}

// The size is that of the whole file, not of the text. An empty message means that the read
// succeeded.
struct LogTail {
    std::string text;
    bool truncated = false;
    uint64_t size = 0;
    double modified = 0;
    std::string message;
};

// Reads up to `limit` bytes from the end of an open regular file.
bool read_tail(int fd, uint64_t size, uint64_t limit, LogTail& tail) {
    uint64_t start = 0;
    // A file of 5000 bytes with a limit of 1000 is read from offset 4000 and marked as truncated.
    if (size > limit) {
        start = size - limit;
        tail.truncated = true;
    }
    if (start != 0 && lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return false;
    // Sized by the limit rather than the file, so bytes added to a short file since it was
    // inspected can still be read.
    tail.text.resize(static_cast<size_t>(limit));
    size_t got = 0;
    while (got < limit) {
        ssize_t n = ::read(fd, tail.text.data() + got, static_cast<size_t>(limit - got));
        // A read interrupted by a signal is repeated; other errors leave errno for the caller.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    tail.text.resize(got);
    tail.text.resize(std::strlen(tail.text.c_str())); // up to the first NUL byte
    return true;
}

// Inspects, opens and reads the log. A FIFO, socket or device at the path is refused before
// it is opened, and the open itself cannot block, so a reader that never comes cannot stall
// the reactor; the opened descriptor is checked again in case the path changed in between.
void log_tail_read(const char* path, uint64_t limit, LogTail& tail) {
    struct stat status {};
    if (stat(path, &status) != 0) {
        tail.message = errno_message("failed to stat log file: ", errno);
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        tail.message = "log path is not a regular file";
        return;
    }
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // Saved at once because fstat may overwrite errno. It matters only when the open failed; after
    // a failed read the newer errno replaces it.
    int failure = errno;
    // fstat also refreshes the status, so size and time describe the file that was opened, not the
    // one first seen at the path.
    if (fd && fstat(fd.get(), &status) == 0 && !S_ISREG(status.st_mode)) {
        tail.message = "log path is not a regular file";
        return;
    }
    // Set before the open is judged, so a log that exists but cannot be opened still reports its
    // size and time beside the error.
    tail.size = static_cast<uint64_t>(status.st_size);
    tail.modified = static_cast<double>(status.st_mtim.tv_sec);
    if (!fd || !read_tail(fd.get(), tail.size, limit, tail)) {
        if (fd) failure = errno;
        // Drops what a failed read had collected, so an error does not come with part of the text.
        tail.text.clear();
        tail.truncated = false;
        tail.message = errno_text(failure);
    }
}

} // namespace

void log_answer_send(UiResponse& response, const char* backend_id, const char* path,
                     const char* text, uint64_t text_length, bool truncated, uint64_t size,
                     double modified, const char* message) {
    ByteBuffer record;
    uint64_t time_bits = 0;
    // Copies the bits of the double unchanged, so it can be stored like any 64-bit integer.
    std::memcpy(&time_bits, &modified, sizeof time_bits);
    // The zeroed head must come first, since the later calls write at fixed offsets in it. The
    // flag at 24 takes four bytes, which puts the size at 28, the time at 36 and the message at
    // 44.
    bool ok =
        bytebuf_append_zeros(record, LOG_ANSWER_SIZE) && bytebuf_put_str(record, 0, backend_id) &&
        bytebuf_put_str(record, 8, path) && bytebuf_put_blob(record, 16, text, text_length) &&
        bytebuf_put_u32(record, 24, truncated ? 1 : 0) && bytebuf_put_str(record, 44, message);
    if (!ok) return out_of_memory(response);
    bytebuf_store_u64(record.data + 28, size);
    bytebuf_store_u64(record.data + 36, time_bits);
    respond_record(response, record);
}

void log_request(UiResponse& response, const char* query) {
    char service_id[kQueryPathSize] = "";
    char path[kQueryPathSize] = "";
    http_query_get(query, "serviceID", service_id, sizeof service_id);
    http_query_get(query, "path", path, sizeof path);
    uint64_t limit = tail_limit(query);
    // Negative indexes become 0 here, and the look-up below limits large ones to the 32-bit range
    // before the cast.
    long long index = std::max(0LL, query_number(query, "logIndex"));
    std::string log_path = path;
    const char* failure = nullptr;
    // A path in the query wins, and the registries are then not consulted.
    if (log_path.empty()) {
        if (!service_id[0])
            failure = "missing serviceID or path";
        else if (!log_path_lookup(service_id, static_cast<int32_t>(std::min(index, 0x7FFFFFFFLL)),
                                  log_path) ||
                 log_path.empty())
            failure = "no registered log file for this backend";
    }
    if (failure) {
        log_answer_send(response, service_id, log_path.c_str(), "", 0, false, 0, 0, failure);
        return;
    }
    char expanded[PATH_TEXT_SIZE];
    // The expanded path is used only for reading; the answer repeats the path as it was given or
    // registered.
    path_expand_home(log_path.c_str(), expanded, sizeof expanded);
    LogTail tail;
    log_tail_read(expanded, limit, tail);
    log_answer_send(response, service_id, log_path.c_str(), tail.text.data(), tail.text.size(),
                    tail.truncated, tail.size, tail.modified, tail.message.c_str());
}

// Folders come before files, then names without regard to case. "README" and "readme" compare as
// equal, so their order after sorting is not fixed.
int folder_entry_compare(const FolderEntry& a, const FolderEntry& b) {
    bool a_folder = (a.flags & FOLDER_ENTRY_IS_FOLDER) != 0;
    bool b_folder = (b.flags & FOLDER_ENTRY_IS_FOLDER) != 0;
    if (a_folder != b_folder) return a_folder ? -1 : 1;
    return strcasecmp(a.name.c_str(), b.name.c_str());
}

void path_parent_folder(const char* path, std::string& out) {
    size_t n = path ? path_trimmed_length(path) : 0;
    std::string trimmed(path ? path : "", n);
    size_t slash = trimmed.rfind('/');
    // "/a/b" gives "/a" and "/a" gives "/". Null, empty, the root and names without a slash give
    // "/" too, so climbing from parent to parent ends there.
    out = slash == std::string::npos || slash == 0 ? "/" : trimmed.substr(0, slash);
}

namespace {

struct FolderQuery {
    std::string folder;
    std::string extension; // with its leading "."; empty: every file
    bool directories_only = false;
};

void folder_query_read(const char* query, FolderQuery& q) {
    char path[kQueryPathSize] = "";
    char extension[64] = "";
    char only[16] = "";
    http_query_get(query, "path", path, sizeof path);
    http_query_get(query, "extension", extension, sizeof extension);
    http_query_get(query, "directoriesOnly", only, sizeof only);
    q.directories_only = std::strcmp(only, "1") == 0 || strcasecmp(only, "true") == 0;
    char expanded[PATH_TEXT_SIZE];
    // Without a path the home folder is listed.
    path_expand_home(path[0] ? path : "~", expanded, sizeof expanded);
    path_trim_slashes(expanded);
    q.folder = expanded;
    // "log" becomes ".log", so "catalog" does not match while "daemon.LOG" does.
    if (extension[0]) q.extension = extension[0] == '.' ? extension : std::string(".") + extension;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens a folder without blocking: O_DIRECTORY refuses a FIFO or a device before any wait.
DirHandle folder_open(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // On success the DIR owns the descriptor and closes it. On failure it has to be closed here,
    // with errno kept because the caller reports it.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return DirHandle(dir);
}

bool ends_with_nocase(const std::string& name, const std::string& suffix) {
    // The length test comes first, as the subtraction would otherwise point before the start of
    // the name.
    return name.size() >= suffix.size() &&
           strcasecmp(name.c_str() + name.size() - suffix.size(), suffix.c_str()) == 0;
}

std::string last_component(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool entry_kept(const FolderQuery& q, const FolderEntry& entry) {
    // Folders pass whatever the extension, so a page that filters files can still go down into
    // them.
    if (entry.flags & FOLDER_ENTRY_IS_FOLDER) return true;
    if (q.directories_only) return false;
    return q.extension.empty() || ends_with_nocase(entry.name, q.extension);
}

// Reads the entries of an open folder; entries that vanish or cannot be inspected are left out.
void folder_read_entries(DIR* dir, const std::string& folder, const FolderQuery& q,
                         std::vector<FolderEntry>& entries) {
    entries.reserve(64);
    while (dirent* item = readdir(dir)) {
        if (!std::strcmp(item->d_name, ".") || !std::strcmp(item->d_name, "..")) continue;
        FolderEntry entry;
        entry.name = item->d_name;
        // The root already ends in a slash, and joining with another would give "//etc".
        entry.path = folder == "/" ? "/" + entry.name : folder + "/" + entry.name;
        // A path of this length would not fit, with its NUL, into the buffers of PATH_TEXT_SIZE
        // used when it is asked for again.
        if (entry.path.size() >= PATH_TEXT_SIZE) continue;
        struct stat status {};
        // stat follows links, so a link to a folder is listed as a folder. A link with no target
        // falls back to lstat and appears as a file.
        if (stat(entry.path.c_str(), &status) != 0 && lstat(entry.path.c_str(), &status) != 0)
            continue;
        entry.flags = S_ISDIR(status.st_mode) ? uint32_t{FOLDER_ENTRY_IS_FOLDER} : 0u;
        entry.size = static_cast<uint64_t>(status.st_size);
        entry.modified = static_cast<double>(status.st_mtim.tv_sec);
        if (entry_kept(q, entry)) entries.push_back(std::move(entry));
    }
}

bool put_entry(ByteBuffer& answer, uint64_t ref_at, const FolderEntry& entry) {
    ByteBuffer record;
    uint64_t time_bits = 0;
    std::memcpy(&time_bits, &entry.modified, sizeof time_bits);
    if (!bytebuf_append_zeros(record, FOLDER_ENTRY_SIZE) ||
        !bytebuf_put_str(record, 0, entry.name.c_str()) ||
        !bytebuf_put_str(record, 8, entry.path.c_str()) ||
        !bytebuf_put_u32(record, 16, entry.flags))
        return false;
    // The flags end at 20, so the size takes bytes 20 to 27 and the time 28 to 35.
    bytebuf_store_u64(record.data + 20, entry.size);
    bytebuf_store_u64(record.data + 28, time_bits);
    return bytebuf_put_buffer(answer, ref_at, &record);
}

bool build_listing(ByteBuffer& answer, const std::string& folder,
                   const std::vector<FolderEntry>& entries) {
    std::string parent;
    path_parent_folder(folder.c_str(), parent);
    uint64_t count = entries.size();
    // The count is stored in 32 bits.
    if (count > UINT32_MAX) return false;
    // Reserves the head and one eight-byte slot for each entry before adding records, which keeps
    // the slots side by side. The third entry has its slot 16 bytes after the head.
    if (!bytebuf_append_zeros(answer, FOLDER_LISTING_HEAD + 8 * count) ||
        !bytebuf_put_str(answer, 0, folder.c_str()) ||
        !bytebuf_put_str(answer, 8, parent.c_str()) ||
        !bytebuf_put_u32(answer, 16, static_cast<uint32_t>(count)))
        return false;
    for (uint64_t i = 0; i < count; i++) {
        if (!put_entry(answer, FOLDER_LISTING_HEAD + 8 * i, entries[i])) return false;
    }
    return true;
}

} // namespace

void folder_listing_request(UiResponse& response, const char* query) {
    FolderQuery q;
    folder_query_read(query, q);
    std::string listed = q.folder;
    DirHandle dir = folder_open(listed);
    // Taken before the loop, whose opens overwrite errno. It is used only where the first open
    // failed, so an old value after a success does not matter.
    int first_error = errno;
    // Only directory choosers climb. If "/a/b/c" and "/a/b" cannot be opened but "/a" can, "/a" is
    // listed.
    while (!dir && q.directories_only && listed != "/") {
        std::string parent;
        path_parent_folder(listed.c_str(), parent);
        listed = parent;
        dir = folder_open(listed);
    }
    if (!dir) {
        std::string text = "failed to open " + q.folder + ": " + errno_text(first_error) + "\n";
        api_ui_response_set_text(response, 404, text.c_str());
        return;
    }
    std::vector<FolderEntry> entries;
    folder_read_entries(dir.get(), listed, q, entries);
    // Only a folder that does not exist gets a placeholder; one that was refused for another
    // reason does not. In a listing of "/a" it is named "c" but keeps the full path "/a/b/c".
    if (listed != q.folder && first_error == ENOENT) {
        FolderEntry missing;
        missing.name = last_component(q.folder);
        missing.path = q.folder;
        missing.flags = FOLDER_ENTRY_IS_FOLDER | FOLDER_ENTRY_MISSING;
        entries.push_back(std::move(missing));
    }
    // Runs after the placeholder is added, so that it takes its place among the folders.
    std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
        return folder_entry_compare(a, b) < 0;
    });
    ByteBuffer answer;
    if (!build_listing(answer, listed, entries)) return out_of_memory(response);
    respond_record(response, answer);
}
