// The Windows host's registry open, lock and commit: the same rules as on Linux, with a
// whole-file LockFileEx lock, a replacing write-through move, and no quarantine (a file that
// cannot be read stops the writer instead).
#include "common/registry_store.h"

#include "common/registry_file.h"
#include "common/text_utf16_win32.h"

#include <windows.h>
#include <winternl.h>

#include <bcrypt.h>
#include <cstdio>
#include <io.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

static std::string windows_error_text(DWORD code) {
    wchar_t* message = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text;
    if (n && message) {
        int bytes = WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(n), nullptr, 0,
                                        nullptr, nullptr);
        if (bytes > 0) {
            text.resize(static_cast<size_t>(bytes));
            WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(n), text.data(), bytes,
                                nullptr, nullptr);
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
    }
    if (message) LocalFree(message);
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
}

static std::string error_code_message(const char* format, DWORD code) {
    char text[128];
    std::snprintf(text, sizeof text, format, static_cast<unsigned long>(code));
    return text;
}

static HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

int registry_lock_open(const char* path, std::string& error) {
    std::string lock_path = std::string(path ? path : "") + ".lock";
    std::wstring wide;
    if (lock_path.size() >= registry_path_capacity || !text_utf8_to_utf16(lock_path, wide)) {
        error = error_code_message("Could not open registry lock (Windows error %lu).",
                                   ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    HANDLE handle =
        CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error =
            error_code_message("Could not open registry lock (Windows error %lu).", GetLastError());
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
    if (fd < 0) {
        CloseHandle(handle);
        error = error_code_message("Could not open registry lock (Windows error %lu).",
                                   ERROR_TOO_MANY_OPEN_FILES);
        return -1;
    }
    OVERLAPPED whole{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        _close(fd);
        error = "Could not lock registry.";
        return -1;
    }
    return fd;
}

void registry_lock_release(int& fd) {
    if (fd < 0) return;
    registry_slot_free_if(fd);
    OVERLAPPED whole{};
    UnlockFileEx(handle_of(fd), 0, MAXDWORD, MAXDWORD, &whole);
    _close(fd);
    fd = -1;
}

namespace {
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
} // namespace

// ---- The kept registry states ----
//
// Loading is a full read and decode of the file, and the host's callers load once per
// request. The last decoded state of each registry file is kept in the process and copied out
// while the file is unchanged: its identity (file index, size, write and change times) is taken
// from a fresh handle on every load. File indexes can be reused once a file is gone and file times
// are coarse, so a state whose times are close to its read also keeps its bytes, and is reused only
// when the file still holds exactly those bytes.

namespace {
struct FileIdentity {
    uint64_t index = 0, size = 0;
    int64_t written = 0, changed = 0;
    bool operator==(const FileIdentity&) const = default;
};

using Shared = std::shared_ptr<const RegistryModel>;

struct KeptRegistry {
    std::string path; // empty: the slot is free
    FileIdentity id;
    std::shared_ptr<const RegistryModel> tables;
    std::vector<uint8_t> image; // kept until the state is settled
    bool settled = false;
};

constexpr size_t kept_slots = 4;
// A file changed this close before it was read may change again with the same times.
constexpr int64_t kept_settle_ticks = 100 * 10000; // 100 ms in 100 ns units

struct KeptRegistries {
    std::mutex mutex;
    KeptRegistry slots[kept_slots];
    size_t next = 0;
};
KeptRegistries kept;

int64_t ticks_of(const FILETIME& time) {
    return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                                time.dwLowDateTime);
}

int64_t ticks_now() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    return ticks_of(now);
}

using QueryFile = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);

// The file's index without the volume query of GetFileInformationByHandle, which can cost a
// round trip to another process; the path already fixes the volume.
bool file_index_of(HANDLE file, uint64_t& index) {
    static const QueryFile query = reinterpret_cast<QueryFile>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    struct {
        LARGE_INTEGER number;
    } internal{};
    IO_STATUS_BLOCK status{};
    if (!query || query(file, &status, &internal, sizeof internal,
                        static_cast<FILE_INFORMATION_CLASS>(FileInternalInformation)) < 0)
        return false;
    index = static_cast<uint64_t>(internal.number.QuadPart);
    return true;
}

bool identity_of(HANDLE file, FileIdentity& id) {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!file_index_of(file, id.index) ||
        !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
        return false;
    id.size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
    id.written = basic.LastWriteTime.QuadPart;
    id.changed = basic.ChangeTime.QuadPart;
    return true;
}

bool settled(const FileIdentity& id, int64_t read_at) {
    return id.written < read_at - kept_settle_ticks && id.changed < read_at - kept_settle_ticks;
}

bool tables_copy(RegistryModel& to, const RegistryModel& from) {
    try {
        to.backends = from.backends;
        to.frontends = from.frontends;
        to.log_paths = from.log_paths;
        to.content_types = from.content_types;
        to.openers = from.openers;
        to.resources = from.resources;
        to.containers = from.containers;
    } catch (const std::bad_alloc&) {
        registry_clear_tables(to);
        return false;
    }
    to.needs_upgrade = from.needs_upgrade;
    return true;
}

