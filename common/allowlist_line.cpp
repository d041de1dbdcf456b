/*
 * Turns raw allowlist text into usable entries. The splitter cuts chunks of input into lines, and
 * allowlist_line_entry then strips comments and expands placeholders. AllowlistLineSplitter
 * carries an unfinished line from one chunk to the next, so allowlist_split_finish has to be
 * called after the last chunk.
 */
#include "common/allowlist_line.h"

#include <cstring>

static bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The first '#' starts a comment even inside a word: "/run/a.sock # main" gives "/run/a.sock". The
// entry is a view into raw and lives no longer than it.
bool allowlist_strip_line(std::string_view raw, std::string_view& entry) {
    entry = trim_blanks(raw);
    if (entry.empty() || entry.front() == '#') {
        entry = {};
        return false;
    }
    size_t hash = entry.find('#');
    if (hash != std::string_view::npos) entry = trim_blanks(entry.substr(0, hash));
    return !entry.empty();
}

// The text a placeholder letter stands for; nullptr for an unknown letter.
static const std::string* placeholder_value(char letter, const AllowlistPlaceholders& values) {
    static const std::string percent = "%";
    static const std::string run = "/run";
    switch (letter) {
    case '%':
        return &percent;
    case 'T':
        return &run;
    case 't':
        return &values.runtime_dir;
    case 'u':
        return &values.uid;
    default:
        return nullptr;
    }
}

// Expands in one pass, so a '%' inside an inserted value is not expanded again. With runtime_dir
// "/run/user/1000", "%t/a.sock" becomes "/run/user/1000/a.sock". A lone '%' at the end is kept; an
// unknown letter or an overlong result fails and may leave partial text in out.
bool allowlist_expand_line(std::string_view line, const AllowlistPlaceholders& values,
                           std::string& out) {
    out.clear();
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] != '%' || i + 1 == line.size()) {
            out.push_back(line[i]);
        } else {
            const std::string* value = placeholder_value(line[++i], values);
            if (!value) return false;
            out += *value;
        }
        if (out.size() > allowlist_line_max) return false;
    }
    return true;
}

bool allowlist_line_entry(std::string_view raw, const AllowlistPlaceholders& values,
                          std::string& entry) {
    std::string_view stripped;
    if (!allowlist_strip_line(raw, stripped)) return false;
    return allowlist_expand_line(stripped, values, entry);
}

bool allowlist_path_inside(std::string_view path, std::string_view folder) {
    if (path.substr(0, folder.size()) != folder) return false;
    // Requires a whole path component: "/run/app" contains "/run/app/x" but not "/run/apple".
    return path.size() == folder.size() || path[folder.size()] == '/';
}

// Gives one line per call; repeat with the same pos until it returns false, then pass the next
// chunk. On false, line holds nothing usable.
bool allowlist_split_next(AllowlistLineSplitter& splitter, const char* data, size_t n, size_t& pos,
                          std::string& line) {
    while (pos < n) {
        const void* found = std::memchr(data + pos, '\n', n - pos);
        size_t end = found ? static_cast<size_t>(static_cast<const char*>(found) - data) : n;
        if (!splitter.overlong) {
            if (splitter.line.size() + (end - pos) > allowlist_line_max) {
                // The rest of this line is discarded up to its line feed, so its tail is not taken
                // for a line of its own.
                splitter.overlong = true;
                splitter.line.clear();
            } else {
                splitter.line.append(data + pos, end - pos);
            }
        }
        pos = found ? end + 1 : n;
        if (!found) return false;
        // The line feed counts: a line that fills the whole 4096-byte buffer is too long.
        bool keep = !splitter.overlong && splitter.line.size() < allowlist_line_max;
        line.swap(splitter.line);
        splitter.line.clear();
        splitter.overlong = false;
        if (keep) return true;
    }
    return false;
}

// Returns a last line that had no line feed. One of exactly allowlist_line_max bytes is kept here,
// though with a line feed it would be dropped.
bool allowlist_split_finish(AllowlistLineSplitter& splitter, std::string& line) {
    bool keep = !splitter.overlong && !splitter.line.empty();
    line.swap(splitter.line);
    splitter.line.clear();
    splitter.overlong = false;
    return keep;
}
