/*
 * Carries one request to the daemon inside a container and brings back one answer.
 * container_daemon_call builds the frame, has the relay's host socket made or found, connects to
 * it, exchanges the two messages and closes the connection, so no connection outlives a call.
 * provider_wait_started_linux stands apart: it runs after a start and tells from the container's
 * state and init program whether to wait for the daemon's socket.
 */
#include "daemon/container_daemon_call.h"

#include "common/api_messages.h"
#include "common/str_util.h"
#include "containers/container_error.h"
#include "daemon/container_bridge_install.h"
#include "daemon/container_relay.h"
#include "daemon/docker_provider.h"
#include "daemon/runtime_commands.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char* managed_init = "/usr/local/bin/quernhaven-container-init";
// The loop runs inside the container, so the host needs a single exec. 150 rounds with pauses of
// 0.1 s make about 15 seconds, and -S accepts only a socket, not a plain file of that name.
constexpr const char* socket_wait_script =
    "i=0; while [ \"$i\" -lt 150 ]; do i=$((i + 1)); [ -S /run/user/0/quernhavend-api ] && "
    "exit 0; sleep 0.1; done; exit 1";

// send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into an error return; without it SIGPIPE would by default end the process.
// The socket's time limit also shows up as a failure.
bool write_all(int fd, const uint8_t* bytes, uint64_t n) {
    while (n > 0) {
        ssize_t written = send(fd, bytes, n, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        n -= static_cast<uint64_t>(written);
    }
    return true;
}

bool read_all(int fd, uint8_t* bytes, uint64_t n) {
    while (n > 0) {
        ssize_t got = recv(fd, bytes, n, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero means that the peer closed before all n bytes came, which counts as a failure like
        // an error or a timeout.
        if (got <= 0) return false;
        bytes += got;
        n -= static_cast<uint64_t>(got);
    }
    return true;
}

int connect_host(const char* path) {
    sockaddr_un address{};
    if (!path || std::strlen(path) >= sizeof address.sun_path) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    // The limits are set before connect so that they cover it as well. They apply to each blocking
    // call and not to the exchange as a whole.
    timeval limit{15, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void trim_append(ByteBuffer& out, const ByteBuffer& text) {
    uint64_t begin = 0, end = text.length;
    auto blank = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (begin < end && blank(text.data[begin]))
        begin++;
    while (end > begin && blank(text.data[end - 1]))
        end--;
    // For a text of blanks alone, begin has met end and nothing is appended.
    bytebuf_append(out, text.data + begin, end - begin);
}

void startup_failed(const ProviderDescriptor& descriptor, const char* name, ByteBuffer* out) {
    if (!out) return;
    // The plain message is written first, so each early return below still leaves a usable text.
    // The log tail is added only when it could be read.
    out->length = 0;
    bytebuf_append_str(*out, daemon_call_startup_failed);
    CommandArgs args;
    CommandResult logs;
    ByteBuffer ignored;
    if (!runtime_args_logs_tail(name, args)) return;
    std::vector<const char*> view = command_args_view(args);
    if (!runtime_run(descriptor, view.data(), logs, &ignored)) return;
    ByteBuffer both;
    bytebuf_append(both, logs.out.data, logs.out.length);
    bytebuf_append(both, logs.err.data, logs.err.length);
    bytebuf_append_str(*out, "\n");
    trim_append(*out, both);
}

} // namespace

bool daemon_call_frame(uint16_t route, const char* query, const uint8_t* body, uint64_t length,
                       ByteBuffer& out) {
    uint64_t q = query ? std::strlen(query) : 0;
    // Each part is limited separately, so the sum is at most 24 + 2 * 16777216 = 33554456 and the
    // casts to 32 bits lose nothing.
    if (q > daemon_call_answer_max || length > daemon_call_answer_max) return false;
    uint8_t head[28] = {};
    // The length field does not count its own 4 bytes, and the offsets are counted from behind it.
    // A query of 3 bytes and a body of 10 give length 37, query offset 24 and body offset 27, in a
    // frame of 41 bytes.
    bytebuf_store_u32(head, static_cast<uint32_t>(24 + q + length));
    bytebuf_store_u16(head + 4, API_UI_REQUEST);
    bytebuf_store_u16(head + 6, route);
    bytebuf_store_u32(head + 12, 24);
    bytebuf_store_u32(head + 16, static_cast<uint32_t>(q));
    bytebuf_store_u32(head + 20, static_cast<uint32_t>(24 + q));
    bytebuf_store_u32(head + 24, static_cast<uint32_t>(length));
    out.length = 0;
    return bytebuf_append(out, head, sizeof head) && bytebuf_append(out, query, q) &&
           bytebuf_append(out, body, length);
}

bool daemon_call_answer(const uint8_t* message, uint64_t length, uint32_t* status,
                        ByteBuffer* body) {
    if (!message || length < 24 || bytebuf_load_u16(message) != API_ANSWER_UI) return false;
    ApiUiAnswer answer;
    std::string error;
    if (!api_ui_answer_decode(message, length, answer, error)) return false;
    if (status) *status = answer.status;
    // The body is appended to what the buffer holds. A null `status` or `body` means that the
    // caller does not want that part.
    return !body || bytebuf_append(*body, answer.body.data(), answer.body.size());
}

bool daemon_call_exchange(int fd, const ByteBuffer& frame, uint32_t* status, ByteBuffer* body) {
    uint8_t size[4];
    if (!write_all(fd, frame.data, frame.length) || !read_all(fd, size, sizeof size)) return false;
    uint32_t length = bytebuf_load_u32(size);
    // The length comes from the peer and is checked before malloc, so an answer cannot ask for
    // more than 16 MiB. The lower bound is the same 24 bytes that daemon_call_answer needs.
    if (length < 24 || length > daemon_call_answer_max) return false;
    uint8_t* message = static_cast<uint8_t*>(std::malloc(length));
    if (!message) return false;
    bool ok = read_all(fd, message, length) && daemon_call_answer(message, length, status, body);
    std::free(message);
    return ok;
}

bool container_daemon_call(const ContainerRecord& record, uint16_t route, const char* query,
                           const uint8_t* body, uint64_t body_length, uint32_t* status,
                           ByteBuffer* answer, ByteBuffer* error) {
    ByteBuffer frame;
    if (!daemon_call_frame(route, query, body, body_length, frame)) {
        bytebuf_set_error(error, "Out of memory.");
        return false;
    }
    char* host_path = container_socket_relay_ensure(record, relay_daemon_socket, error);
    // A relay that did not start gives a null path, which becomes fd -1 and takes the same failure
    // path as a refused connection.
    int fd = host_path ? connect_host(host_path) : -1;
    std::free(host_path);
    // The body is collected here first, so `answer` gets nothing from an exchange that failed.
    ByteBuffer received;
    bool ok = fd >= 0 && daemon_call_exchange(fd, frame, status, &received);
    if (fd >= 0) close(fd);
    if (!ok) {
        bytebuf_set_error(error, "%s", daemon_call_invalid);
        return false;
    }
    if (answer) bytebuf_append(*answer, received.data, received.length);
    return true;
}

bool ctrhost_service_request_linux(void*, const ContainerRecord* record, uint16_t route,
                                   const char* query, const uint8_t* body, uint64_t body_length,
                                   uint32_t* status, ByteBuffer* answer, ByteBuffer* error) {
    if (!record) {
        bytebuf_set_error(error, "%s", daemon_call_invalid);
        return false;
    }
    return container_daemon_call(*record, route, query, body, body_length, status, answer, error);
}

// A running container with another init program is complete at once. One with the managed init is
// complete when the wait script finds the API socket. Any other outcome, a failed inspect
// included, ends in startup_failed.
bool provider_wait_started_linux(void* context, const char* runtime_name, ByteBuffer* out) {
    auto* provider = static_cast<RuntimeProviderContext*>(context);
    const ProviderDescriptor& descriptor =
        provider && provider->descriptor ? *provider->descriptor : docker_provider_descriptor();
    const char* name = runtime_name ? runtime_name : "";
    CommandArgs args;
    CommandResult inspect;
    ByteBuffer ignored;
    std::vector<const char*> view;
    // The view is taken only after the arguments were filled in; the comma expression makes that
    // assignment a true link of the chain.
    bool inspected =
        runtime_args_start_wait_inspect(name, args) && (view = command_args_view(args), true) &&
        runtime_run(descriptor, view.data(), inspect, &ignored) && inspect.exit_status == 0;
    std::string line(inspect.out.c_str(), inspect.out.length);
    line = line.substr(0, line.find('\n'));
    // The line is read as state, space, path, split at the first space so that a path may hold
    // spaces itself. Without a space the path stays empty, and a running container then counts as
    // not managed.
    size_t space = line.find(' ');
    std::string state = line.substr(0, space);
    std::string path = space == std::string::npos ? "" : line.substr(space + 1);
    if (!path.empty() && path.back() == '\r') path.pop_back();
    if (inspected && state == "running" && path != managed_init) return true;
    if (inspected && state == "running") {
        const char* wait[] = {"exec", "--user",           "0",    name, "/bin/sh",
                              "-c",   socket_wait_script, nullptr};
        CommandResult waited;
        if (runtime_run(descriptor, wait, waited, &ignored) && waited.exit_status == 0) return true;
    }
    startup_failed(descriptor, name, out);
    return false;
}
