/*
 * Runs in the elevated process and serves a single request: it checks its own token and session,
 * then the pipe name, connects, and only then reads a form, applies it and sends the reply. In
 * both directions the pipe carries a 4-byte length followed by that many bytes. The checks must
 * stay ahead of the first use of the pipe, and the session found by the first one is later
 * compared with that of the pipe's server.
 */
#include "windows/host/admin_command_job_win32.h"

#include "windows/host/admin_apps_win32.h"
#include "windows/host/admin_context.h"
#include "windows/host/command_apps_win32.h"
#include "windows/host/http_request.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include <sddl.h>

namespace {

bool token_elevated(HANDLE token) {
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
}

bool token_user_is(HANDLE token, const wchar_t* sid) {
    DWORD size = 0;
    // This call is expected to fail: without a buffer it only reports how many bytes the
    // variable-length TOKEN_USER needs.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<uint8_t> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return false;
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return false;
    bool same = std::wcscmp(text, sid) == 0;
    LocalFree(text);
    return same;
}

// Elevated, in a session of its own (never session 0) and the user the host named.
bool caller_allowed(const wchar_t* sid, DWORD& session) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    UniqueHandle token(raw);
    // The session is filled only once the token has proved elevated, so the caller may use it only
    // after true.
    return token_elevated(token.get()) && ProcessIdToSessionId(GetCurrentProcessId(), &session) &&
           session != 0 && token_user_is(token.get(), sid);
}

// The prefix alone would let "\.." steps in the rest lead the elevated open out of the pipe
// namespace to any device or file; the rest is one pipe name.
bool pipe_name_allowed(const wchar_t* pipe) {
    size_t n = std::wcslen(ADMIN_APPLY_PIPE_PREFIX);
    return std::wcslen(pipe) >= n && std::wmemcmp(pipe, ADMIN_APPLY_PIPE_PREFIX, n) == 0 &&
           !std::wcspbrk(pipe + n, L"\\/");
}

bool request_read(HANDLE pipe, HttpRequest& request) {
    uint8_t length_bytes[4];
    if (!pipe_transfer_exact(pipe, length_bytes, 4, false)) return false;
    uint32_t length = bytebuf_load_u32(length_bytes);
    // The bound is checked before memory is taken, so the length prefix can claim at most 2 MiB;
    // an empty form is refused too.
    if (length < 1 || length > ADMIN_REQUEST_MAX) return false;
    // Zeros keep the NUL that the form readers expect behind the body.
    if (!bytebuf_append_zeros(request.body, length)) win_out_of_memory();
    return pipe_transfer_exact(pipe, request.body.data, length, false);
}

bool reply_write(HANDLE pipe, const ByteBuffer& reply) {
    uint64_t n = reply.length;
    uint8_t length_bytes[4];
    bytebuf_store_u32(length_bytes, static_cast<uint32_t>(n));
    // The cast above may cut a longer length, but this test ends the chain before a byte of it is
    // sent.
    return n <= UINT32_MAX && pipe_transfer_exact(pipe, length_bytes, 4, true) &&
           pipe_transfer_exact(pipe, reply.data, n, true);
}

// The request in the administrator scope: an operation on an installed app, else a create.
bool apply(const HttpRequest& request, ByteBuffer& reply) {
    HostState admin;
    if (!admin_context_open(admin, true)) return false;
    char* operation = http_form_param(request, "operation");
    if (operation)
        admin_app_operation(reply, admin, request);
    else
        command_app_create(reply, admin, request);
    std::free(operation);
    admin_context_free(admin);
    // True means that the scope opened. An operation that was refused or failed is told in the
    // reply, and the process still exits with 0 once that is sent.
    return true;
}

} // namespace

int admin_command_job(const wchar_t* pipe, const wchar_t* sid) {
    DWORD session = 0;
    if (!caller_allowed(sid, session)) return ADMIN_EXIT_NOT_ALLOWED;
    if (!pipe_name_allowed(pipe)) return ADMIN_EXIT_BAD_PIPE;
    FreeConsole();
    UniqueHandle channel(CreateFileW(pipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED, nullptr));
    if (!channel) return static_cast<int>(GetLastError());
    ULONG server_session = 0;
    // The pipe's server must run in the same session as this process, or nothing is read from it.
    if (!GetNamedPipeServerSessionId(channel.get(), &server_session) || server_session != session)
        return ADMIN_EXIT_EXCHANGE;
    HttpRequest request{};
    ByteBuffer reply{};
    bool ok = request_read(channel.get(), request) && apply(request, reply) &&
              reply_write(channel.get(), reply);
    http_request_free(request);
    bytebuf_free(reply);
    return ok ? 0 : ADMIN_EXIT_EXCHANGE;
}
