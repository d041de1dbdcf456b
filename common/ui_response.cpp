/*
 * Refills or clears a captured response; both operations free the old body first, so new text
 * never follows stale bytes.
 */
#include "common/ui_response.h"

void api_ui_response_set_text(UiResponse& response, uint32_t status, const char* text) {
    bytebuf_free(response.body);
    response.status = status;
    response.body_kind = UI_BODY_TEXT;
    bytebuf_append_str(response.body, text);
}

void api_ui_response_free(UiResponse& response) {
    bytebuf_free(response.body);
    response.status = 0;
    response.body_kind = 0;
}
