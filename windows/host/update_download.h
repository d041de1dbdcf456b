// Downloads from the update server: its host (a deployment value) and the base path below which
// all update files lie, and the limits of a download. The download itself is Windows-only
// (update_download_win32.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr const char* UPDATE_BASE_PATH = "/quern-haven";
inline constexpr const char* UPDATE_AGENT = "Quern Haven Updates";
inline constexpr unsigned UPDATE_PORT = 443;
inline constexpr int UPDATE_RESOLVE_TIMEOUT_MS = 10000;
inline constexpr int UPDATE_CONNECT_TIMEOUT_MS = 10000;
inline constexpr int UPDATE_SEND_TIMEOUT_MS = 30000;
inline constexpr int UPDATE_RECEIVE_TIMEOUT_MS = 30000;
// The whole body, counted from the end of the headers.
inline constexpr uint64_t UPDATE_BODY_TIMEOUT_MS = 120000;
inline constexpr size_t UPDATE_PIECE_BYTES = 16384;
inline constexpr uint64_t UPDATE_FILE_LIMIT = 268435456;
// A text answer must stay under this many bytes.
inline constexpr size_t UPDATE_TEXT_LIMIT = 128;

inline constexpr const char* UPDATE_MSG_SOURCE = "The update source is not a valid HTTPS URL.";
inline constexpr const char* UPDATE_MSG_TOO_LARGE = "The update download is too large.";
inline constexpr const char* UPDATE_MSG_TIMED_OUT = "The update download timed out.";

// A host setting is usable when it is not empty and made of ASCII letters, digits and dots.
bool update_host_valid(const char* host);
// `setting` as the update host and the base path; false (both emptied) when it is not usable.
bool update_source_from(const char* setting, std::string& host, std::string& base_path);
