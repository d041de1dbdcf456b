/*
 * Brings a new version of an app onto disk and into force. app_download_unpack_verify fetches an
 * archive under a fresh stamp, unpacks it into a partial folder, checks the signatures there,
 * moves the result to a folder named by the stamp and writes that stamp to "current" last. It
 * takes no lock itself: the caller holds the one from app_install_lock_take throughout, since the
 * stamp test and the later steps assume that no other install works in the app folder. The pipe
 * wait is a separate step, for the time between stopping an old program and starting the new one.
 */
#include "windows/host/app_bundled_steps_win32.h"

#include "windows/host/app_bundled.h"
#include "windows/host/file_signer_win32.h"
#include "windows/host/path_tree_win32.h"
#include "windows/host/update_download_win32.h"
#include "windows/host/win_util_win32.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Owns the UTF-16 copy of a UTF-8 string and frees it at the end of the scope. The text is null
// when the conversion fails, so users test it before a system call. Copying is deleted because two
// owners would free the same buffer.
struct Wide {
    wchar_t* text;
    explicit Wide(const std::string& utf8) : text(win_utf8_to_wide(utf8.c_str())) {}
    Wide(const Wide&) = delete;
    Wide& operator=(const Wide&) = delete;
    ~Wide() { std::free(text); }
};

// Takes its argument by value, so the caller's path keeps its forward slashes: "C:/a/b" comes back
// as "C:\a\b".
std::string backslashed(std::string path) {
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

// A null or empty buffer is accepted and nothing is written, so callers need not test for one.
// Text that is too long is cut and still terminated.
void say(char* message, size_t size, const char* format, ...) {
    if (!message || size == 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, size, format, args);
    va_end(args);
}

bool exists(const std::string& path) {
    Wide wide(path);
    return wide.text && GetFileAttributesW(wide.text) != INVALID_FILE_ATTRIBUTES;
}

// A stamp of now that names nothing in the app folder yet: two installs within one tick of the
// system clock would otherwise share their archive and folders.
std::string stamp_fresh(const std::string& folder) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The two 32-bit halves form one count of 100 ns ticks: high 0x01DB0000 and low 0x00000005
    // give the stamp "01db000000000005".
    uint64_t time = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    while (true) {
        std::string stamp = app_bundled_stamp(time);
        std::string base = folder + "/" + stamp;
        // All three names that an install derives from the stamp must be unused. If
        // "01db000000000005.partial" is left over, the next try is "01db000000000006".
        if (!exists(base) && !exists(base + ".partial") && !exists(base + ".tar.gz")) return stamp;
        time++;
    }
}

// Step b: the archive file is closed before tar.exe reads it, as it was created unshared.
bool archive_fetch(const AppDownload& d, const std::string& archive, char* message, size_t size) {
    Wide wide(archive);
    UniqueHandle file(wide.text ? CreateFileW(wide.text, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, nullptr)
                                : INVALID_HANDLE_VALUE);
    if (!file) {
        say(message, size, "Could not save the %s download.", d.app.name);
        return false;
    }
    std::string path = app_bundled_archive_path(d.base_path, d.app, d.archive_name);
    char why[512];
    // A failed transfer can leave a part of the file behind; app_download_unpack_verify deletes
    // the archive whatever the outcome.
    bool ok = update_download_from(d.host.c_str(), path.c_str(), file.get(), nullptr, nullptr, why,
                                   sizeof why);
    if (!ok)
        say(message, size, "Failed to download %s from https://%s%s: %s", d.app.name,
            d.host.c_str(), path.c_str(), why);
    return ok;
}

// Gives the full path of tar.exe in the system folder, so the program search path plays no part in
// which one runs. Empty means that the folder could not be found or converted.
std::string tar_program() {
    wchar_t system[251];
    UINT n = GetSystemDirectoryW(system, 251);
    // The call returns 0 on failure, the length without the terminator on success, and the needed
    // size when the buffer is too small. With 251 characters, only 1 to 250 therefore means a
    // complete path.
    if (n < 1 || n > 250) return "";
    char* utf8 = win_wide_to_utf8(system);
    std::string out = utf8 ? std::string(utf8) + "\\tar.exe" : "";
    std::free(utf8);
    return out;
}

