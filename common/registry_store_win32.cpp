// The Windows host's registry open, lock and commit: the same rules as on Linux, with a
// whole-file LockFileEx lock, a replacing write-through move, and no quarantine (a file that
// cannot be read stops the writer instead).
#include "common/registry_store.h"

#include "common/registry_file.h"
#include "common/text_utf16_win32.h"

#include <windows.h>

#include <bcrypt.h>
#include <cstdio>
#include <io.h>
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
    }
    return ok;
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

static ReadOutcome registry_read(RegistryModel& model, std::string& error) {
    std::wstring wide;
    if (!text_utf8_to_utf16(model.path, wide)) {
        error = "Failed to inspect " + model.path + ": " +
                windows_error_text(ERROR_NO_UNICODE_TRANSLATION);
        return ReadOutcome::failed;
    }
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &info)) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ReadOutcome::ok;
        error = "Failed to inspect " + model.path + ": " + windows_error_text(code);
        return ReadOutcome::failed;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return ReadOutcome::ok;
    Handle file;
    file.h = CreateFileW(wide.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size{};
    std::vector<uint8_t> bytes;
    if (file.h == INVALID_HANDLE_VALUE || !GetFileSizeEx(file.h, &size) ||
        static_cast<uint64_t>(size.QuadPart) > registry_file_limit ||
        !read_whole(file.h, static_cast<uint64_t>(size.QuadPart), bytes)) {
        error = "Failed to read " + model.path + ".";
        return ReadOutcome::failed;
    }
    RegistryDecode decoded = registry_decode(model, bytes.data(), bytes.size(), error);
    return decoded == RegistryDecode::ok ? ReadOutcome::ok : ReadOutcome::failed;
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
    if (!registry_path_normalize(path, normalized) || !text_utf8_to_utf16(normalized, wide)) return false;
    DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}
