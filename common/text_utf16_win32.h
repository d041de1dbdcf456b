// Strict UTF-8 and UTF-16 conversions for Windows system calls: text is UTF-8 inside the
// programs, and invalid input in either direction is an error, never replaced.
#pragma once

#include <cstddef>
#include <string>

bool text_utf8_to_utf16(const std::string& text, std::wstring& out);
bool text_utf16_to_utf8(const wchar_t* text, size_t length, std::string& out);
