// Values written into generated service definitions. systemd expands "%" specifiers, "$"
// variables and escapes even inside single quotes, so every value goes in as a quoted word
// with those doubled; the .quernservice format has no escapes at all, so line breaks are
// refused there.
#pragma once

#include <string>

// One ExecStart word: systemd-quoted, "%" doubled unless kept, "$" doubled.
bool unit_exec_word(const std::string& text, bool keep_percent, std::string& out);
// A path for WorkingDirectory= or append:, "%" doubled; false for a control byte.
bool unit_path_value(const std::string& path, std::string& out);
// A one-line text (Description=): line breaks become spaces, "%" doubled, at most `limit` bytes
// of the text.
std::string unit_line_value(const std::string& text, size_t limit);
// One whole Environment= assignment as a quoted word, "%" doubled; false for a control byte.
bool unit_environment_value(const std::string& assignment, std::string& out);
// A .quernservice value: false when it holds a carriage return or line feed.
bool unit_plain_value(const std::string& text);
// Any byte below 32 or 127.
bool text_has_control(const std::string& text);