// Step c: tar.exe unpacks into the partial folder, which must be new.
bool archive_unpack(const std::string& archive, const std::string& partial) {
    Wide folder(partial);
    // CreateDirectoryW also fails when the folder exists, which keeps files of an earlier unpack
    // from mixing with this one.
    if (!folder.text || !CreateDirectoryW(folder.text, nullptr)) return false;
    std::string tar = tar_program();
    if (tar.empty()) return false;
    // The command has to stay in a writable buffer of its own, because CreateProcessW may change
    // the command line in place.
    Wide command(app_bundled_tar_command(tar, backslashed(archive), backslashed(partial)));
    if (!command.text) return false;
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.text, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &start, &info))
        return false;
    UniqueHandle process(info.hProcess), thread(info.hThread);
    if (WaitForSingleObject(process.get(), APP_TAR_WAIT_MS) != WAIT_OBJECT_0) {
        // After 120 s the unpack counts as failed. The short wait that follows gives the process
        // time to end and let go of its files before the caller deletes the partial folder.
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), 5000);
        return false;
    }
    DWORD code = 1;
    // Both a readable exit code and the value 0 are needed; a tar that ran to its end but reported
    // an error fails the unpack.
    return GetExitCodeProcess(process.get(), &code) && code == 0;
}

bool file_trusted(const std::string& path) {
    Wide wide(path);
    // Sharing is limited to reading, so nobody can open the file for writing while its signature
    // is being checked through this handle.
    UniqueHandle file(wide.text ? CreateFileW(wide.text, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                                : INVALID_HANDLE_VALUE);
    return file && file_signer_verify(wide.text, file.get());
}

bool starts_mz(const std::string& path) {
    Wide wide(path);
    UniqueHandle file(wide.text ? CreateFileW(wide.text, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                                : INVALID_HANDLE_VALUE);
    char head[2] = {};
    DWORD got = 0;
    // A file that cannot be read is not let through unchecked.
    if (!file || !ReadFile(file.get(), head, 2, &got, nullptr)) return true;
    // A file of 0 or 1 bytes gives a smaller count and is not treated as a program.
    return got == 2 && head[0] == 'M' && head[1] == 'Z';
}

} // namespace

void app_dir_make(const std::string& path) {
    Wide wide(path);
    if (wide.text) CreateDirectoryW(wide.text, nullptr);
}

// Appends to the list without clearing it. False means that the listing could not be opened, which
// callers must keep apart from a folder with few entries.
bool app_dir_names(const std::string& folder, std::vector<std::string>& names) {
    Wide pattern(folder + "\\*");
    WIN32_FIND_DATAW found;
    HANDLE find = pattern.text ? FindFirstFileW(pattern.text, &found) : INVALID_HANDLE_VALUE;
    if (find == INVALID_HANDLE_VALUE) return false;
    do {
        char* name = win_wide_to_utf8(found.cFileName);
        if (name) names.push_back(name);
        std::free(name);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return true;
}

bool app_install_lock_take(const std::string& app_folder, AppInstallLock& lock) {
    Wide wide(app_folder + "/" + APP_INSTALL_LOCK);
    if (!wide.text) return false;
    ULONGLONG start = GetTickCount64();
    while (true) {
        // A share mode of 0 makes the open handle itself the lock: a second open fails with a
        // sharing violation until the first handle is closed, which also happens when its process
        // ends. OPEN_ALWAYS creates the file on first use.
        HANDLE file = CreateFileW(wide.text, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            lock.file.reset(file);
            return true;
        }
        // Only a lock held by someone else is worth waiting for, up to 600000 ms in steps of 100
        // ms. Other errors, such as a missing app folder, end the attempt at once.
        if (GetLastError() != ERROR_SHARING_VIOLATION ||
            GetTickCount64() - start > APP_LOCK_WAIT_MS)
            return false;
        Sleep(100);
    }
}

bool app_programs_trusted(const std::string& folder) {
    std::vector<std::string> names;
    if (!app_dir_names(folder, names)) return false;
    for (const std::string& name : names) {
        if (name == "." || name == "..") continue;
        std::string path = folder + "/" + name;
        Wide wide(path);
        DWORD attributes = wide.text ? GetFileAttributesW(wide.text) : INVALID_FILE_ATTRIBUTES;
        // This test comes before the one for directories, so the walk refuses a junction or
        // symbolic link instead of following it out of the tree or round in a loop.
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return false;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!app_programs_trusted(path)) return false;
        } else if (starts_mz(path) && !file_trusted(path)) {
            return false;
        }
    }
    return true;
}

