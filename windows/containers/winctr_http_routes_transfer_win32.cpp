// The download of a prepared share archive and the resumable upload of an import.
#include "windows/containers/winctr_http_routes.h"
#include "windows/containers/winctr_http_routes_win32.h"

#include "containers/container_record.h"
#include "containers/container_transfers.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/host/http_reply.h"
#include "windows/host/http_request.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_util_win32.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using Text = std::unique_ptr<char, decltype(&std::free)>;
using Wide = std::unique_ptr<wchar_t, decltype(&std::free)>;

// The download's buffer size, so memory use does not grow with the archive.
constexpr DWORD kPiece = 65536;

// A file of the transfer folder, opened without following a reparse point; folders, links and
// files whose size cannot be read are refused.
HANDLE transfer_file_open(ContainerHostContext* context, const char* id, const char* name,
                          DWORD access, DWORD share, uint64_t* size) {
    // `id` becomes part of a folder path, so both routes check that it is a UUID before they call
    // this.
    Text folder(context->host.ctrhost_transfer_folder(context, id, 0), &std::free);
    if (!folder) return INVALID_HANDLE_VALUE;
    Wide wide_folder(win_utf8_to_wide(folder.get()), &std::free);
    DWORD attributes =
        wide_folder ? GetFileAttributesW(wide_folder.get()) : INVALID_FILE_ATTRIBUTES;
    // The open flag below covers only the last path component, so the folder itself is tested for
    // being a link here.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return INVALID_HANDLE_VALUE;
    std::string path = std::string(folder.get()) + "\\" + name;
    Wide wide(win_utf8_to_wide(path.c_str()), &std::free);
    if (!wide) return INVALID_HANDLE_VALUE;
    // With this flag a link is opened itself rather than its target, which lets the attribute test
    // on the handle see and refuse it.
    HANDLE file = CreateFileW(wide.get(), access, share, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    BY_HANDLE_FILE_INFORMATION info;
    LARGE_INTEGER length;
    // Attributes and length are read from the open handle, not by path again, so they describe the
    // very file that the caller will read or write.
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        !GetFileSizeEx(file, &length) || length.QuadPart < 0) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    *size = static_cast<uint64_t>(length.QuadPart);
    return file;
}

// `size` changes only on success, so after a failure the caller still has its earlier value.
bool file_size(HANDLE file, uint64_t* size) {
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file, &length) || length.QuadPart < 0) return false;
    *size = static_cast<uint64_t>(length.QuadPart);
    return true;
}

void upload_answer(PipeStream& stream, int status, uint64_t size) {
    ByteBuffer head;
    if (ctrhost_upload_head(status, size, head))
        pipe_stream_write_raw(stream, head.data, head.length);
    bytebuf_free(head);
}

// Seek, one write of the whole body, flush: 200, or 500 for any failure.
int upload_write(HANDLE file, uint64_t offset, const ByteBuffer& body) {
    LARGE_INTEGER position;
    // The cast cannot turn negative: ctrhost_upload_check has already held the offset to
    // ctrhost_upload_limit.
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) return 500;
    if (body.length > 0) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so a longer body is refused before the cast could cut
        // it. A short write counts as a failure too.
        if (body.length > MAXDWORD ||
            !WriteFile(file, body.data, static_cast<DWORD>(body.length), &written, nullptr) ||
            written != body.length)
            return 500;
    }
    // 200 is reported only once the flush succeeds, so an empty body still flushes the file.
    return FlushFileBuffers(file) ? 200 : 500;
}

void upload_patch(PipeStream& stream, const HttpRequest& request, HANDLE file, uint64_t size) {
    uint64_t offset = 0;
    // A missing or malformed offset header gives 400, still with the current size in the answer.
    if (!ctrhost_upload_offset_parse(request.upload_offset, &offset)) {
        upload_answer(stream, 400, size);
        return;
    }
    int status = ctrhost_upload_check(offset, request.body.length, size);
    if (status == 0) {
        status = upload_write(file, offset, request.body);
        // The size is read again even when the write failed, since part of the body may have
        // reached the file. The answer then carries the real length from which a client can
        // resume.
        if (!file_size(file, &size)) status = 500;
    }
    upload_answer(stream, status, size);
}

} // namespace

void ctrhost_download_route(ContainerHostContext* context, PipeStream& stream,
                            const HttpRequest& request) {
    bool head_only = request.method && std::strcmp(request.method, "HEAD") == 0;
    if (!head_only && !(request.method && std::strcmp(request.method, "GET") == 0)) {
        http_send_text(stream, &request, 405, "Unsupported method.");
        return;
    }
    char id[37];
    const char* name = nullptr;
    // Skipping the prefix relies on ctrhost_http_route having matched it, which also rules out a
    // null path.
    if (!ctrhost_download_path_parse(request.path + std::strlen(ctrhost_downloads_prefix), id,
                                     &name)) {
        http_send_text(stream, &request, 404, "Not found.");
        return;
    }
    uint64_t size = 0;
    // The file opened is the fixed export file of the transfer; the name in the URL only labels
    // the download. Writers are shut out while the handle is open, so `size` stays true, but the
    // archive may be deleted or renamed meanwhile.
    UniqueHandle file(transfer_file_open(context, id, transfer_export_file, GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_DELETE, &size));
    if (!file) {
        http_send_text(stream, &request, 404, "The prepared container archive does not exist.");
        return;
    }
    std::string disposition = std::string("attachment; filename=\"") + name + "\"";
    if (!http_send_head(stream, 200, "application/octet-stream", size, disposition.c_str()) ||
        head_only)
        return;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kPiece]);
    // An archive of 150000 bytes goes out as 65536, 65536 and 18928; an empty one skips the loop.
    for (uint64_t sent = 0; sent < size;) {
        DWORD got = 0;
        // The head with status 200 has already gone, so a failure here can only end the transfer
        // early, not send an error answer.
        if (!ReadFile(file.get(), buffer.get(), kPiece, &got, nullptr) || got == 0) return;
        if (!pipe_stream_write_all(stream, buffer.get(), got)) return;
        sent += got;
    }
}

void ctrhost_upload_route(ContainerHostContext* context, PipeStream& stream,
                          const HttpRequest& request) {
    const char* id = request.path + std::strlen(ctrhost_transfers_prefix);
    bool head = request.method && std::strcmp(request.method, "HEAD") == 0;
    bool patch = request.method && std::strcmp(request.method, "PATCH") == 0;
    // The whole rest of the path must be the UUID. All these checks come before the file is
    // opened, so a bad request touches no file.
    if ((!head && !patch) || !str_is_uuid(id) || !request.upload_protocol ||
        std::strcmp(request.upload_protocol, ctrhost_upload_protocol) != 0) {
        http_send_text(stream, &request, 400, "Invalid container upload request.");
        return;
    }
    uint64_t size = 0;
    // HEAD only asks for the size, so it opens the file without write access.
    DWORD access = GENERIC_READ | (patch ? GENERIC_WRITE : 0);
    // No sharing: a second upload to the same transfer cannot interleave with this one.
    UniqueHandle file(transfer_file_open(context, id, transfer_upload_file, access, 0, &size));
    if (!file) {
        http_send_text(stream, &request, 404, "The container transfer does not exist.");
        return;
    }
    if (head)
        upload_answer(stream, 200, size);
    else
        upload_patch(stream, request, file.get(), size);
}
