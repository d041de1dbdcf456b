// Line syntax of the socket allowlists ("http-unix.allow"): one socket path per line, with
// comments, surrounding blanks and the placeholders %%, %T, %t and %u. Shared by the bridge's
// reader and the daemon's allowlist writers; nothing here touches the file system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Longest line that is read, and longest entry after expansion.
constexpr size_t allowlist_line_max = 4095;

// What the placeholders stand for in the reading process.
struct AllowlistPlaceholders {
    std::string runtime_dir; // %t: the user's runtime folder
    std::string uid;         // %u: the real uid in decimal
};

// Removes blanks (space, tab, CR, LF) at both ends and a comment from the first "#". False for
// a line that holds no entry (empty or a comment); `entry` then is empty.
bool allowlist_strip_line(std::string_view raw, std::string_view& entry);

// Expands the placeholders of a stripped line, left to right. False for an unknown placeholder
// or a result longer than allowlist_line_max.
bool allowlist_expand_line(std::string_view line, const AllowlistPlaceholders& values,
                           std::string& out);

// Stripping and expansion together: the entry a raw line stands for, false when it has none.
bool allowlist_line_entry(std::string_view raw, const AllowlistPlaceholders& values,
                          std::string& entry);

// True when `path` is `folder` or lies below it (the next character is "/" or the end).
bool allowlist_path_inside(std::string_view path, std::string_view folder);

// Splits received bytes into lines at line feeds. A line of 4096 bytes or more (its line feed
// counted) is dropped whole: no piece of it is ever handed out as a line of its own.
struct AllowlistLineSplitter {
    std::string line;
    bool overlong = false;
};

// Takes bytes from data[pos..n) until a line is complete; true with the line (without its line
// feed), false when all bytes were taken and the line goes on.
bool allowlist_split_next(AllowlistLineSplitter& splitter, const char* data, size_t n, size_t& pos,
                          std::string& line);
// At the end of the input: true with the last line when it had no line feed.
bool allowlist_split_finish(AllowlistLineSplitter& splitter, std::string& line);
