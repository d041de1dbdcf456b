// The control answer of the web UI's control and create requests: 28 bytes (flags and three
// string references) followed by the strings, sent as a binary route answer with an HTTP-like
// status.
#pragma once

#include "common/byte_buffer.h"
#include "common/ui_response.h"

#include <cstdint>
#include <string>

enum : uint32_t {
    CONTROL_FLAG_OK = 1u << 0,
    CONTROL_FLAG_PASSWORD_REQUIRED = 1u << 1,
    CONTROL_FLAG_UPDATE_AVAILABLE = 1u << 2,
    CONTROL_ANSWER_SIZE = 28,
};

// One control request's outcome, before it is encoded.
struct ControlResult {
    uint32_t status = 500;
    bool ok = false;
    bool password_required = false;
    bool update_available = false;
    std::string message;
    std::string installed_version, latest_version; // update checks only
};

// The answer bytes; false when memory ran out.
bool control_answer_encode(const ControlResult& result, ByteBuffer& out);
// Fills the captured response; 500 "out of memory\n" when the answer cannot be built.
void api_control_reply_send(UiResponse& response, const ControlResult& result);
// No versions, no update flag.
void api_control_reply_send_auth(UiResponse& response, uint32_t status, bool ok,
                                 const std::string& message, bool password_required);
// Only the ok flag.
void api_control_reply_send_simple(UiResponse& response, uint32_t status, bool ok,
                                   const std::string& message);
