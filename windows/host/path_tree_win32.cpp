/*
 * Turns a UTF-8 path into the form the shell's delete operation takes and runs it without any
 * window.
 */
#include "windows/host/path_tree_win32.h"

#include "windows/host/win_util_win32.h"

#include <cstdlib>
#include <cwchar>
#include <shellapi.h>
#include <vector>

void path_delete_tree(const char* path) {
    wchar_t* wide = path ? win_utf8_to_wide(path) : nullptr;
    // A null, unconvertible or empty path stops here, so the shell is never given an empty list.
    if (!wide || !*wide) {
        std::free(wide);
        return;
    }
    // The shell wants backslashes and a list ended by two NULs.
    size_t n = std::wcslen(wide);
    std::vector<wchar_t> from(wide, wide + n);
    std::free(wide);
    for (wchar_t& c : from) {
        if (c == L'/') c = L'\\';
    }
    from.push_back(L'\0');
    from.push_back(L'\0');
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.data();
    op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI;
    SHFileOperationW(&op);
}
