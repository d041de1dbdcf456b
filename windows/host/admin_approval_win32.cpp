/*
 * Has an elevated copy of this program handle a form and brings back its reply over a named pipe.
 * admin_approval_run creates the pipe and starts its connect, launches the copy with the pipe name
 * and the user's SID, checks that the client is that process, then exchanges length-prefixed
 * messages. The pipe must exist before the launch, as the copy gets only its name. The pending
 * connect uses an OVERLAPPED on the caller's stack, so it is finished off before returning.
 */
#include "windows/host/admin_approval_win32.h"

#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <vector>

namespace {

using WideText = std::unique_ptr<wchar_t, decltype(&std::free)>;

// Returns the GUID with its braces, or an empty string on failure. That is 38 characters and a
// terminator, well within the 64.
std::wstring new_guid_text() {
    GUID guid{};
    wchar_t text[64] = {};
    if (FAILED(CoCreateGuid(&guid)) || StringFromGUID2(guid, text, 64) == 0) return L"";
    return text;
}

// The pipe with a pending connect; false with everything closed.
bool pipe_prepare(const std::wstring& name, const std::wstring& sid, UniqueHandle& pipe,
                  UniqueHandle& event, OVERLAPPED& connect) {
    // Full access goes to the Administrators group and the given user; P keeps inherited entries
    // out.
    std::wstring sddl = L"D:P(A;;GA;;;BA)(A;;GA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // With FILE_FLAG_FIRST_PIPE_INSTANCE, creation fails if a pipe of this name already exists.
    pipe.reset(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
        65536, 0, &attributes));
    LocalFree(descriptor);
    // Manual reset, so the event stays signalled after the wait in connected_to.
    event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!pipe || !event) return false;
    connect = OVERLAPPED{};
    connect.hEvent = event.get();
    // Only a pending connect counts as success. ERROR_PIPE_CONNECTED gives false, since the
    // elevated copy hasn't been started yet and the client must be someone else.
    return !ConnectNamedPipe(pipe.get(), &connect) && GetLastError() == ERROR_IO_PENDING;
}

DWORD elevated_start(const std::wstring& name, const std::wstring& sid, UniqueHandle& process) {
    std::wstring parameters = L"--apply-admin-command \"" + name + L"\" " + sid;
    HANDLE started = nullptr;
    DWORD error = admin_elevation(parameters, &started);
    process.reset(started);
    // A launch can succeed without giving a process handle, but connected_to needs one to wait on
    // and to compare ids.
    if (error == 0 && !process) return ERROR_INVALID_HANDLE;
    return error;
}

// The connect completed and the client is the elevated copy, not some other process.
bool connected_to(HANDLE pipe, OVERLAPPED& connect, HANDLE process, HANDLE stop_event) {
    // The lowest signalled index is returned, so a completed connect wins over a process that has
    // ended. Without a stop event the count is 2 and the null third handle is never passed on.
    HANDLE waits[3] = {connect.hEvent, process, stop_event};
    DWORD count = stop_event ? 3 : 2;
    DWORD woke = WaitForMultipleObjects(count, waits, FALSE, ADMIN_APPROVAL_WAIT_MS);
    DWORD ignored = 0;
    if (woke != WAIT_OBJECT_0 || !GetOverlappedResult(pipe, &connect, &ignored, FALSE))
        return false;
    ULONG client = 0;
    return GetNamedPipeClientProcessId(pipe, &client) && client == GetProcessId(process);
}

// Sends a 4-byte length and the form, then reads a 4-byte length and the reply; a 300-byte form
// puts 304 bytes on the pipe. `reply` must be empty on entry, because the data is read to its
// start.
bool exchange(HANDLE pipe, const uint8_t* form, uint64_t length, ByteBuffer& reply) {
    uint8_t head[4];
    bytebuf_store_u32(head, static_cast<uint32_t>(length));
    if (!pipe_transfer_exact(pipe, head, 4, true) ||
        !pipe_transfer_exact(pipe, const_cast<uint8_t*>(form), length, true) ||
        !pipe_transfer_exact(pipe, head, 4, false))
        return false;
    uint32_t n = bytebuf_load_u32(head);
    // The announced size is checked before any memory is set aside for it.
    if (n < ADMIN_REPLY_MIN || n > ADMIN_REPLY_MAX || !bytebuf_append_zeros(reply, n)) return false;
    return pipe_transfer_exact(pipe, reply.data, n, false);
}

} // namespace

// elevated_start calls through this pointer. A replacement must return 0 or an error code and hand
// over a process handle that the caller will close.
DWORD (*admin_elevation)(const std::wstring& parameters, HANDLE* process) = admin_elevation_start;

DWORD admin_elevation_start(const std::wstring& parameters, HANDLE* process) {
    *process = nullptr;
    std::vector<wchar_t> module(32768);
    DWORD n = GetModuleFileNameW(nullptr, module.data(), DWORD(module.size()));
    // A result as large as the buffer means that the path was cut off.
    if (n == 0 || n >= module.size()) return ERROR_INVALID_DATA;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // SEE_MASK_NOCLOSEPROCESS is what fills hProcess; SEE_MASK_NOASYNC makes the call finish the
    // launch before it returns.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = module.data();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    // A declined prompt arrives here as ERROR_CANCELLED. The fallback keeps a failure from
    // returning 0, which would read as success.
    if (!ShellExecuteExW(&info)) return GetLastError() ? GetLastError() : ERROR_INVALID_DATA;
    *process = info.hProcess;
    return 0;
}

bool admin_approval_run(const uint8_t* form, uint64_t length, HANDLE stop_event, ByteBuffer& reply,
                        std::string& message) {
    bytebuf_free(reply);
    // Preset for the early returns below; `message` has a meaning only when the result is false.
    message = ADMIN_PREPARE_FAILED;
    WideText sid_wide(nullptr, &std::free);
    char* sid = win_current_user_sid();
    if (sid) sid_wide.reset(win_utf8_to_wide(sid));
    std::free(sid);
    std::wstring guid = new_guid_text();
    // The length has to fit the 4-byte head that exchange sends.
    if (!sid_wide || guid.empty() || length > UINT32_MAX) return false;
    std::wstring name = L"\\\\.\\pipe\\org.quernhaven.admin-apply-" + guid;
    UniqueHandle pipe, event, process;
    OVERLAPPED connect{};
    if (!pipe_prepare(name, sid_wide.get(), pipe, event, connect)) return false;
    DWORD started = elevated_start(name, sid_wide.get(), process);
    bool ok = false;
    if (started == ERROR_CANCELLED) {
        message = ADMIN_CANCELLED;
    } else if (started != 0) {
        message = ADMIN_REQUEST_FAILED;
    } else {
        ok = connected_to(pipe.get(), connect, process.get(), stop_event) &&
             exchange(pipe.get(), form, length, reply);
        if (!ok) message = ADMIN_INCOMPLETE;
    }
    CancelIoEx(pipe.get(), nullptr);
    DWORD ignored = 0;
    // Waits until the system is done with `connect`, which is about to leave the stack. If the
    // connect had already completed, this returns at once.
    GetOverlappedResult(pipe.get(), &connect, &ignored, TRUE);
    // Drops a partly read reply, so a false result comes with an empty buffer.
    if (!ok) bytebuf_free(reply);
    return ok;
}
