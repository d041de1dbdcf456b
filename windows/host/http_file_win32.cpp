// Sending files over a pipe stream. Only plain disk files are served: a name that opens a
// device, a pipe or a folder is answered like a missing file.
#include "windows/host/http_reply.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// A longer text preview is cut to this size, not refused: a file of 300000 bytes is sent with a
// Content-Length of 262144.
inline constexpr uint64_t HTTP_TEXT_PREVIEW_LIMIT = 262144;
// Previews that are not shown as text, such as images, video and JSON, can't usefully be cut, so
// past 16 MiB they are refused with 413.
inline constexpr uint64_t HTTP_PREVIEW_LIMIT = 16777216;

// Turns a Windows error into a reply: a missing file or folder gives 404, denied access 403 and
// other errors 400, with the error number in the text.
static bool send_open_failure(PipeStream& stream, const HttpRequest* request, DWORD error) {
    char text[64];
    std::snprintf(text, sizeof text, "Windows operation failed (%lu).", error);
    int status = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 404
                 : error == ERROR_ACCESS_DENIED                                 ? 403
                                                                                : 400;
    return http_send_text(stream, request, status, text);
}

// Returns a handle that the caller must close, or INVALID_HANDLE_VALUE with the reason in error.
static HANDLE open_disk_file(const char* path, DWORD* error) {
    std::unique_ptr<wchar_t, decltype(&std::free)> wide(win_utf8_to_wide(path), &std::free);
    if (!wide) {
        *error = ERROR_NO_UNICODE_TRANSLATION;
        return INVALID_HANDLE_VALUE;
    }
    UniqueHandle file(CreateFileW(wide.get(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // The error is saved first, because GetFileAttributesW can overwrite it.
    if (!file) {
        *error = GetLastError();
        // A folder refuses the open with access denied; it is answered like a missing file.
        DWORD attributes = GetFileAttributesW(wide.get());
        if (*error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            *error = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // The name alone does not show what was opened, so the handle is asked: pipes and consoles are
    // not of the disk type, and folders carry the directory attribute.
    if (GetFileType(file.get()) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    // Gives up ownership, or the destructor would close the handle being returned.
    return file.release();
}

// Sends at most length bytes, the number already promised in the head, so bytes added to the file
// meanwhile are left out. 150000 bytes go as 65536, 65536 and 18928. A read that fails or finds
// the end early just stops, as the status is already sent and can't be changed.
static void send_contents(PipeStream& stream, HANDLE file, uint64_t length) {
    static constexpr DWORD piece_size = 65536;
    std::unique_ptr<uint8_t, decltype(&std::free)> piece(
        static_cast<uint8_t*>(win_xmalloc(piece_size)), &std::free);
    while (length > 0) {
        DWORD want = static_cast<DWORD>(length < piece_size ? length : piece_size), got = 0;
        if (!ReadFile(file, piece.get(), want, &got, nullptr) || got == 0) return;
        if (!pipe_stream_write_all(stream, piece.get(), got)) return;
        length -= got;
    }
}

// All refusals come before the head, while the status can still be chosen. True after the head
// means that it went out, not that the whole body did.
bool http_send_file(PipeStream& stream, const HttpRequest* request, const char* path, bool preview,
                    bool download) {
    DWORD error = 0;
    UniqueHandle file(open_disk_file(path, &error));
    LARGE_INTEGER size{};
    if (file && (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0)) {
        // A negative size sets no error of its own, so a zero last error is replaced by one that
        // describes bad data.
        error = GetLastError() ? GetLastError() : ERROR_INVALID_DATA;
        file.reset();
    }
    if (!file) return send_open_failure(stream, request, error);
    uint64_t length = static_cast<uint64_t>(size.QuadPart);
    const char* type = http_content_type_for_path(path);
    if (preview) {
        // Unknown types and every text type are shown as plain text, so a previewed HTML file
        // appears as source and is not rendered.
        if (std::strcmp(type, "application/octet-stream") == 0 ||
            std::strncmp(type, "text/", 5) == 0) {
            type = "text/plain; charset=utf-8";
            if (length > HTTP_TEXT_PREVIEW_LIMIT) length = HTTP_TEXT_PREVIEW_LIMIT;
        } else if (length > HTTP_PREVIEW_LIMIT) {
            return http_send_text(stream, request, 413,
                                  "This file is too large to preview. Use Download.");
        }
    }
    std::unique_ptr<char, decltype(&std::free)> disposition(
        download ? http_download_disposition(path) : nullptr, &std::free);
    if (!http_send_head(stream, 200, type, length, disposition.get())) return false;
    // A HEAD request gets the same head, with the length a GET would have, but no body.
    bool head_only = request && request->method && std::strcmp(request->method, "HEAD") == 0;
    if (!head_only && length > 0) send_contents(stream, file.get(), length);
    return true;
}

bool http_serve_web_file(PipeStream& stream, const HttpRequest* request, const char* web_root) {
    // A null request gives an empty method and is answered with 405, so request->path below is
    // read only from a real request.
    const char* method = request && request->method ? request->method : "";
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)
        return http_send_text(stream, request, 405, "Unsupported method.");
    std::unique_ptr<char, decltype(&std::free)> name(http_web_file_name(request->path), &std::free);
    if (!name) return http_send_text(stream, request, 404, "File not found.");
    std::unique_ptr<char, decltype(&std::free)> path(win_path_join(web_root, name.get()),
                                                     &std::free);
    return http_send_file(stream, request, path.get(), false, false);
}
