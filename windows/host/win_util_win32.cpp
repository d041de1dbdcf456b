/*
 * Carries the host's dealings with Windows: text conversion, identity, secured folders and files,
 * and file and pipe transfers. Paths arrive as UTF-8 and are mostly converted at the start of each
 * function, so an invalid one fails before the system is touched. Securing works on an open
 * handle: open without following a link, check what was opened, then set owner and DACL through
 * that same handle. Failures are reported by return value, in many places with the reason in the
 * thread's last error, which is why some steps save or set it explicitly.
 */
#include "windows/host/win_util_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"

#include "common/text_utf16_win32.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include <aclapi.h>
#include <sddl.h>

wchar_t* win_utf8_to_wide(const char* text) {
    std::wstring wide;
    if (!text || !text_utf8_to_utf16(text, wide)) return nullptr;
    // The extra element is the terminator, already zero because win_xmalloc clears its memory.
    auto* out = static_cast<wchar_t*>(win_xmalloc((wide.size() + 1) * sizeof(wchar_t)));
    std::wmemcpy(out, wide.data(), wide.size());
    return out;
}

char* win_wide_to_utf8(const wchar_t* text) {
    std::string utf8;
    if (!text || !text_utf16_to_utf8(text, std::wcslen(text), utf8)) return nullptr;
    return win_xstrndup(utf8.data(), utf8.size());
}

char* win_known_folder(const KNOWNFOLDERID& folder) {
    PWSTR path = nullptr;
    if (FAILED(SHGetKnownFolderPath(folder, KF_FLAG_DEFAULT, nullptr, &path))) {
        // The shell requires this release even when the call has failed; freeing null is harmless.
        CoTaskMemFree(path);
        return nullptr;
    }
    char* utf8 = win_wide_to_utf8(path);
    CoTaskMemFree(path);
    return utf8;
}

char* win_exe_directory() {
    std::vector<wchar_t> path(32768);
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A path that does not fit is cut and reported as the full buffer size, 32768, so this refuses
    // truncated paths as well as errors.
    if (n < 1 || n > 32767) return nullptr;
    path[n] = 0;
    wchar_t* slash = std::wcsrchr(path.data(), L'\\');
    if (!slash) return nullptr;
    *slash = 0;
    return win_wide_to_utf8(path.data());
}

char* win_current_user_sid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return nullptr;
    UniqueHandle token(raw);
    DWORD size = 0;
    // This call is expected to fail; it only fetches the size needed for the buffer.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return nullptr;
    std::vector<uint8_t> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return nullptr;
    wchar_t* sid = nullptr;
    // The SID pointer leads into buffer, so buffer must live until the conversion is done.
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid))
        return nullptr;
    char* utf8 = win_wide_to_utf8(sid);
    LocalFree(sid);
    return utf8;
}

char* pipe_name_for_sid(const char* base, const char* sid) {
    if (!base || !sid) return nullptr;
    // Counts the prefix, the base, the dot, the SID and the terminator. Base "app" with an
    // 8-character SID needs 9 + 3 + 1 + 8 + 1 = 22 bytes.
    size_t n = std::strlen("\\\\.\\pipe\\") + std::strlen(base) + 1 + std::strlen(sid) + 1;
    char* name = static_cast<char*>(win_xmalloc(n));
    std::snprintf(name, n, "\\\\.\\pipe\\%s.%s", base, sid);
    for (char* at = name; *at; at++) {
        // Only ASCII letters change, so the bytes of multi-byte UTF-8 characters stay intact.
        if (*at >= 'A' && *at <= 'Z') *at = static_cast<char>(*at - 'A' + 'a');
    }
    return name;
}

char* pipe_user_name(const char* base) {
    char* sid = win_current_user_sid();
    // A failed SID lookup needs no test here: the null passes through and gives a null name.
    char* name = pipe_name_for_sid(base, sid);
    std::free(sid);
    return name;
}

char* pipe_admin_name(const char* base) {
    char* user = pipe_user_name(base);
    if (!user) return nullptr;
    // 14 is the 13 characters of PIPE_ADMIN_SUFFIX and the terminator; a longer suffix needs a
    // larger number here.
    char* name = static_cast<char*>(win_xmalloc(std::strlen(user) + 14));
    std::strcpy(name, user);
    std::strcat(name, PIPE_ADMIN_SUFFIX);
    std::free(user);
    return name;
}

