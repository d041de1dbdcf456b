// Strict UTF-8 and UTF-16 conversions for the Windows build: invalid input fails.
#pragma once

#include <string>

bool ctl_utf8_to_utf16(const std::string& text, std::wstring& out);
bool ctl_utf16_to_utf8(const wchar_t* text, size_t length, std::string& out);