KeptRegistry* kept_find(const std::string& path) {
    for (KeptRegistry& slot : kept.slots)
        if (!slot.path.empty() && slot.path == path) return &slot;
    return nullptr;
}

void kept_drop(KeptRegistry& slot) {
    slot.path.clear();
    slot.tables.reset();
    std::vector<uint8_t>().swap(slot.image);
    slot.settled = false;
}

// The kept state of the path when it is the file's state now, else null: the identity
// matches, and either the state is settled or `bytes` (the file's content, null when not read
// yet) equals the kept image. A verified state whose times are old enough for `read_at` becomes
// settled.
Shared kept_reuse(const std::string& path, const FileIdentity& id,
                  const std::vector<uint8_t>* bytes, int64_t read_at) {
    std::lock_guard<std::mutex> guard(kept.mutex);
    KeptRegistry* slot = kept_find(path);
    if (!slot || !(slot->id == id)) return nullptr;
    if (!slot->settled) {
        if (!bytes || *bytes != slot->image) return nullptr;
        if (settled(id, read_at)) {
            slot->settled = true;
            std::vector<uint8_t>().swap(slot->image);
        }
    }
    return slot->tables;
}

// Keeps a decoded state of the path, in the path's slot or else the next slot in turn.
void kept_store(const std::string& path, const FileIdentity& id, const Shared& tables,
                std::vector<uint8_t>&& bytes, bool is_settled) {
    std::lock_guard<std::mutex> guard(kept.mutex);
    KeptRegistry* slot = kept_find(path);
    if (!slot) {
        slot = &kept.slots[kept.next];
        kept.next = (kept.next + 1) % kept_slots;
    }
    kept_drop(*slot);
    try {
        slot->path = path;
    } catch (const std::bad_alloc&) {
        return;
    }
    slot->tables = tables;
    slot->id = id;
    slot->settled = is_settled;
    if (!is_settled) slot->image = std::move(bytes);
}

void kept_forget(const std::string& path) {
    std::lock_guard<std::mutex> guard(kept.mutex);
    if (KeptRegistry* slot = kept_find(path)) kept_drop(*slot);
}

