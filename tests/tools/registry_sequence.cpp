// One fixed sequence of registry requests (content types, openers, resources and container
// records on one backend and endpoint), for checking that the Linux daemon and the Windows
// host's request function leave the same registry bytes:
//
//   registry_sequence write FOLDER      the messages as FOLDER/NN.bin, in order
//   registry_sequence apply REGISTRY    apply them with the Windows host's request function
//
// Exit status: 0 when every request succeeded, 1 when one failed or gave no answer, 2 usage.
#include "common/api_messages.h"
#include "windows/host/registry_request.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes one request and appends a copy of its bytes, so the buffer can be freed either way. A
// request the encoder refuses is left out, which moves the later ones up by one number.
template <typename Encode, typename Request>
void add(std::vector<Bytes>& out, Encode encode, const Request& request) {
    ByteBuffer b;
    if (encode(b, request)) out.emplace_back(b.data, b.data + b.length);
    bytebuf_free(b);
}

// The order matters: the backend comes before the requests that name it, and each removal follows
// the addition it undoes. Every value is a constant, the creation time included, so each run
// yields the same bytes.
std::vector<Bytes> sequence() {
    std::vector<Bytes> out;
    add(out, api_backend_upsert_encode, ApiBackendUpsertRequest{0, "org.ex.a", "App A", ""});
    ApiEndpointUpsertRequest endpoint;
    endpoint.kind = 1;
    endpoint.scheme = 1;
    endpoint.port = 8080;
    endpoint.backend_id = "org.ex.a";
    endpoint.display_name = "A";
    endpoint.host = "127.0.0.1";
    endpoint.path = "/";
    add(out, api_endpoint_upsert_encode, endpoint);
    ApiContentTypeAddRequest type{"org.ex.a",      "org.ex.a.doc",  "Doc",
                                  {"public.data"}, {"doc", "docx"}, {"application/x-doc"}};
    add(out, api_content_type_add_encode, type);
    ApiContentTypeAddRequest other{"org.ex.a", "org.ex.a.tmp", "", {}, {}, {}};
    add(out, api_content_type_add_encode, other);
    add(out, api_content_type_remove_encode, ApiContentTypeRequest{"org.ex.a", "org.ex.a.tmp"});
    add(out, api_opener_upsert_encode,
        ApiOpenerUpsertRequest{5, 1, "org.ex.a", "", "org.ex.a.doc", "/open?f={file}"});
    add(out, api_opener_upsert_encode,
        ApiOpenerUpsertRequest{1, 0, "org.ex.a", "org.ex.a:main", "public.text", ""});
    // This names the backend and content type of the opener just added, but leaves empty the place
    // where that one has "org.ex.a:main".
    add(out, api_opener_remove_encode, ApiOpenerRequest{"org.ex.a", "", "public.text"});
    // The length of 7 counts the leading zero byte, the 0x01 and the five letters; without it the
    // string would come out empty.
    add(out, api_resource_set_encode,
        ApiResourceRequest{"org.ex.a.state", std::string("\0\x01value", 7)});
    add(out, api_resource_set_encode, ApiResourceRequest{"org.ex.a.gone", "x"});
    add(out, api_resource_remove_encode, ApiResourceRequest{"org.ex.a.gone", ""});
    ApiContainerRegistration container;
    container.field_mask = 1 | 2 | 16 | 32 | 64;
    container.cpus = 2;
    container.memory_mb = 512;
    container.created_at = 1700000000000ull;
    container.container_id = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    container.display_name = "Box";
    container.provider_id = "docker";
    container.runtime_name = "box-1";
    add(out, api_container_registration_encode, container);
    // The copy shares the provider and runtime name of the first container and differs only in id
    // and display name. It is then unregistered by id, so the record to be kept has a near twin
    // beside it.
    ApiContainerRegistration second = container;
    second.container_id = "11111111-2222-4333-8444-555555555555";
    second.display_name = "Gone";
    add(out, api_container_registration_encode, second);
    add(out, api_container_unregistration_encode, ApiIdRequest{second.container_id});
    return out;
}

// The status is a u32 at offset 2, so an answer needs at least 6 bytes before it can be read. Zero
// means success, and a shorter answer counts as failure.
bool succeeded(const ByteBuffer& answer) {
    return answer.length >= 6 && bytebuf_load_u32(answer.data + 2) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: registry_sequence write FOLDER | apply REGISTRY\n", stderr);
        return 2;
    }
    std::string action = argv[1], target = argv[2];
    std::vector<Bytes> messages = sequence();
    int index = 0;
    for (const Bytes& m : messages) {
        ++index;
        if (action == "write") {
            char name[16];
            // Numbers start at 1 and are padded to two digits, so sorting by name gives the order
            // of application: 01.bin to 14.bin when all requests encode.
            std::snprintf(name, sizeof name, "/%02d.bin", index);
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement.
            std::ofstream(target + name, std::ios::binary)
                .write(reinterpret_cast<const char*>(m.data()), std::streamsize(m.size()));
            continue;
        }
        // An unknown action is noticed here, on the first message, before the registry is touched.
        if (action != "apply") return 2;
        ByteBuffer answer;
        bool ok = registry_request_answer(target.c_str(), m.data(), m.size(), answer) &&
                  succeeded(answer);
        // The answer is freed before the result is examined, so the failure return below does not
        // leak it.
        bytebuf_free(answer);
        // Stops at the first failure, since later requests build on earlier ones. The number
        // printed matches the file name that "write" gives the same message.
        if (!ok) {
            std::fprintf(stderr, "registry_sequence: request %d failed\n", index);
            return 1;
        }
    }
    return 0;
}
