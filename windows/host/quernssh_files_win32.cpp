/*
 * Puts the text functions to work on real files: a change reads the old text where it matters,
 * computes the new one and hands it to text_write. Allowlist changes hold the in-process lock and
 * then a lock file, activation changes a lock file alone, and the homepage and endpoint files use
 * neither. The sync loads the registry, gives the model logic three callbacks that share one
 * cached copy of the list, and then releases the model with the resulting `save` flag.
 */
#include "windows/host/quernssh_files_win32.h"

#include "common/endpoint_names.h"
#include "common/hash.h"
#include "common/registry_store.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The host's own threads; other processes are kept out by the lock file beside the list.
SRWLOCK allowlist_lock = SRWLOCK_INIT;

using Wide = std::unique_ptr<wchar_t, decltype(&std::free)>;

Wide wide_of(const std::string& text) {
    return Wide(win_utf8_to_wide(text.c_str()), &std::free);
}

std::string quernssh_folder() {
    std::string base = sshpub_base_folder(false);
    return base.empty() ? base : base + "/QuernSSH";
}

std::string allowlist_path() {
    std::string folder = quernssh_folder();
    return folder.empty() ? folder : folder + "/http-pipe.allow";
}

// INVALID_FILE_ATTRIBUTES with the last error when the path does not exist.
DWORD attributes_of(const std::string& path) {
    Wide wide = wide_of(path);
    if (!wide) {
        // Set here so that is_missing does not take a path that cannot be converted for an absent
        // file.
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return INVALID_FILE_ATTRIBUTES;
    }
    return GetFileAttributesW(wide.get());
}

