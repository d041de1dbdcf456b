/*
 * Turns a control request's outcome into the binary answer and places it in the UI response. The
 * simple sender calls the one with the password flag, which fills a ControlResult and passes it to
 * the general sender, so all three share one encoder. When encoding fails, the response becomes a
 * plain text error instead.
 */
#include "daemon/control_answer.h"

#include "common/url_http.h"

bool control_answer_encode(const ControlResult& result, ByteBuffer& out) {
    uint32_t flags = 0;
    if (result.ok) flags |= CONTROL_FLAG_OK;
    if (result.password_required) flags |= CONTROL_FLAG_PASSWORD_REQUIRED;
    if (result.update_available) flags |= CONTROL_FLAG_UPDATE_AVAILABLE;
    bytebuf_free(out);
    // The zeroed head has to exist before the fields are put into it: flags at 0, then string
    // references of 8 bytes at 4, 12 and 20, which end at 28, where the first string's bytes
    // start.
    bool ok = bytebuf_append_zeros(out, CONTROL_ANSWER_SIZE) && bytebuf_put_u32(out, 0, flags) &&
              bytebuf_put_blob(out, 4, result.message.data(), result.message.size()) &&
              bytebuf_put_blob(out, 12, result.installed_version.data(),
                               result.installed_version.size()) &&
              bytebuf_put_blob(out, 20, result.latest_version.data(), result.latest_version.size());
    // The caller gets a whole answer or an empty buffer, never a part.
    if (!ok) bytebuf_free(out);
    return ok;
}

void api_control_reply_send(UiResponse& response, const ControlResult& result) {
    ByteBuffer body;
    if (!control_answer_encode(result, body)) {
        api_ui_response_set_text(response, 500, "out of memory\n");
        return;
    }
    http_respond_bytes(response, result.status, body);
}

void api_control_reply_send_auth(UiResponse& response, uint32_t status, bool ok,
                                 const std::string& message, bool password_required) {
    ControlResult result;
    result.status = status;
    result.ok = ok;
    result.password_required = password_required;
    result.message = message;
    api_control_reply_send(response, result);
}

void api_control_reply_send_simple(UiResponse& response, uint32_t status, bool ok,
                                   const std::string& message) {
    api_control_reply_send_auth(response, status, ok, message, false);
}
