/*
 * Converts between UTF-8 and UTF-16 in two passes: the first asks Windows for the length, the
 * second fills a string of that size. Malformed input fails instead of being replaced, and the
 * output counts only when the result is true.
 */
#include "common/text_utf16_win32.h"

#include <climits>
#include <new>
#include <windows.h>

bool text_utf8_to_utf16(const std::string& text, std::wstring& out) {
    out.clear();
    // Windows reports a zero length as an error, so empty text must succeed here.
    if (text.empty()) return true;
    if (text.size() > INT_MAX) return false;
    // With an explicit length no NUL is counted: the two bytes of "é" give n = 1.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return false;
    try {
        out.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                               static_cast<int>(text.size()), out.data(), n) == n;
}

bool text_utf16_to_utf8(const wchar_t* text, size_t length, std::string& out) {
    out.clear();
    if (length == 0) return true;
    if (length > INT_MAX) return false;
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length),
                                nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    try {
        out.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length),
                               out.data(), n, nullptr, nullptr) == n;
}