bool is_missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool is_folder_or_link(DWORD attributes) {
    // INVALID_FILE_ATTRIBUTES has every bit set, so without this test a missing path would pass as
    // a folder.
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// Opens a lock file with no sharing (made when missing, never through a reparse point),
// retrying a sharing violation every 20 ms for 5 s.
UniqueHandle lock_file_open(const std::string& path) {
    Wide wide = wide_of(path);
    if (!wide) return UniqueHandle();
    ULONGLONG first = GetTickCount64();
    for (;;) {
        HANDLE h = CreateFileW(wide.get(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) return UniqueHandle(h);
        // Only a sharing violation is worth waiting for. A try at 4990 ms still sleeps 20 ms and
        // gets one more; a try at 5000 ms or later is the last.
        if (GetLastError() != ERROR_SHARING_VIOLATION ||
            GetTickCount64() - first >= sshpub_lock_budget_ms)
            return UniqueHandle();
        Sleep(sshpub_lock_retry_ms);
    }
}

// Reads a whole file; `missing` tells a file that is not there from another failure.
bool text_read(const std::string& path, uint64_t limit, std::string& text, bool& missing) {
    missing = false;
    ByteBuffer buffer;
    if (!file_read_all_no_links(path.c_str(), limit, buffer)) {
        missing = is_missing(GetLastError());
        bytebuf_free(buffer);
        return false;
    }
    text.assign(reinterpret_cast<const char*>(buffer.data), buffer.length);
    bytebuf_free(buffer);
    return true;
}

bool text_write(const std::string& path, const std::string& text) {
    return file_write_atomic(path.c_str(), text.data(), text.size());
}

// An SRW lock is not recursive, so a thread that holds this must not call another function that
// takes allowlist_lock. Its users declare it before the lock file's handle, so the file is
// released first.
struct ExclusiveAllowlist {
    ExclusiveAllowlist() { AcquireSRWLockExclusive(&allowlist_lock); }
    ~ExclusiveAllowlist() { ReleaseSRWLockExclusive(&allowlist_lock); }
};

// The sync asks about every named pipe after its removals: the list is read once, on the
// first question, instead of once per pipe.
struct SyncFiles {
    bool read = false;
    std::string text;
};

bool files_contains(void* context, const std::string& pipe) {
    auto* files = static_cast<SyncFiles*>(context);
    // The answers stay those of the first read; a failed read counts as an empty list and is not
    // tried again. Each sync therefore needs a fresh SyncFiles.
    if (!files->read) {
        std::string path = allowlist_path();
        bool missing = false;
        AcquireSRWLockShared(&allowlist_lock);
        if (path.empty() || !text_read(path, sshpub_allowlist_limit, files->text, missing))
            files->text.clear();
        ReleaseSRWLockShared(&allowlist_lock);
        files->read = true;
    }
    return sshpub_allowlist_text_contains(files->text, pipe);
}
bool files_remove(void*, const std::string& pipe) {
    return sshpub_pipe_allowlist_remove(pipe);
}
bool files_add(void*, const std::vector<std::string>& pipes) {
    return sshpub_pipe_allowlist_add(pipes);
}

} // namespace

bool sshpub_running_as_system() {
    return win_taken(win_current_user_sid()) == "S-1-5-18";
}

std::string sshpub_base_folder(bool endpoint_names) {
    bool common = endpoint_names && sshpub_running_as_system();
    std::string base =
        win_taken(win_known_folder(common ? FOLDERID_ProgramData : FOLDERID_LocalAppData));
    for (char& ch : base)
        if (ch == '\\') ch = '/';
    return base;
}

// A list that is missing or cannot be read gives false, the same as an unlisted pipe.
bool sshpub_pipe_allowlist_contains(const std::string& pipe_path) {
    std::string path = allowlist_path(), text;
    bool missing = false;
    AcquireSRWLockShared(&allowlist_lock);
    bool read = !path.empty() && text_read(path, sshpub_allowlist_limit, text, missing);
    ReleaseSRWLockShared(&allowlist_lock);
    return read && sshpub_allowlist_text_contains(text, pipe_path);
}

bool sshpub_pipe_allowlist_remove(const std::string& pipe_path) {
    std::string path = allowlist_path(), text;
    if (path.empty()) return false;
    ExclusiveAllowlist guard;
    DWORD attributes = attributes_of(path);
    // An absent list has nothing to remove; leaving here also avoids making a lock file.
    if (attributes == INVALID_FILE_ATTRIBUTES && is_missing(GetLastError())) return true;
    UniqueHandle lock = lock_file_open(path + ".lock");
    if (!lock) return false;
    bool missing = false;
    // The list can vanish between the test above and this read; that too counts as removed, while
    // other failures do not.
    if (!text_read(path, sshpub_allowlist_limit, text, missing)) return missing;
    return text_write(path, sshpub_allowlist_text_remove(text, pipe_path));
}

bool sshpub_pipe_allowlist_add(const std::vector<std::string>& pipe_paths) {
    std::string folder = quernssh_folder();
    // The folder must exist before the lock file can be made in it.
    if (folder.empty() || !win_dir_ensure(folder.c_str(), false)) return false;
    std::string path = folder + "/http-pipe.allow", text;
    ExclusiveAllowlist guard;
    UniqueHandle lock = lock_file_open(path + ".lock");
    if (!lock) return false;
    DWORD attributes = attributes_of(path);
    if (is_folder_or_link(attributes)) return false;
    bool missing = false;
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        !text_read(path, sshpub_allowlist_limit, text, missing))
        return false;
    // With invalid attributes the && above skips text_read, so the last error is still the one
    // attributes_of left. Anything but a missing file stops here instead of being replaced by a
    // fresh list.
    if (attributes == INVALID_FILE_ATTRIBUTES && !is_missing(GetLastError())) return false;
    return text_write(path, sshpub_allowlist_text_add(text, pipe_paths));
}

bool sshpub_homepage_set(const std::string& pipe_path) {
    std::string folder = quernssh_folder();
    if (folder.empty()) return false;
    std::string path = folder + "/homepage";
    if (attributes_of(path) != INVALID_FILE_ATTRIBUTES) return true; // the user's choice stays
    // The last error is tested first, since win_dir_ensure may replace it.
    if (!is_missing(GetLastError()) || !win_dir_ensure(folder.c_str(), false)) return false;
    return text_write(path, sshpub_homepage_url(pipe_path) + "\n");
}

