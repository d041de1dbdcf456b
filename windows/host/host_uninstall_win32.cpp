/*
 * Answers an uninstall request by preparing the installed uninstaller and handing it to a one-time
 * scheduled task. host_uninstall takes the busy flag shared with updates; prepare then checks the
 * session, finds the uninstaller, clears the administrator flag in its log, verifies its signature
 * and registers the task, in that order. From schedule up through prepare an empty text means
 * success, and other text is the failure shown to the client.
 */
#include "windows/host/host_uninstall.h"
#include "windows/host/win_memory.h"

#include "windows/host/file_signer_win32.h"
#include "windows/host/host_update_win32.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/update_check_win32.h"
#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kRecordMessage =
    "Quern Haven could not prepare its uninstall record, so Windows might ask for approval on "
    "this PC. Uninstall it from Windows Settings > Apps while signed in to this PC.";

// Reads the whole header first and writes only a checked, changed one back.
bool header_prepare(const std::wstring& log) {
    // Share mode 0 makes the open fail while another process has the log open, and keeps others
    // out until the header is written back.
    UniqueHandle file(CreateFileW(log.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    uint8_t header[UNINSTALL_HEADER_SIZE];
    DWORD n = 0;
    if (!ReadFile(file.get(), header, sizeof header, &n, nullptr)) return false;
    // n is the count of bytes read, so a log of fewer than 448 bytes is judged by its real length
    // and ends as bad.
    UninstallHeader result = uninstall_header_fix(header, n);
    if (result == UninstallHeader::bad) return false;
    if (result == UninstallHeader::unchanged) return true;
    // The read left the file position at 448; without the move back to 0 the header would be
    // written behind itself.
    LARGE_INTEGER start{};
    DWORD written = 0;
    return SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) &&
           WriteFile(file.get(), header, sizeof header, &written, nullptr) &&
           written == sizeof header && FlushFileBuffers(file.get());
}

std::string schedule(const std::string& uninstaller, const std::string& sid) {
    std::string xml = uninstall_task_xml(uninstaller, sid, update_now_file_time());
    // This code is reported when the XML came back empty, as the scheduler is not called then.
    HRESULT hr = static_cast<HRESULT>(0x8007000E);
    if (!xml.empty())
        hr = task_scheduler_op(("\\QuernHaven-Uninstall-" + sid).c_str(), "register-core",
                               xml.c_str(), nullptr);
    if (SUCCEEDED(hr)) return "";
    char text[128];
    std::snprintf(text, sizeof text, "Could not schedule Windows uninstall (error 0x%08lx).",
                  static_cast<unsigned long>(hr));
    return text;
}

// The failure text, or "" once the uninstall task is registered.
std::string prepare(HostState& state) {
    bool known = false;
    // The call fills known before !known is read, so a token whose state can't be determined is
    // refused like an elevated one.
    if (update_token_elevated(known) || !known)
        return "Uninstall Quern Haven from your ordinary Windows user session.";
    std::string sid = win_taken(win_current_user_sid());
    if (!state.program_folder || sid.empty()) return "Could not prepare Windows uninstall.";
    std::string folder = state.program_folder;
    std::string uninstaller =
        win_taken(win_wide_to_utf8(update_wide_path(folder + "/unins000.exe").c_str()));
    std::wstring wide = update_wide_path(uninstaller);
    if (uninstaller.empty() || wide.empty()) return "Could not prepare Windows uninstall.";
    // Sharing reads alone keeps the file from being written, renamed or deleted while its
    // signature is checked and the task is registered. The handle closes when prepare returns.
    UniqueHandle held(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!held)
        return "The Windows uninstaller is missing. Run the Quern Haven installer to repair this "
               "installation, then try again.";
    if (!header_prepare(update_wide_path(folder + "/unins000.dat"))) return kRecordMessage;
    if (!file_signer_verify(wide.c_str(), held.get()))
        return "The Windows uninstaller does not have a trusted Quern Haven signature.";
    return schedule(uninstaller, sid);
}

} // namespace

bool host_uninstall(ByteBuffer& reply, HostState& state) {
    std::string text;
    bool ok = false;
    if (!update_busy_take()) {
        text = "An update or uninstall is already in progress.";
    } else {
        text = prepare(state);
        ok = text.empty();
        // On success the busy flag stays set, so no update can start while the uninstaller is due;
        // a failure clears it for another try.
        if (ok)
            text = "Uninstalling Quern Haven. This connection will close shortly.";
        else
            update_busy_clear();
    }
    return update_answer(reply, ok ? 1u : 0u, text, "", "");
}
