/*
 * Serves, saves and converts the layout record kept beside the user registry. Requests derive both
 * paths from the registry path, take a flock on the separate lock file, load and validate the
 * stored record, and only then answer or save. A save keeps the exclusive lock from reading the
 * stored revision until the new record is written, so two clients holding the same revision cannot
 * both succeed. Conversion at start-up uses the same exclusive lock, while the change stamp is
 * computed without one.
 */
#include "daemon/web_layout.h"

#include "common/file_util.h"
#include "common/hash.h"
#include "common/home_layout.h"
#include "common/str_util.h"
#include "common/unique_fd.h"
#include "common/url_http.h"
#include "daemon/api_reactor.h"
#include "daemon/daemon_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kPathLimit = 4096;

// Opens (creating it, 0600) and locks the lock file; an invalid descriptor on failure.
UniqueFd layout_lock(const std::string& lock_path, bool exclusive) {
    // The lock lasts as long as this descriptor stays open, so callers must keep the returned
    // object in a local variable until their work on the record is done.
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return fd;
    int rc;
    // flock waits until the lock is free; a signal can end that wait early with EINTR, which is
    // not a failure.
    do {
        rc = flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Closing the descriptor may change errno, and layout_convert_at_start prints errno after
        // a failed lock.
        int saved = errno;
        fd.reset();
        errno = saved;
    }
    return fd;
}

// The caller must hold the lock. A missing file passes as the empty record, so false means an
// unreadable or invalid record.
bool stored_record(const std::string& layout_path, ByteBuffer& stored) {
    return layout_file_read(layout_path.c_str(), stored) &&
           layout_validate(stored.data, stored.length, nullptr);
}

void respond_record(UiResponse& response, const ByteBuffer& record) {
    bytebuf_free(response.body);
    http_respond_bytes(response, 200, record);
}

// Step 6 of a save: the revision check, then the durable replacement.
void layout_save(UiResponse& response, const std::string& layout_path, const ByteBuffer& stored,
                 const uint8_t* body, uint64_t length) {
    // With revision 7 stored, a body carrying 7 is written as 8; a second client still sending 7
    // then gets the 409.
    uint64_t revision = layout_revision(stored.data);
    if (layout_revision(body) != revision) {
        api_ui_response_set_text(response, 409,
                                 "Layout changed in another client. Reload it before saving.\n");
        return;
    }
    // Checked before the increment below, so a record past the limit is left untouched on disk.
    if (revision > LAYOUT_REVISION_SAVE_MAX) {
        api_ui_response_set_text(response, 500, "Layout revision exhausted.\n");
        return;
    }
    ByteBuffer record;
    if (!bytebuf_append(record, body, length)) {
        api_ui_response_set_text(response, 500, "Could not save layout storage.\n");
        return;
    }
    // The body is const, so the new revision goes into the copy, at byte 8.
    bytebuf_store_u64(record.data + 8, revision + 1);
    if (!file_write_durable(layout_path.c_str(), record)) {
        api_ui_response_set_text(response, 500, "Could not save layout storage.\n");
        return;
    }
    respond_record(response, record);
    // The endpoint names for QuernSSH come from the names section: the reactor republishes
    // them on its next turn.
    daemon_settings().endpoints_changed.store(true);
}

// A regular file (a link is not followed) whose first bytes are the old record's magic.
bool starts_as_old_record(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO. The type check uses the descriptor, so it
    // applies to the very file that is read below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    char magic[8];
    ssize_t n;
    do {
        n = ::pread(fd.get(), magic, sizeof magic, 0);
    } while (n < 0 && errno == EINTR);
    // A file shorter than the magic gives a short count and is not taken for an old record.
    return n == static_cast<ssize_t>(sizeof magic) &&
           std::memcmp(magic, LAYOUT_OLD_MAGIC, sizeof magic) == 0;
}

} // namespace

bool layout_paths(std::string& layout_path, std::string& lock_path) {
    layout_path = daemon_settings().user_registry + ".layout";
    lock_path = layout_path + ".lock";
    // The two suffixes add 12 bytes, so the longest registry path accepted has 4083. Both strings
    // are filled in even when the result is false.
    return layout_path.size() < kPathLimit && lock_path.size() < kPathLimit;
}

bool layout_file_read(const char* path, ByteBuffer& buffer) {
    bytebuf_free(buffer);
    struct stat status {};
    // lstat sees a dangling link as present, so such a link goes on to the read that refuses links
    // instead of passing as an empty layout.
    if (lstat(path, &status) != 0 && errno == ENOENT) return layout_empty_record(buffer);
    if (!file_read_all_no_links(path, LAYOUT_RECORD_MAX, buffer)) return false;
    if (buffer.length >= 8) return true;
    bytebuf_free(buffer);
    return false;
}

bool layout_read_valid(ByteBuffer& buffer) {
    std::string layout_path, lock_path;
    if (!layout_paths(layout_path, lock_path)) return false;
    UniqueFd lock = layout_lock(lock_path, false);
    return lock && stored_record(layout_path, buffer);
}

void layout_storage_request(UiResponse& response, bool save, const uint8_t* body, uint64_t length) {
    // Done before locking, so an invalid body neither waits for other clients nor creates the lock
    // file.
    if (save && !layout_validate(body, length, nullptr)) {
        api_ui_response_set_text(response, 400, "Invalid layout document or size.\n");
        return;
    }
    std::string layout_path, lock_path;
    if (!layout_paths(layout_path, lock_path)) {
        api_ui_response_set_text(response, 500, "Layout path is too long.\n");
        return;
    }
    UniqueFd lock = layout_lock(lock_path, save);
    if (!lock) {
        api_ui_response_set_text(response, 500, "Could not lock layout storage.\n");
        return;
    }
    ByteBuffer stored;
    if (!stored_record(layout_path, stored)) {
        api_ui_response_set_text(response, 500, "Could not read layout storage.\n");
        return;
    }
    if (!save) return respond_record(response, stored);
    layout_save(response, layout_path, stored, body, length);
}

void layout_convert_at_start() {
    std::string layout_path, lock_path;
    struct stat status {};
    // Without a layout file there is nothing to convert, and returning here avoids creating a lock
    // file.
    if (!layout_paths(layout_path, lock_path) || lstat(layout_path.c_str(), &status) != 0) return;
    UniqueFd lock = layout_lock(lock_path, true);
    if (!lock) {
        std::fprintf(stderr, "Could not lock %s: %s\n", layout_path.c_str(),
                     errno_text(errno).c_str());
        return;
    }
    // Tested under the lock: if two daemons start together, the second looks at the first one's
    // result.
    if (!starts_as_old_record(layout_path)) return;
    // An old record above the size limit fails to convert like any other bad one.
    ByteBuffer old, record;
    // The write comes last in the chain, so a failed read or conversion leaves the old file as it
    // was.
    if (!file_read_all_no_links(layout_path.c_str(), LAYOUT_RECORD_MAX, old) ||
        !layout_convert_old(old.data, old.length, record) ||
        !file_write_durable(layout_path.c_str(), record))
        std::fprintf(stderr, "Could not convert the layout record in %s.\n", layout_path.c_str());
}

uint64_t layout_stamp() {
    std::string layout_path, lock_path;
    layout_paths(layout_path, lock_path);
    uint64_t snapshot = api_reactor().snapshot_stamp;
    return hash_combine(snapshot, file_stamp(layout_path.c_str()));
}