void win_error_text(unsigned long code, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    wchar_t* message = nullptr;
    // Inserts are ignored because no arguments are passed for placeholders in a message. The
    // system allocates the text, hence the LocalFree below.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    char* utf8 = nullptr;
    if (n > 0 && message) {
        // System messages usually end in a line break, which would otherwise split the text from
        // the code that follows it.
        while (n > 0 &&
               (message[n - 1] == L'\n' || message[n - 1] == L'\r' || message[n - 1] == L' '))
            message[--n] = 0;
        utf8 = win_wide_to_utf8(message);
    }
    if (message) LocalFree(message);
    if (utf8 && *utf8) {
        std::snprintf(buffer, size, "%s (0x%08lx)", utf8, code);
    } else {
        std::snprintf(buffer, size, "0x%08lx", code);
    }
    std::free(utf8);
}

// The system form is complete SDDL, while the user form has two places for the same SID, as owner
// and as first entry. dir_descriptor builds the user form itself, so a change to that string must
// be made in both places. "P" keeps out entries inherited from the parent, and "OICI" passes these
// entries on to files and subfolders.
const char* win_dir_descriptor_format(bool system) {
    return system ? "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;AU)"
                  : "O:%sD:P(A;OICI;FA;;;%s)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

using LocalDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

static LocalDescriptor descriptor_from_text(const std::string& sddl) {
    std::wstring wide;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!text_utf8_to_utf16(sddl, wide) || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                               wide.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return LocalDescriptor(descriptor);
}

static LocalDescriptor dir_descriptor(bool system) {
    std::string sddl = win_dir_descriptor_format(true);
    if (!system) {
        char* sid = win_current_user_sid();
        // The null descriptor makes dir_ensure_with fail with ERROR_INVALID_PARAMETER, which
        // replaces the error of the SID lookup.
        if (!sid) return nullptr;
        sddl = std::string("O:") + sid + "D:P(A;OICI;FA;;;" + sid +
               ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
        std::free(sid);
    }
    return descriptor_from_text(sddl);
}

// True when the open handle is the object that `path` names and not one that a link along
// the way leads to. The attribute bit alone is not enough: some file systems (Wine's view of
// Unix links among them) resolve a link without marking it.
static bool handle_is_at_path(HANDLE handle, const wchar_t* path) {
    std::vector<wchar_t> full(32768), resolved(32768), final_path(32768);
    DWORD n = GetFullPathNameW(path, 32768, full.data(), nullptr);
    if (n == 0 || n >= 32768) return false;
    // Short names such as "PROGRA~1" are expanded because the handle's normalized path has long
    // ones. If the expansion fails, the full path is compared as it is.
    DWORD m = GetLongPathNameW(full.data(), resolved.data(), 32768);
    const wchar_t* wanted = m > 0 && m < 32768 ? resolved.data() : full.data();
    DWORD f = GetFinalPathNameByHandleW(handle, final_path.data(), 32768,
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (f == 0 || f >= 32768) return false;
    const wchar_t* got = final_path.data();
    // The handle's path comes with a prefix: "\\?\C:\data" must become "C:\data" before it can
    // match.
    if (std::wcsncmp(got, L"\\\\?\\", 4) == 0) got += 4;
    std::wstring a(wanted), b(got);
    for (std::wstring* text : {&a, &b}) {
        for (wchar_t& c : *text) {
            if (c == L'/') c = L'\\';
        }
        // Stopping at three characters keeps the backslash of a root such as "C:\".
        while (text->size() > 3 && text->back() == L'\\')
            text->pop_back();
    }
    // Compares without regard to case and independently of the locale.
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Owner and protected DACL of the descriptor, set again on an open folder.
static bool apply_descriptor(HANDLE folder, PSECURITY_DESCRIPTOR descriptor) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    // A descriptor without a DACL is refused, so the null pointer it leaves is not handed on as a
    // DACL, which would grant everyone full access.
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
        !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present)
        return false;
    DWORD status = SetSecurityInfo(folder, SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                       PROTECTED_DACL_SECURITY_INFORMATION,
                                   owner, nullptr, dacl, nullptr);
    // SetSecurityInfo returns its error instead of setting the last error, where the callers of
    // this file look for it.
    if (status != ERROR_SUCCESS) SetLastError(status);
    return status == ERROR_SUCCESS;
}

// Creates or adopts one folder; its parent must already exist. The descriptor is borrowed and
// stays with the caller.
static bool dir_ensure_with(const char* path, PSECURITY_DESCRIPTOR descriptor) {
    std::unique_ptr<wchar_t, decltype(&std::free)> wide(win_utf8_to_wide(path), &std::free);
    if (!descriptor || !wide) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // A new folder is born with the descriptor, so there is no moment at which it carries only
    // inherited rights.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    if (!CreateDirectoryW(wide.get(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    // Backup semantics are required to open a folder at all, and the reparse flag opens a link
    // itself instead of its target. Since the checks and the change share this handle, renaming
    // the path in between cannot redirect the change to another object.
    UniqueHandle folder(
        CreateFileW(wide.get(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder.get(), &info)) return false;
    // If this query fails it returns all bits set, which includes the reparse bit, so the folder
    // is refused below.
    DWORD named = GetFileAttributesW(wide.get());
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        ((info.dwFileAttributes | named) & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !handle_is_at_path(folder.get(), wide.get())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return apply_descriptor(folder.get(), descriptor);
}

bool win_dir_ensure(const char* path, bool system) {
    LocalDescriptor descriptor = dir_descriptor(system);
    return dir_ensure_with(path, descriptor.get());
}

bool win_dir_ensure_sddl(const char* path, const char* sddl) {
    LocalDescriptor descriptor = sddl ? descriptor_from_text(sddl) : nullptr;
    return dir_ensure_with(path, descriptor.get());
}

bool win_file_secure_sddl(const wchar_t* path, const char* sddl) {
    LocalDescriptor descriptor = sddl ? descriptor_from_text(sddl) : nullptr;
    if (!descriptor || !path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    UniqueHandle file(CreateFileW(path,
                                  READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return false;
    DWORD named = GetFileAttributesW(path);
    // Same tests as for a folder, with the directory bit now a reason to refuse. A failed
    // attribute query has all bits set and is refused too.
    if (((info.dwFileAttributes | named) &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        GetFileType(file.get()) != FILE_TYPE_DISK || !handle_is_at_path(file.get(), path)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return apply_descriptor(file.get(), descriptor.get());
}

bool win_user_dir_ensure(const char* path) {
    return win_dir_ensure(path, false);
}

// Together with the process id this gives concurrent writers, in one process or several, different
// temporary names.
static std::atomic<uint32_t> temp_counter{0};

// Writes everything or fails. 150000 bytes go out as 65536, 65536 and 18928 when each write is
// taken whole; a shorter write just continues from where it stopped.
static bool write_pieces(HANDLE file, const uint8_t* at, uint64_t n) {
    while (n > 0) {
        DWORD piece = static_cast<DWORD>(n < 65536 ? n : 65536), put = 0;
        if (!WriteFile(file, at, piece, &put, nullptr)) return false;
        // A successful write of nothing would repeat this loop forever, so it counts as an error.
        if (put == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        at += put;
        n -= put;
    }
    return true;
}

bool file_write_atomic(const char* path, const void* bytes, uint64_t n) {
    std::unique_ptr<wchar_t, decltype(&std::free)> target(win_utf8_to_wide(path), &std::free);
    if (!target) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    DWORD attributes = GetFileAttributesW(target.get());
    // A missing target is fine, but its result has all bits set and must be excluded before the
    // bits are tested.
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    char suffix[48];
    // For "a.txt" in process 4711 the first temporary file is "a.txt.4711.1.tmp". Being in the
    // target's folder, it can be moved into place by a rename.
    std::snprintf(suffix, sizeof suffix, ".%lu.%lu.tmp", GetCurrentProcessId(),
                  static_cast<unsigned long>(temp_counter.fetch_add(1) + 1));
    std::string temp_name = std::string(path) + suffix;
    std::unique_ptr<wchar_t, decltype(&std::free)> temp(win_utf8_to_wide(temp_name.c_str()),
                                                        &std::free);
    // CREATE_NEW refuses a name that already exists. The return below then skips the cleanup, so a
    // file that this call did not create is not deleted.
    UniqueHandle file(CreateFileW(temp.get(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    bool ok = write_pieces(file.get(), static_cast<const uint8_t*>(bytes), n) &&
              FlushFileBuffers(file.get());
    // Saved at once because closing and deleting may overwrite the last error.
    DWORD error = GetLastError();
    // The file was opened without sharing, so it must be closed before it can be moved or deleted.
    file.reset();
    if (ok) {
        ok = MoveFileExW(temp.get(), target.get(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        error = GetLastError();
    }
    if (!ok) {
        DeleteFileW(temp.get());
        SetLastError(error);
    }
    return ok;
}

bool file_read_all_ex(const char* path, uint64_t limit, bool no_links, ByteBuffer& buffer) {
    std::unique_ptr<wchar_t, decltype(&std::free)> wide(win_utf8_to_wide(path), &std::free);
    if (!wide) return false;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (no_links ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    UniqueHandle file(CreateFileW(wide.get(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, flags, nullptr));
    if (!file) return false;
    if (no_links) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileType(file.get()) != FILE_TYPE_DISK ||
            !GetFileInformationByHandle(file.get(), &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
            !handle_is_at_path(file.get(), wide.get())) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
    }
    LARGE_INTEGER size{};
    // A file of exactly limit bytes is accepted.
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
        static_cast<uint64_t>(size.QuadPart) > limit)
        return false;
    // The size is taken once: bytes added later are not read, and a file that shrinks meanwhile
    // fails with a read of 0. Pieces read before a failure stay in the buffer.
    uint64_t left = static_cast<uint64_t>(size.QuadPart);
    if (!bytebuf_reserve(buffer, left)) win_out_of_memory();
    while (left > 0) {
        DWORD piece = static_cast<DWORD>(left < 65536 ? left : 65536), got = 0;
        if (!ReadFile(file.get(), buffer.data + buffer.length, piece, &got, nullptr) || got == 0)
            return false;
        buffer.length += got;
        // The zero follows the content without being counted in length, and the next piece
        // overwrites it.
        buffer.data[buffer.length] = 0;
        left -= got;
    }
    return true;
}

bool file_read_all(const char* path, uint64_t limit, ByteBuffer& buffer) {
    return file_read_all_ex(path, limit, false, buffer);
}

bool file_read_all_no_links(const char* path, uint64_t limit, ByteBuffer& buffer) {
    return file_read_all_ex(path, limit, true, buffer);
}

// Moves at most n bytes, possibly fewer; a transfer of 0 bytes is a failure. Each call has its own
// event, so its wait cannot be ended by another transfer on the same handle.
static bool transfer_once(HANDLE handle, uint8_t* at, DWORD n, DWORD* moved, bool write) {
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    BOOL done = write ? WriteFile(handle, at, n, nullptr, &overlapped)
                      : ReadFile(handle, at, n, nullptr, &overlapped);
    if (!done && GetLastError() != ERROR_IO_PENDING) return false;
    if (!done && WaitForSingleObject(event.get(), PIPE_TRANSFER_WAIT_MS) != WAIT_OBJECT_0)
        CancelIoEx(handle, &overlapped);
    // Waits until the operation is really over, even after a cancel, because the system may still
    // use the overlapped structure, the event and the caller's buffer until then. A transfer that
    // finished just before the cancel still counts.
    return GetOverlappedResult(handle, &overlapped, moved, TRUE) && *moved > 0;
}

// The time limit starts anew with each piece, so a long transfer may take longer in total. After a
// failure the earlier pieces have already been moved and are not taken back.
bool pipe_transfer_exact(HANDLE handle, void* buffer, uint64_t n, bool write) {
    uint8_t* at = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        DWORD moved = 0;
        DWORD piece = static_cast<DWORD>(n < 65536 ? n : 65536);
        if (!transfer_once(handle, at, piece, &moved, write)) return false;
        at += moved;
        n -= moved;
    }
    return true;
}
