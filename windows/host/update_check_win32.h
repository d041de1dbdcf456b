// What the update, apply and uninstall modules share inside the host: the update lock's
// fields, the busy flag and the token and time queries they all ask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <windows.h>

struct ByteBuffer;

// The busy flag: true when this call set it (false: already busy).
bool update_busy_take();
void update_busy_clear();
bool update_busy_now();
// A check that gives up as soon as `stop` (a manual-reset event, or null) is set.
bool update_check_request_until(const char* heartbeat, HANDLE stop, char* message, size_t size);
// The process token says it is elevated; false also when it cannot be asked (`known` false).
bool update_token_elevated(bool& known);
uint64_t update_now_file_time();
// A UTF-8 path with "/" as the system's wide path with "\".
std::wstring update_wide_path(const std::string& path);
// The 28-byte control answer: flags, the text, the installed and the latest version. False
// when memory ran out.
bool update_answer(ByteBuffer& reply, uint32_t flags, const std::string& text,
                   const char* installed, const std::string& latest);