// A commit of this process keeps what it wrote: the lock is still held, so the file now at
// the path is this image.
void kept_after_commit(const std::string& path, const std::wstring& wide_path, const uint8_t* image,
                       uint64_t length) {
    Handle file;
    file.h = CreateFileW(wide_path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    FileIdentity id;
    std::shared_ptr<RegistryModel> tables;
    std::string ignored;
    std::vector<uint8_t> bytes;
    bool ok = file.h != INVALID_HANDLE_VALUE && identity_of(file.h, id) && id.size == length;
    try {
        if (ok) tables = std::make_shared<RegistryModel>();
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    ok = ok && registry_decode(*tables, image, length, ignored) == RegistryDecode::ok;
    if (ok) {
        try {
            bytes.assign(image, image + length);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (ok)
        kept_store(path, id, tables, std::move(bytes), false);
    else
        kept_forget(path);
}
} // namespace

static bool random_hex(std::string& out) {
    unsigned char bytes[16];
    if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        return false;
    static const char digits[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return true;
}

// Creates, fills and flushes the temporary file; the last error code tells a failure.
static bool temporary_write(const std::wstring& temp, const uint8_t* image, uint64_t length) {
    Handle file;
    file.h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    if (file.h == INVALID_HANDLE_VALUE) return false;
    while (length > 0) {
        DWORD piece = length > 65536 ? 65536 : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(file.h, image, piece, &written, nullptr)) return false;
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        image += written;
        length -= written;
    }
    if (!FlushFileBuffers(file.h)) return false;
    HANDLE h = file.h;
    file.h = INVALID_HANDLE_VALUE;
    return CloseHandle(h) != 0;
}

bool registry_commit(const char* path_text, const uint8_t* image, uint64_t length,
                     std::string& error) {
    std::string path = path_text ? path_text : "";
    RegistryCommitLock lock;
    if (!lock.take(path, error)) return false;
    std::string temp = path + ".tmp.";
    std::wstring wide_path, wide_temp;
    if (temp.size() >= 32736 || !text_utf8_to_utf16(path, wide_path)) {
        error = error_code_message("Could not commit registry (Windows error %lu).",
                                   ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    if (!random_hex(temp) || !text_utf8_to_utf16(temp, wide_temp)) {
        error =
            error_code_message("Could not commit registry (Windows error %lu).", GetLastError());
        return false;
    }
    bool ok = temporary_write(wide_temp, image, length) &&
              MoveFileExW(wide_temp.c_str(), wide_path.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
        DWORD code = GetLastError();
        DeleteFileW(wide_temp.c_str());
        error = error_code_message("Could not commit registry (Windows error %lu).", code);
        return false;
    }
    kept_after_commit(path, wide_path, image, length);
    return true;
}

// The folder is the text before the last "/", or failing that before the last "\".
static bool registry_folder_usable(const std::string& path) {
    size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) cut = path.find_last_of('\\');
    if (cut == std::string::npos) return true; // the current folder
    std::string folder = path.substr(0, cut == 0 ? 1 : cut);
    std::wstring wide;
    if (!text_utf8_to_utf16(folder, wide)) return false;
    DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

enum class ReadOutcome { ok, failed };

static bool read_whole(HANDLE file, uint64_t size, std::vector<uint8_t>& bytes) {
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint64_t done = 0;
    while (done < size) {
        DWORD piece = size - done > 65536 ? 65536 : static_cast<DWORD>(size - done);
        DWORD got = 0;
        if (!ReadFile(file, bytes.data() + done, piece, &got, nullptr) || got == 0) return false;
        done += got;
    }
    return true;
}

// Reads and decodes the open file, or reuses the kept state of the same file.
static ReadOutcome registry_read_open(const std::string& path, HANDLE file, Shared& out,
                                      std::string& error) {
    FileIdentity before, after;
    int64_t read_at = ticks_now();
    std::vector<uint8_t> bytes;
    if (!identity_of(file, before) || before.size > registry_file_limit) {
        error = "Failed to read " + path + ".";
        return ReadOutcome::failed;
    }
    if ((out = kept_reuse(path, before, nullptr, read_at))) return ReadOutcome::ok;
    if (!read_whole(file, before.size, bytes)) {
        error = "Failed to read " + path + ".";
        return ReadOutcome::failed;
    }
    if ((out = kept_reuse(path, before, &bytes, read_at))) return ReadOutcome::ok;
    std::shared_ptr<RegistryModel> fresh;
    try {
        fresh = std::make_shared<RegistryModel>();
    } catch (const std::bad_alloc&) {
        error = "Out of memory.";
        return ReadOutcome::failed;
    }
    RegistryDecode decoded = registry_decode(*fresh, bytes.data(), bytes.size(), error);
    if (decoded != RegistryDecode::ok) return ReadOutcome::failed;
    // What was read is that identity's content only when nothing changed while reading.
    if (identity_of(file, after) && after == before)
        kept_store(path, before, fresh, std::move(bytes), settled(before, read_at));
    out = std::move(fresh);
    return ReadOutcome::ok;
}

// The registry's state at the normalised path; null for an empty registry (no file, or a
// folder in its place).
static ReadOutcome registry_read_state(const std::string& path, Shared& out, std::string& error) {
    out = nullptr;
    std::wstring wide;
    if (!text_utf8_to_utf16(path, wide)) {
        error =
            "Failed to inspect " + path + ": " + windows_error_text(ERROR_NO_UNICODE_TRANSLATION);
        return ReadOutcome::failed;
    }
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &info)) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ReadOutcome::ok;
        error = "Failed to inspect " + path + ": " + windows_error_text(code);
        return ReadOutcome::failed;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return ReadOutcome::ok;
    Handle file;
    file.h = CreateFileW(wide.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) {
        error = "Failed to read " + path + ".";
        return ReadOutcome::failed;
    }
    return registry_read_open(path, file.h, out, error);
}

static ReadOutcome registry_read(RegistryModel& model, std::string& error) {
    Shared state;
    ReadOutcome outcome = registry_read_state(model.path, state, error);
    if (outcome != ReadOutcome::ok || !state) return outcome;
    if (tables_copy(model, *state)) return ReadOutcome::ok;
    error = "Out of memory.";
    return ReadOutcome::failed;
}

static bool registry_take_writer(RegistryModel& model, std::string& error) {
    if (!registry_folder_usable(model.path)) {
        error = "Registry directory must already exist and must not be a reparse point.";
        return false;
    }
    return registry_writer_take(model, error);
}

bool registry_load(RegistryModel& model, const char* path, bool for_writing, std::string& error) {
    if (!registry_load_begin(model, path, error)) return false;
    if (for_writing && !registry_take_writer(model, error)) {
        registry_clear(model);
        return false;
    }
    if (registry_read(model, error) == ReadOutcome::ok) return true;
    if (for_writing) {
        error = "Registry could not be loaded: " + (error.empty() ? "unknown error" : error);
    }
    registry_clear(model);
    return false;
}

bool registry_path_is_file(const char* path) {
    std::string normalized;
    std::wstring wide;
    if (!registry_path_normalize(path, normalized) || !text_utf8_to_utf16(normalized, wide))
        return false;
    DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

bool registry_load_shared(const char* path, std::shared_ptr<const RegistryModel>& out,
                          std::string& error) {
    out = nullptr;
    RegistryModel begun;
    if (!registry_load_begin(begun, path, error)) return false;
    if (registry_read_state(begun.path, out, error) != ReadOutcome::ok) {
        out = nullptr;
        return false;
    }
    if (out) return true;
    try {
        out = std::make_shared<RegistryModel>(std::move(begun));
    } catch (const std::bad_alloc&) {
        error = "Out of memory.";
        return false;
    }
    return true;
}
