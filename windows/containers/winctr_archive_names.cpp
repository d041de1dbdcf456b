/*
 * Decides from the text of tar listings whether an archive may be extracted on Windows. The
 * listing functions cut the text into lines; names are then cut at "/" into components, and one
 * bad character or component refuses the whole listing. The names and the entry types come from
 * two different listings, so a caller needs both checks.
 */
#include "windows/containers/winctr_archive_names.h"

#include <cctype>
#include <cstring>
#include <initializer_list>

namespace {

constexpr size_t name_limit = 2001;
constexpr size_t component_limit = 256;

// Only a[] is raised to upper case, so b has to be given in upper case.
bool equals_ignore_case(const char* a, size_t length, const char* b) {
    if (std::strlen(b) != length) return false;
    for (size_t i = 0; i < length; ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}

// The part before the first "." names a device: CON, PRN, AUX, NUL, COM1-9, LPT1-9.
bool is_device_name(const char* component, size_t length) {
    const char* dot = static_cast<const char*>(std::memchr(component, '.', length));
    size_t stem = dot ? static_cast<size_t>(dot - component) : length;
    for (const char* device : {"CON", "PRN", "AUX", "NUL"}) {
        if (equals_ignore_case(component, stem, device)) return true;
    }
    // The length test comes first, so component[3] is in range. "com1.txt" has the stem "com1" and
    // is refused, "com10" has a stem of five and passes; the digit 0 counts too.
    if (stem != 4 || !std::isdigit(static_cast<unsigned char>(component[3]))) return false;
    return equals_ignore_case(component, 3, "COM") || equals_ignore_case(component, 3, "LPT");
}

bool component_safe(const char* component, size_t length) {
    if (length == 0 || length >= component_limit) return false;
    char last = component[length - 1];
    // This also refuses "." and "..", so no name can climb out of the target folder.
    if (last == ' ' || last == '.') return false;
    return !is_device_name(component, length);
}

bool character_safe(unsigned char c) {
    // strchr would also match its terminator for a zero byte; the test for 32 comes first and
    // rules that out. Bytes from 128 up pass, so UTF-8 names are accepted.
    return c >= 32 && !std::strchr("\\:<>|?*\"", c);
}

} // namespace

bool winctr_archive_name_safe(const char* name, size_t length) {
    if (length == 0 || length >= name_limit || name[0] == '/') return false;
    for (size_t i = 0; i < length; ++i) {
        if (!character_safe(static_cast<unsigned char>(name[i]))) return false;
    }
    // tar lists a folder with one trailing "/"; that marker is no empty component.
    if (length > 1 && name[length - 1] == '/') --length;
    size_t start = 0;
    // The extra round at i == length closes the last component. In "a//b" the second "/" finds
    // start at 2 and i at 2, an empty component, and the name is refused.
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && name[i] != '/') continue;
        if (!component_safe(name + start, i - start)) return false;
        start = i + 1;
    }
    return true;
}

bool winctr_archive_names_safe(const char* listing, size_t length) {
    size_t start = 0;
    while (start < length) {
        const char* end =
            static_cast<const char*>(std::memchr(listing + start, '\n', length - start));
        size_t stop = end ? static_cast<size_t>(end - listing) : length;
        size_t line = stop - start;
        if (line > 0 && listing[start + line - 1] == '\r') --line;
        // An empty line is a name of length 0 and fails, while an empty listing has no lines and
        // passes.
        if (!winctr_archive_name_safe(listing + start, line)) return false;
        start = stop + 1;
    }
    return true;
}

bool winctr_archive_entries_plain(const char* listing, size_t length) {
    size_t start = 0;
    while (start < length) {
        const char* end =
            static_cast<const char*>(std::memchr(listing + start, '\n', length - start));
        size_t stop = end ? static_cast<size_t>(end - listing) : length;
        size_t line = stop - start;
        if (line > 0 && listing[start + line - 1] == '\r') --line;
        // Unlike in the name listing, an empty line ends the check successfully, and what follows
        // it is not looked at.
        if (line == 0) break;
        if (listing[start] != '-' && listing[start] != 'd') return false;
        start = stop + 1;
    }
    return true;
}