// Deletes the homepage just when its trimmed text is exactly this pipe's URL; a file with other
// contents, a folder or a link stays, and the result is still true.
bool sshpub_homepage_clear(const std::string& pipe_path) {
    std::string folder = quernssh_folder();
    if (folder.empty()) return false;
    std::string path = folder + "/homepage", text;
    DWORD attributes = attributes_of(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return is_missing(GetLastError());
    if (is_folder_or_link(attributes)) return true;
    bool missing = false;
    if (!text_read(path, sshpub_allowlist_limit, text, missing)) return missing;
    // The set holds a NUL, so it is built with its size (5); from the pointer alone it would end
    // at the first byte and be empty.
    static const char blanks[] = {'\0', '\t', '\n', '\r', ' '};
    std::string_view set(blanks, sizeof blanks);
    size_t first = text.find_first_not_of(set);
    size_t last = text.find_last_not_of(set);
    std::string named = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    if (named != sshpub_homepage_url(pipe_path)) return true;
    Wide wide = wide_of(path);
    return wide && (DeleteFileW(wide.get()) || is_missing(GetLastError()));
}

bool sshpub_activation_set(const std::string& pipe_path, const std::string* task_path) {
    // A trial on an empty text checks the arguments before a folder or lock file is made.
    std::string ignored;
    if (!sshpub_activation_text_set("", pipe_path, task_path, ignored)) return false;
    std::string base = sshpub_base_folder(false);
    if (base.empty()) return false;
    std::string folder = base + "/org.quernssh";
    if (!win_dir_ensure(folder.c_str(), false)) return false;
    UniqueHandle lock = lock_file_open(folder + "/activations.lock");
    if (!lock) return false;
    std::string path = folder + "/activations.tsv", text, out;
    bool missing = false;
    try {
        // A missing file leaves `text` empty and goes on as a list without mappings; another
        // failure stops before the old mappings are overwritten.
        if (!text_read(path, sshpub_activations_limit, text, missing) && !missing) return false;
        if (!sshpub_activation_text_set(text, pipe_path, task_path, out)) return false;
    } catch (const std::bad_alloc&) {
        std::fputs("Out of memory.\n", stderr);
        // std::exit does not destroy locals such as `lock`; the system closes the handle when the
        // process ends, which frees the lock file.
        std::exit(8);
    }
    return text_write(path, out);
}

bool sshpub_endpoints_file_write(const std::string& name, const std::string& text) {
    if (!endpoint_names_fits(text)) return false;
    std::string base = sshpub_base_folder(true);
    if (base.empty()) return false;
    bool system = sshpub_running_as_system();
    std::string folder = base + "/QuernSSH";
    if (!win_dir_ensure(folder.c_str(), system)) return false;
    folder += "/endpoints.d";
    if (!win_dir_ensure(folder.c_str(), system)) return false;
    std::string path = folder + "/" + name, old;
    bool missing = false;
    // An unchanged text is not rewritten. A folder or link is not read and goes straight on to
    // text_write, as does a file that cannot be read.
    if (!is_folder_or_link(attributes_of(path)) &&
        text_read(path, endpoint_names_max, old, missing) && old == text)
        return true;
    return text_write(path, text);
}

bool sshpub_pipe_allowlist_sync(HostState& state) {
    bool administrator = state.administrator != 0;
    RegistryModel model;
    std::string error;
    if (!registry_load(model, state.registry_path, !administrator, error)) {
        host_log_append(state.state_folder,
                        error.empty() ? "Registry open failed." : error.c_str());
        return false;
    }
    SyncFiles cache;
    SshpubAllowlistFiles files{&cache, files_contains, files_remove, files_add};
    bool save = false;
    bool ok = sshpub_pipe_allowlist_sync_model(model, administrator, files, save);
    // The release stands on the left of && so that it runs even when the sync failed.
    return host_registry_release(state, model, save) && ok;
}

bool sshpub_endpoint_icon_read(const std::string& key, uint64_t limit, ByteBuffer& png) {
    static constexpr uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    // Room for 64 hex digits and the terminating NUL. Hashing gives a file name of fixed length
    // whatever bytes the key holds.
    char name[65];
    std::string base = sshpub_base_folder(false);
    if (base.empty() || !sha256_hex(key.data(), key.size(), name)) return false;
    std::string path = base + "/QuernSSH/endpoint-icons/" + name + ".png";
    if (!file_read_all_no_links(path.c_str(), limit, png)) return false;
    // At least one byte must follow the 8-byte signature. On false, `png` can still hold the
    // file's bytes, and it is not freed here.
    return png.length >= 9 && std::memcmp(png.data, signature, 8) == 0;
}
