// Any bytes through the endpoint's readers: the reply with the bytes as snapshot (exactly one
// well-formed reply, or none when they do not decode), the app lookup in a backends overview,
// and the route checks.
#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "windows/containers/winctr_container_request.h"
#include "windows/containers/winctr_http_routes.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteBuffer reply;
    ValuePtr decoded(qrwv_decode(data, size));
    bool written = ctrhost_reply_write(true, nullptr, nullptr, data, size, reply);
    if (written != (decoded != nullptr)) std::abort();
    if (written) {
        ApiContainerAnswer answer;
        std::string error;
        if (!api_container_answer_decode(reply.data, reply.length, answer, error) ||
            answer.status != 0 || answer.snapshot.empty())
            std::abort();
    }
    bytebuf_free(reply);

    std::string unit;
    if (ctrhost_overview_unit(data, size, "notes", "user", unit) && unit.size() > size)
        std::abort();

    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    char id[37];
    const char* name = nullptr;
    if (ctrhost_download_path_parse(text.c_str(), id, &name) &&
        (std::strlen(id) != 36 || std::strchr(name, '/') || std::strchr(name, '\\')))
        std::abort();
    uint64_t offset = 0;
    ctrhost_upload_offset_parse(text.c_str(), &offset);
    const char* part = nullptr;
    if (ctrhost_wsl_path_parse(text.c_str(), "GET", id, &part) == 0 && std::strlen(id) != 36)
        std::abort();
    if (ctrhost_wsl_query_allowed(text.c_str())) {
        ByteBuffer request;
        if (!ctrhost_wsl_request_build("GET", "/backends", text.c_str(), nullptr, 0, request))
            std::abort();
        // The request line ends at the first CR LF, and only there.
        std::string built(reinterpret_cast<const char*>(request.data), request.length);
        if (built.find("\r\n") != built.find(" HTTP/1.1\r\n") + 9) std::abort();
        bytebuf_free(request);
    }
    return 0;
}
