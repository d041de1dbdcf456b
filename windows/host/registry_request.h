// The Windows host's answer to one registry request of the API (types 10 to 25 and 28 to 33):
// load the registry, apply the request to the model with the Windows rules, save when it
// changed, and build one answer of the type the request expects. The core here makes no
// system call of its own beyond the registry store, so it also builds and is tested natively;
// the exported entry points add the process-wide lock (registry_request_win32.cpp).
#pragma once

#include "common/byte_buffer.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct ContainerHost;
struct ContainerFolderFacts;

inline constexpr uint64_t registry_request_message_max = 16777216;
inline constexpr uint64_t registry_request_answer_max = 16777216;
inline constexpr size_t registry_request_path_max = 32768; // the path must be shorter
inline constexpr size_t registry_request_text_max = 32768; // every ref must be shorter
inline constexpr size_t registry_request_error_max = 1023;
inline constexpr uint64_t registry_request_content_types_max = 349524;
inline constexpr uint64_t registry_request_openers_max = 524287;

inline constexpr const char* registry_request_invalid = "Invalid registry request.";
inline constexpr const char* registry_request_unsupported =
    "This registry operation is not supported on Windows.";

// The strict reader of a ref: inside the message (as request_view_text), shorter than
// registry_request_text_max, no NUL and valid UTF-8.
bool request_string_utf8(const uint8_t* message, uint64_t length, uint64_t position,
                         std::string& out);
// Valid UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool registry_text_is_utf8(const std::string& text);

// A Task Scheduler task path as a Windows backend's unit.
bool registry_task_path_valid(const std::string& path);
// "\\.\pipe\" and 1 to 101 of a-z, 0-9, "-", "." and "_".
bool registry_pipe_name_valid(const std::string& path);
// An ASCII letter, ":", then "\" or "/".
bool registry_windows_path_absolute(const std::string& path);

// The container host that registrations (31) are checked against; until the host has one,
// a table that knows only the clock, which refuses every build-context folder. The caller
// keeps both alive while requests may run.
void registry_request_set_container_host(const ContainerHost* host,
                                         const ContainerFolderFacts* facts);

// The core: false (no answer) for a message shorter than 2 bytes or longer than
// registry_request_message_max, a path of registry_request_path_max bytes or more, or an
// answer larger than registry_request_answer_max; otherwise the answer is in `answer`.
// The caller serialises calls (one at a time in the process).
bool registry_request_answer(const char* registry_path, const uint8_t* message, uint64_t length,
                             ByteBuffer& answer);

#ifdef _WIN32
// The exported form: 1 with a new answer (free it with QuernHavenRegistryFree), 0 with none.
extern "C" __declspec(dllexport) int QuernHavenRegistryRequest(const char* registry_path,
                                                               const uint8_t* message,
                                                               size_t message_length,
                                                               uint8_t** answer,
                                                               size_t* answer_length);
extern "C" __declspec(dllexport) void QuernHavenRegistryFree(uint8_t* answer);
#endif
