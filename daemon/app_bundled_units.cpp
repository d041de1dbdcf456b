// Quoting of values written into systemd units and .quernservice files.
#include "daemon/app_bundled_units.h"

#include "daemon/systemd_units.h"

#include <vector>

namespace {

// With '%', "50%" becomes "50%%", which systemd reads back as a single percent sign. Text without
// the character comes back unchanged.
std::string double_char(const std::string& text, char c) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        out += ch;
        if (ch == c) out += c;
    }
    return out;
}

bool quoted(const std::string& text, bool keep_percent, std::string& out) {
    // Leaves room for every byte to turn into two, plus the quotes and the terminator.
    std::vector<char> buffer(text.size() * 2 + 16);
    if (!systemd_quote_value(text.c_str(), keep_percent, buffer.data(), buffer.size()))
        return false;
    out = buffer.data();
    return true;
}

} // namespace

bool text_has_control(const std::string& text) {
    for (unsigned char c : text)
        if (c < 32 || c == 127) return true;
    return false;
}

bool unit_exec_word(const std::string& text, bool keep_percent, std::string& out) {
    std::string word;
    if (!quoted(text, keep_percent, word)) return false;
    // Only Exec lines expand "$", so the doubling is done here and not in the quoting shared with
    // Environment= values.
    out = double_char(word, '$');
    return true;
}

bool unit_path_value(const std::string& path, std::string& out) {
    if (text_has_control(path)) return false;
    out = double_char(path, '%');
    return true;
}

std::string unit_line_value(const std::string& text, size_t limit) {
    // The cut comes before the doubling, so a "%%" pair is never split. With a limit of 3, "50%x"
    // becomes "50%" and then "50%%", one byte over the limit.
    std::string line = text.substr(0, limit);
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    return double_char(line, '%');
}

bool unit_environment_value(const std::string& assignment, std::string& out) {
    if (text_has_control(assignment)) return false;
    return quoted(assignment, false, out);
}

bool unit_plain_value(const std::string& text) {
    return text.find_first_of("\r\n") == std::string::npos;
}
