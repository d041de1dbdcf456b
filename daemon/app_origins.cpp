/*
 * Turns the endpoints an app has registered into the web origins a browser would see for it. A
 * loopback TCP port keeps its address, while a Unix socket or pipe path is encoded into a host
 * name below a localhost suffix. Registry rows are filtered by service, converted one by one and
 * gathered without repeats into a space-separated list. A row that gives no origin marks the list
 * as incomplete; the environment function accepts such a list, the address function does not.
 */
#include "daemon/app_origins.h"

#include "common/registry_store.h"
#include "daemon/daemon_settings.h"

#include <cstdlib>
#include <cstring>

namespace {

const char kTcpPrefix[] = "tcp://127.0.0.1:";
const char kPipePrefix[] = "\\\\.\\pipe\\";

// "tcp://127.0.0.1:" and a port of digits without a leading 0, 1 to 65535.
bool loopback_port(const std::string& endpoint, unsigned& port) {
    size_t prefix = sizeof kTcpPrefix - 1;
    if (endpoint.compare(0, prefix, kTcpPrefix) != 0) return false;
    std::string digits = endpoint.substr(prefix);
    // Five digits keep the value at 99999 or less, so it cannot overflow before the range check.
    // Refusing a leading 0 rules out port 0 and gives each port a single spelling.
    if (digits.empty() || digits.size() > 5 || digits[0] == '0') return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

// Lower-case RFC 4648 base32 without padding; the last group is filled with zero bits.
std::string base32(const std::string& bytes) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        // Old bits are shifted out at the top without harm, because at most 12 are needed at a
        // time. For "/a", bytes 0x2f 0x61, the groups are 5, 29 and 16, and the last bit is padded
        // to 16, giving "f5qq".
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            out += alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
    return out;
}

bool plain_text(const std::string& text) {
    for (unsigned char c : text)
        if (c < 32 || c == 127) return false;
    return true;
}

// The endpoint text of a frontend, or empty when it gives no origin at all.
std::string endpoint_of(const FrontendRow& row, bool guest) {
    // A guest can use only the external path. Without one the result is empty, which later counts
    // as an endpoint with no origin.
    if (!row.external_socket_path.empty()) return row.external_socket_path;
    return guest ? std::string() : row.socket_path;
}

// Whole entries are compared, so a listed origin with port 8080 does not hide one with port 80.
void add_origin(AppOriginList& out, const std::string& origin) {
    size_t at = 0;
    while (at < out.text.size()) {
        size_t end = out.text.find(' ', at);
        if (end == std::string::npos) end = out.text.size();
        if (out.text.compare(at, end - at, origin) == 0) return;
        at = end + 1;
    }
    if (!out.text.empty()) out.text += ' ';
    out.text += origin;
    out.count++;
}

// Allocated with malloc, so the receiver must release it with free; null when memory runs out.
char* copy_text(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

} // namespace

bool app_origin_of_endpoint(const std::string& endpoint, bool https, std::string& origin) {
    const char* scheme = https ? "https://" : "http://";
    unsigned port = 0;
    if (loopback_port(endpoint, port)) {
        origin = std::string(scheme) + "127.0.0.1:" + std::to_string(port);
        return true;
    }
    size_t pipe_prefix = sizeof kPipePrefix - 1;
    bool pipe = endpoint.size() > pipe_prefix && endpoint.compare(0, pipe_prefix, kPipePrefix) == 0;
    bool socket = !endpoint.empty() && endpoint[0] == '/';
    if ((!pipe && !socket) || endpoint.size() > APP_ORIGIN_ENDPOINT_MAX || !plain_text(endpoint))
        return false;
    std::string encoded = base32(endpoint);
    std::string host;
    // A DNS label may hold at most 63 characters, so the text is split into labels of 50: 120
    // characters become 50, 50 and 20.
    for (size_t i = 0; i < encoded.size(); i += 50) {
        if (i != 0) host += '.';
        host += encoded.substr(i, 50);
    }
    if (host.size() >= APP_ORIGIN_HOST_MAX) return false;
    origin = std::string(scheme) + host +
             (pipe ? ".pipe.quernssh.localhost" : ".unix.quernssh.localhost");
    return true;
}

void app_origins_of_model(const RegistryModel& model, const char* service_id, bool guest,
                          AppOriginList& out) {
    out = AppOriginList{};
    // Rows of other services or kinds are skipped without affecting completeness; only a matching
    // row that cannot be converted clears it.
    for (const FrontendRow& row : model.frontends) {
        if (row.service_id != service_id || row.endpoint_kind != endpoint_kind_unix_socket ||
            row.socket_path.empty() || row.socket_path[0] != '/')
            continue;
        std::string origin;
        if (app_origin_of_endpoint(endpoint_of(row, guest), row.scheme == 2, origin))
            add_origin(out, origin);
        else
            out.complete = false;
    }
}

bool app_origins(const char* service_id, AppOriginList& out) {
    RegistryModel model;
    std::string error;
    if (!registry_open_user(model, error)) return false;
    app_origins_of_model(model, service_id, daemon_settings().container_guest, out);
    return true;
}

char** app_origins_environment(void*, const char* service_id) {
    AppOriginList list;
    if (!app_origins(service_id, list) || list.count == 0) return nullptr;
    // Three zeroed slots hold up to two entries and the closing null. The singular variable is
    // added only for exactly one origin, as it could not stand for several.
    auto** entries = static_cast<char**>(std::calloc(3, sizeof(char*)));
    if (entries == nullptr) return nullptr;
    entries[0] = copy_text("QUERNHAVEN_APP_ORIGINS=" + list.text);
    if (entries[0] != nullptr && list.count == 1)
        entries[1] = copy_text("QUERNHAVEN_APP_ORIGIN=" + list.text);
    return entries;
}

char* app_origins_address(void*, const char* service_id) {
    AppOriginList list;
    // A partial list is refused here, so the caller gets either every origin or null.
    if (!app_origins(service_id, list) || !list.complete || list.count == 0) return nullptr;
    return copy_text(list.text);
}
