/*
 * Walks folder trees to copy, delete or inspect them, going down through entries_each and stopping
 * at wintree_depth_limit. The three walks treat links differently: wintree_copy_or_delete fails on
 * one, wintree_remove deletes the link itself, and wintree_has_links reports it. None of them goes
 * into a link's target. Callers start the depth count, and each level adds one.
 */
#include "windows/containers/winctr_records_win32.h"

#include "windows/host/win_util_win32.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <windows.h>

namespace {

using Wide = std::unique_ptr<wchar_t, decltype(&std::free)>;

bool is_dot_entry(const wchar_t* name) {
    return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0;
}

// Calls `each` for every entry but "." and ".."; false when the enumeration could not start
// or did not end with "no more files", or when `each` said so (and `keep_going` is off).
template <class Each> bool entries_each(const std::wstring& folder, bool keep_going, Each each) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    do {
        // In a do-while loop, continue jumps to the condition, so the next entry is still fetched.
        if (is_dot_entry(data.cFileName)) continue;
        if (!each(data.cFileName)) {
            ok = false;
            if (!keep_going) break;
        }
    } while (FindNextFileW(find, &data));
    // The last error tells something only when FindNextFileW ended the loop; after a break it may
    // stem from anything. It is read before FindClose, which could change it.
    DWORD end = ok || keep_going ? GetLastError() : ERROR_NO_MORE_FILES;
    FindClose(find);
    return ok && end == ERROR_NO_MORE_FILES;
}

// Gives an empty string when the conversion fails. File names are never empty, so callers take
// that as an error.
std::string utf8(const wchar_t* name) {
    char* text = win_wide_to_utf8(name);
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

bool link_delete(const wchar_t* path) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link instead of its target, and
    // FILE_FLAG_BACKUP_SEMANTICS is required to open a directory at all. The entry disappears once
    // the last handle to it is closed.
    HANDLE link = CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (link == INVALID_HANDLE_VALUE) return false;
    FILE_DISPOSITION_INFO disposition{TRUE};
    bool ok =
        SetFileInformationByHandle(link, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(link);
    return ok;
}

} // namespace

// A null `destination` selects deletion. Either mode stops at the first failure and leaves what
// was already copied or deleted as it is.
bool wintree_copy_or_delete(const char* source, const char* destination, int depth) {
    if (depth >= wintree_depth_limit) return false;
    Wide from(win_utf8_to_wide(source), &std::free);
    if (!from) return false;
    DWORD attributes = GetFileAttributesW(from.get());
    // A link anywhere in the tree makes the whole call fail, also when deleting.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (!destination) return DeleteFileW(from.get()) != 0;
        Wide to(win_utf8_to_wide(destination), &std::free);
        // TRUE makes the copy fail if the target file exists, so nothing is overwritten.
        return to && CopyFileW(from.get(), to.get(), TRUE) != 0;
    }
    if (destination && !win_user_dir_ensure(destination)) return false;
    bool ok = entries_each(from.get(), false, [&](const wchar_t* name) {
        std::string entry = utf8(name);
        if (entry.empty()) return false;
        std::string inner = std::string(source) + "\\" + entry;
        if (!destination) return wintree_copy_or_delete(inner.c_str(), nullptr, depth + 1);
        std::string target = std::string(destination) + "\\" + entry;
        return wintree_copy_or_delete(inner.c_str(), target.c_str(), depth + 1);
    });
    // A folder has to be empty before it can be removed, so this comes after its entries.
    if (ok && !destination) ok = RemoveDirectoryW(from.get()) != 0;
    return ok;
}

// Takes wide paths and hands names on unconverted, so names that have no UTF-8 form can be removed
// too. A path that is already gone counts as success.
bool wintree_remove(const wchar_t* path, int depth) {
    if (depth >= wintree_depth_limit) return false;
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    }
    // Windows refuses to delete read-only files. The result isn't checked, because the deletion
    // below decides.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    bool directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
    bool link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    if (directory && !link) {
        std::wstring folder = path;
        // Goes on after a failure to remove as much as it can. If the second of three files is
        // locked, the first and third still go, the folder stays and the result is false.
        bool ok = entries_each(folder, true, [&](const wchar_t* name) {
            return wintree_remove((folder + L"\\" + name).c_str(), depth + 1);
        });
        return ok && RemoveDirectoryW(path) != 0;
    }
    if (!link) return DeleteFileW(path) != 0;
    // A link goes, never its target. Some systems refuse the plain calls for a link to a
    // folder; the link itself, opened as a reparse point, is then marked for deletion.
    if (directory ? RemoveDirectoryW(path) : DeleteFileW(path)) return true;
    return link_delete(path);
}

// True also stands for "could not tell": too deep, unreadable or not convertible. Only a tree that
// was walked to its end gives false.
bool wintree_has_links(const char* path, int depth) {
    if (depth >= wintree_depth_limit) return true;
    Wide w(win_utf8_to_wide(path), &std::free);
    if (!w) return true;
    DWORD attributes = GetFileAttributesW(w.get());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return true;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    // Stops at the first link. A failed enumeration gives false as well, and so is reported as
    // links.
    bool clean = entries_each(w.get(), false, [&](const wchar_t* name) {
        std::string entry = utf8(name);
        if (entry.empty()) return false;
        return !wintree_has_links((std::string(path) + "\\" + entry).c_str(), depth + 1);
    });
    return !clean;
}
