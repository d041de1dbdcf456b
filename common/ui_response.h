// The captured answer of a web-UI route: status, body kind and body.
#pragma once

#include "common/byte_buffer.h"

#include <cstdint>

enum : uint16_t { UI_BODY_BINARY = 1, UI_BODY_TEXT = 2, UI_BODY_PNG = 3 };

struct UiResponse {
    uint32_t status = 0;
    uint16_t body_kind = 0;
    ByteBuffer body;
};

// Drop the old body, set the status, body kind text and the text as body.
void api_ui_response_set_text(UiResponse& response, uint32_t status, const char* text);
// Free the body and zero the response.
void api_ui_response_free(UiResponse& response);