bool app_download_unpack_verify(const AppDownload& d, char* message, size_t size) {
    std::string stamp = stamp_fresh(d.folder);
    std::string archive = d.folder + "/" + stamp + ".tar.gz";
    std::string partial = d.folder + "/" + stamp + ".partial";
    bool ok = archive_fetch(d, archive, message, size);
    if (ok && !archive_unpack(archive, partial)) {
        say(message, size, "Could not extract %s.", d.app.name);
        ok = false;
    }
    std::string top = partial + "/" + d.app.name;
    // Every program of the archive, the main one first, before anything moves into place.
    if (ok && (!file_trusted(top + "/" + d.app.executable) || !app_programs_trusted(partial))) {
        say(message, size,
            "The %s download does not contain a program with a trusted Quern Haven signature.",
            d.app.name);
        ok = false;
    }
    if (ok) {
        Wide from(top), to(d.folder + "/" + stamp);
        std::string current = d.folder + "/" + APP_CURRENT;
        // The order matters: "current" is written only after the move succeeded, so it does not
        // name a folder that was never put in place. Without a replace flag, the move fails if the
        // target exists.
        ok = from.text && to.text && MoveFileExW(from.text, to.text, 0) &&
             file_write_atomic(current.c_str(), stamp.data(), stamp.size());
        if (!ok) say(message, size, "Could not install %s.", d.app.name);
    }
    Wide archive_wide(archive);
    // The clean-up runs on success and failure alike. After a successful move the partial folder
    // holds only what lay outside the app's own top folder.
    if (archive_wide.text) DeleteFileW(archive_wide.text);
    path_delete_tree(partial.c_str());
    return ok;
}

namespace {

bool system_pipe_listed(const std::string& leaf, bool& listed) {
    listed = false;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(L"\\\\.\\pipe\\*", &found);
    if (find == INVALID_HANDLE_VALUE) return false;
    do {
        char* name = win_wide_to_utf8(found.cFileName);
        // The listing gives names without the "\\.\pipe\" prefix, hence the comparison with the
        // leaf. The first match ends the loop.
        if (name && app_bundled_name_equal(name, leaf)) listed = true;
        std::free(name);
    } while (!listed && FindNextFileW(find, &found));
    FindClose(find);
    return true;
}

} // namespace

AppPipeListed app_pipe_listed = system_pipe_listed;

void app_pipe_gone_wait(const std::string& pipe_path) {
    if (pipe_path.empty()) return;
    std::string leaf = app_bundled_pipe_leaf(pipe_path);
    ULONGLONG start = GetTickCount64();
    bool listed = false;
    // The listing is asked before the clock, so a pipe that is already gone costs no sleep.
    // Otherwise it is polled each 100 ms, and after 10 s the caller goes on even if the name is
    // still listed.
    while (app_pipe_listed(leaf, listed) && listed &&
           GetTickCount64() - start < APP_PIPE_GONE_WAIT_MS)
        Sleep(APP_PIPE_POLL_MS);
}
