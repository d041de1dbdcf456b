/*
 * Builds Windows command lines and takes them apart again by matching quoting rules.
 * winctr_command_line puts the program in plain quotes and passes each argument to
 * winctr_argument_append, which escapes only what a reader would misread.
 * winctr_command_line_split goes the other way: split_program reads the first word, then a loop
 * applies the backslash rules to the rest. A change to the escaping on one side needs the matching
 * change on the other.
 */
#include "windows/containers/winctr_command_line.h"

#include <cstring>

namespace {

bool argument_needs_quotes(const char* argument) {
    // The empty argument is tested first: strpbrk finds nothing in it, and without quotes it would
    // vanish from the line.
    return argument[0] == '\0' || std::strpbrk(argument, " \t\r\n\"") != nullptr;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

void winctr_argument_append(std::string& line, const char* argument) {
    if (!argument_needs_quotes(argument)) {
        line += argument;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    // Backslashes are only counted until the next character shows what they mean: one before a
    // quote becomes 1 * 2 + 1 = 3, while the one in C:\my dir stays single.
    for (const char* p = argument; *p; ++p) {
        if (*p == '\\') {
            ++backslashes;
            continue;
        }
        if (*p == '"') {
            line.append(backslashes * 2 + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line += *p;
    }
    // Backslashes before the closing quote would escape it.
    line.append(backslashes * 2, '\\');
    line += '"';
}

std::string winctr_command_line(const char* program, const char* const* arguments) {
    std::string line = "\"";
    line += program;
    line += '"';
    for (size_t i = 0; arguments && arguments[i]; ++i) {
        line += ' ';
        winctr_argument_append(line, arguments[i]);
    }
    return line;
}

namespace {

// The program name: up to the first blank outside quotes, quotes dropped, no escapes.
size_t split_program(const std::string& line, std::vector<std::string>& out) {
    std::string word;
    bool quoted = false;
    size_t i = 0;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && is_blank(c)) break;
        word += c;
    }
    out.push_back(word);
    return i;
}

} // namespace

std::vector<std::string> winctr_command_line_split(const std::string& line) {
    std::vector<std::string> out;
    if (line.empty()) return out;
    size_t i = split_program(line, out);
    while (true) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        if (i >= line.size()) break;
        std::string word;
        bool quoted = false;
        while (i < line.size() && (quoted || !is_blank(line[i]))) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                word.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    word += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    // Quoting stays on here, so "a""b" reads as the single word a"b.
                    word += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
                continue;
            }
            word.append(backslashes, '\\');
            // A blank outside quotes is left unread, so that it ends the word after its
            // backslashes were added.
            if (i < line.size() && (quoted || !is_blank(line[i]))) word += line[i++];
        }
        // Pushed even when empty, so a quoted empty argument survives the round trip.
        out.push_back(word);
    }
    return out;
}
