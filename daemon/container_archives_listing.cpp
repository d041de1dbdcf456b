// The checks of an archive's listings, apart from running tar so that they can be fuzzed.
#include "daemon/container_archives.h"

#include <cstring>
#include <string>

namespace {

const char* const kUnsafe = "The shared container contains unsafe paths.";
const char* const kLinks =
    "The shared container contains symbolic or hard links, which cannot be imported safely.";
constexpr size_t kNameLimit = 2000;

// One trailing slash is dropped because tar lists a folder as "dir/"; a lone "/" keeps its slash
// and is refused as absolute. Only a whole component of two dots is refused, so "a/../b" fails
// while "a..b" and "..." pass.
bool name_safe(std::string name) {
    if (name.size() >= 2 && name.back() == '/') name.pop_back();
    if (name.empty() || name[0] == '/' || name.size() > kNameLimit) return false;
    for (unsigned char c : name)
        if (c >= 1 && c <= 31) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

// One listed name as the archive holds it; false for an escape that tar does not write.
bool name_decode(const char* text, uint64_t length, std::string& out) {
    out.clear();
    for (uint64_t i = 0; i < length; i++) {
        char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character starts no escape, so the name is refused.
        if (++i == length) return false;
        c = text[i];
        static const char kNames[] = "abfnrtv\\";
        static const char kBytes[] = "\a\b\f\n\r\t\v\\";
        // strchr also matches the terminator of kNames, so a zero byte is ruled out before the
        // search.
        const char* named = c ? std::strchr(kNames, c) : nullptr;
        if (named) {
            out += kBytes[named - kNames];
            continue;
        }
        if (c < '0' || c > '7') return false;
        unsigned value = 0;
        int digits = 0;
        // Up to three octal digits make one byte: "\303\251" gives 195 and 169. Three digits can
        // reach 511, hence the range check below.
        for (; digits < 3 && i < length && text[i] >= '0' && text[i] <= '7'; digits++, i++)
            value = value * 8 + unsigned(text[i] - '0');
        // The digit loop stops one past the last digit, and the outer loop adds one again.
        i--;
        if (value > 255) return false;
        out += static_cast<char>(value);
    }
    return true;
}

} // namespace

const char* archive_names_check(const char* listing, uint64_t length) {
    uint64_t start = 0;
    while (start < length) {
        const void* found = std::memchr(listing + start, '\n', length - start);
        uint64_t end =
            found ? static_cast<uint64_t>(static_cast<const char*>(found) - listing) : length;
        std::string name;
        // Names are decoded first so that "\056\056/x" is judged as "../x". The zero byte from
        // "\000" is looked for here because name_safe refuses only the control bytes 1 to 31.
        if (!name_decode(listing + start, end - start, name) ||
            std::memchr(name.data(), 0, name.size()) || !name_safe(name))
            return kUnsafe;
        start = end + 1;
    }
    return nullptr;
}

const char* archive_kinds_check(const char* listing, uint64_t length) {
    uint64_t start = 0;
    while (start < length) {
        const void* found = std::memchr(listing + start, '\n', length - start);
        uint64_t end =
            found ? static_cast<uint64_t>(static_cast<const char*>(found) - listing) : length;
        // The first character of a verbose line is the entry's type. An empty line has none and is
        // refused before that character is read.
        if (end == start || (listing[start] != '-' && listing[start] != 'd')) return kLinks;
        start = end + 1;
    }
    return nullptr;
}
