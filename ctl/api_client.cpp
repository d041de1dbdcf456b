/*
 * Sends one request and reads one answer over a connection that lasts for a single call. Both
 * directions use the same frame: a 4-byte length, then that many bytes. The two public functions
 * share one routine and differ in their error texts and in the shortest answer they accept.
 */
#include "ctl/api_client.h"

#include "ctl/api_transport.h"

// Bounds the memory that a length received from the other side can make this process allocate:
// 16777216 bytes.
static constexpr uint32_t ctl_max_answer = 16u * 1024u * 1024u;

struct ExchangeTexts {
    const char* write;
    const char* header;
    const char* body;
    const char* bad_length; // nullptr: the write prefix with the system's text
    uint32_t min_length;
};

static bool exchange(const ByteBuffer& request, ByteBuffer& answer, const ExchangeTexts& texts,
                     std::string& error) {
    // Drops any earlier answer, so the bytes appended below start at offset 0. After a failed body
    // read the buffer may hold partial data, so it is meaningful only when the result is true.
    bytebuf_free(answer);
    if (request.length > UINT32_MAX) {
        error = "Failed to encode quernhavend API request.";
        return false;
    }
    CtlApiConnection connection;
    if (!ctl_api_connect(connection, error)) return false;
    uint8_t head[4];
    bytebuf_store_u32(head, static_cast<uint32_t>(request.length));
    if (!ctl_api_write(connection, head, 4) ||
        !ctl_api_write(connection, request.data, request.length)) {
        // The text is built before returning, because the connection's destructor closes the
        // handle and may change the system's last error.
        ctl_error_with_system_text(error, texts.write);
        return false;
    }
    if (!ctl_api_read(connection, head, 4)) {
        ctl_error_with_system_text(error, texts.header);
        return false;
    }
    uint32_t length = bytebuf_load_u32(head);
    if (length < texts.min_length || length > ctl_max_answer) {
        if (texts.bad_length) {
            error = texts.bad_length;
        } else {
            // No system call has failed here, so an error is set by hand; otherwise the text would
            // describe some older failure.
            ctl_set_invalid_data_error();
            ctl_error_with_system_text(error, texts.write);
        }
        return false;
    }
    if (!bytebuf_append_zeros(answer, length)) {
        error = "Out of memory.";
        return false;
    }
    if (!ctl_api_read(connection, answer.data, length)) {
        ctl_error_with_system_text(error, texts.body);
        return false;
    }
    return true;
}

bool ctl_api_exchange(const ByteBuffer& request, ByteBuffer& answer, std::string& error) {
    static const char prefix[] = "Failed to exchange an quernhavend API message: ";
    return exchange(request, answer, ExchangeTexts{prefix, prefix, prefix, nullptr, 2}, error);
}

bool ctl_api_call(const ByteBuffer& request, ByteBuffer& answer, std::string& error) {
    return exchange(request, answer,
                    ExchangeTexts{"Failed to write quernhavend API request: ",
                                  "Failed to read quernhavend API response header: ",
                                  "Failed to read quernhavend API response: ",
                                  "quernhavend API response frame is invalid.", 18},
                    error);
}
