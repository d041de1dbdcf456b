// The records and texts of the host's local API answers that make no system call: the change
// answer of the events long-poll with its stamps, the log answer and the decoding of a log's
// tail, and the control answer. The handlers that fill them live in api_handlers_win32.
#pragma once

#include "common/byte_buffer.h"

#include <cstdint>
#include <string>

inline constexpr uint64_t LOG_TAIL_LIMIT = 262144;
inline constexpr uint64_t LOG_READ_PIECE = 8192;
inline constexpr uint32_t CONTROL_ANSWER_SIZE = 28;
inline constexpr uint32_t CHANGE_ANSWER_SIZE = 40;
inline constexpr uint32_t LOG_ANSWER_SIZE = 52;
inline constexpr uint32_t CONTROL_OK = 0x1;
inline constexpr uint32_t CONTROL_UPDATE_AVAILABLE = 0x4;
inline constexpr uint32_t CHANGE_BACKENDS = 0x1;
inline constexpr uint32_t CHANGE_LOG = 0x2;
inline constexpr uint32_t CHANGE_TIMED_OUT = 0x4;
inline constexpr uint32_t CHANGE_OVERVIEW = 0x8;

inline constexpr const char* LOG_NONE_REGISTERED = "No log file is registered for this backend.";
inline constexpr const char* LOG_MISSING = "The log file doesn't exist yet.";
inline constexpr const char* LOG_UNREADABLE = "Could not read the log file.";

// The 28-byte control answer: flags, then the message and the two versions as references.
void control_answer_write(ByteBuffer& out, uint32_t flags, const char* message,
                          const char* installed = "", const char* latest = "");

// The overview stamp: the container snapshot generation XOR the change generation << 32.
uint64_t overview_stamp(uint64_t snapshot_generation, uint64_t generation);
// 64-bit FNV-1a over the path's bytes, the size's 8 bytes and the write time's 8 bytes (least
// significant first); 0 becomes 1.
uint64_t log_stamp(const std::string& path, uint64_t size, uint64_t write_time);

struct ChangeState {
    bool watch_log = false;
    uint64_t since_backends = 0, since_overview = 0, since_log = 0;
    uint64_t generation = 0, overview = 0, log = 0;
};
uint32_t change_flags(const ChangeState& state);
// The 40-byte change answer; the layout record goes in only with bit 3 (may be empty).
void change_answer_write(ByteBuffer& out, const ChangeState& state, const ByteBuffer* layout);

// Where the read of a log's tail starts: the last 262144 bytes (an even offset for UTF-16).
uint64_t log_tail_start(uint64_t size, bool utf16);
// The tail as UTF-8. UTF-16 (the file began with FF FE): a surrogate left unpaired at either
// edge of the cut (or a half unit at the end) is dropped, then the text must convert strictly.
// UTF-8: read from a later offset, up to three leading continuation bytes are skipped; invalid
// sequences become U+FFFD. A leading U+FEFF is dropped. False: the text does not convert.
bool log_tail_decode(const uint8_t* bytes, uint64_t n, bool utf16, bool from_later,
                     std::string& out);

struct LogAnswer {
    std::string service_id, path, text, message;
    bool truncated = false;
    uint64_t size = 0;
    double modified = 0;
};
void log_answer_write(ByteBuffer& out, const LogAnswer& answer);
