/*
 * Fetches one HTTPS resource with WinHTTP into either an open file or a short text, and turns
 * failures into a message. update_download_from is the way in: without a stop event it calls
 * download_run on the caller's thread, with one it goes through download_stoppable, which runs
 * download_run on a thread of its own and waits for its end or the stop. Inside, request_run sends
 * the request and accepts only status 200, then body_read passes the body piece by piece to
 * piece_store.
 */
#include "windows/host/update_download_win32.h"

#include "windows/host/host_settings.h"
#include "windows/host/win_util_win32.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <winhttp.h>

namespace {

struct InternetCloser {
    void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using UniqueInternet = std::unique_ptr<void, InternetCloser>;

// text is null when the conversion failed, which download_run checks. Copying is barred because
// two owners would free the same buffer.
struct WideText {
    wchar_t* text;
    explicit WideText(const char* utf8) : text(win_utf8_to_wide(utf8)) {}
    WideText(const WideText&) = delete;
    WideText& operator=(const WideText&) = delete;
    ~WideText() { std::free(text); }
};

void set_message(char* message, size_t size, const char* text) {
    if (message && size > 0) std::snprintf(message, size, "%s", text);
}

void set_windows_error(char* message, size_t size, DWORD code) {
    if (message && size > 0)
        std::snprintf(message, size, "Could not download the update (Windows error %lu).", code);
}

// The request handle, closed once by whichever comes first: the end of the transfer or the
// stop event (which makes a blocked WinHTTP call return at once).
struct RequestSlot {
    std::atomic<HINTERNET> handle{nullptr};
    void close() {
        // The exchange hands the handle to one caller alone; the other gets null and does nothing,
        // so it is not closed twice.
        HINTERNET h = handle.exchange(nullptr);
        if (h) WinHttpCloseHandle(h);
    }
};

void CALLBACK stop_fired(void* context, BOOLEAN) {
    static_cast<RequestSlot*>(context)->close();
}

// Watches `stop` while it lives; its end waits for a callback that is running.
struct StopWatch {
    HANDLE wait = nullptr;
    StopWatch(HANDLE stop, RequestSlot& slot) {
        if (stop)
            RegisterWaitForSingleObject(&wait, stop, stop_fired, &slot, INFINITE,
                                        WT_EXECUTEONLYONCE);
    }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;
    ~StopWatch() {
        // INVALID_HANDLE_VALUE makes the call wait for a running stop_fired. Without that the
        // callback could still use the RequestSlot, a local of download_run, after it is gone.
        if (wait) UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
    }
};

enum class Piece { ok, too_large, failed };

// The two limits differ at the edge: a file may reach UPDATE_FILE_LIMIT exactly, a text must stay
// below 128 bytes. With 100 bytes of text stored, 27 more pass and 28 are too many.
Piece piece_store(const char* bytes, DWORD n, uint64_t total, HANDLE file, ByteBuffer* text) {
    if (file) {
        if (total + n > UPDATE_FILE_LIMIT) return Piece::too_large;
        DWORD wrote = 0;
        if (!WriteFile(file, bytes, n, &wrote, nullptr) || wrote != n) return Piece::failed;
        return Piece::ok;
    }
    if (total + n >= UPDATE_TEXT_LIMIT) return Piece::too_large;
    if (std::memchr(bytes, 0, n)) {
        // body_read reports a failed piece through GetLastError, so a zero byte in a text needs
        // its code set by hand.
        SetLastError(ERROR_INVALID_DATA);
        return Piece::failed;
    }
    return bytebuf_append(*text, bytes, n) ? Piece::ok : Piece::failed;
}

bool stopped(HANDLE stop) {
    return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

// Steps 4 and 5: the body in pieces of at most 16 KiB, all of it within 120 s of the headers.
// Each read asks only for what has arrived, so a server that sends slowly is measured against
// the deadline instead of blocking one read until its piece is full.
bool body_read(HINTERNET request, HANDLE file, ByteBuffer* text, HANDLE stop, char* message,
               size_t size) {
    std::unique_ptr<char[]> piece(new char[UPDATE_PIECE_BYTES]);
    ULONGLONG start = GetTickCount64();
    uint64_t total = 0;
    while (true) {
        DWORD available = 0, got = 0;
        BOOL read = WinHttpQueryDataAvailable(request, &available);
        if (read && available > 0) {
            // With 20000 bytes waiting this asks for 16384 and leaves 3616 for the next round.
            DWORD want = available < UPDATE_PIECE_BYTES ? available : UPDATE_PIECE_BYTES;
            read = WinHttpReadData(request, piece.get(), want, &got);
        }
        // Saved at once, because the calls below may change the thread's last error.
        DWORD error = GetLastError();
        // Tested before the read's own result, so a read that fails after the deadline is reported
        // as a timeout.
        if (GetTickCount64() - start > UPDATE_BODY_TIMEOUT_MS) {
            set_message(message, size, UPDATE_MSG_TIMED_OUT);
            return false;
        }
        if (!read || stopped(stop)) {
            set_windows_error(message, size, read ? ERROR_OPERATION_ABORTED : error);
            return false;
        }
        // A successful query that finds no data marks the end of the body.
        if (available == 0 || got == 0) return true;
        Piece stored = piece_store(piece.get(), got, total, file, text);
        if (stored == Piece::too_large) {
            set_message(message, size, UPDATE_MSG_TOO_LARGE);
            return false;
        }
        if (stored == Piece::failed) {
            set_windows_error(message, size, GetLastError());
            return false;
        }
        total += got;
    }
}

bool request_run(HINTERNET request, HANDLE file, ByteBuffer* text, HANDLE stop, char* message,
                 size_t size) {
    // With redirects off, a 3xx answer is not followed but reaches the status test below and fails
    // there. The option has to be set before the request is sent.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy) ||
        !WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, 0) ||
        !WinHttpReceiveResponse(request, nullptr)) {
        set_windows_error(message, size, GetLastError());
        return false;
    }
    DWORD status = 0, length = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &length,
                             WINHTTP_NO_HEADER_INDEX)) {
        set_windows_error(message, size, GetLastError());
        return false;
    }
    if (status != 200) {
        if (message && size > 0)
            std::snprintf(message, size, "The update server returned HTTP %lu.", status);
        return false;
    }
    return body_read(request, file, text, stop, message, size);
}

} // namespace

bool update_source(std::string& host, std::string& base_path) {
    return update_source_from(host_setting_update_host, host, base_path);
}

bool update_download(const char* path, HANDLE file, ByteBuffer* text, char* message, size_t size) {
    std::string host, base;
    if (!update_source(host, base)) {
        set_message(message, size, UPDATE_MSG_SOURCE);
        return false;
    }
    return update_download_from(host.c_str(), path, file, text, nullptr, message, size);
}

namespace {

bool download_run(const char* host, const char* path, HANDLE file, ByteBuffer* text, HANDLE stop,
                  char* message, size_t size) {
    // The last comparison is true when file and text are both given or both null: a download has
    // just one target.
    if (!update_host_valid(host) || !path || (!file) == (!text)) {
        set_message(message, size, UPDATE_MSG_SOURCE);
        return false;
    }
    WideText wide_host(host), wide_path(path);
    if (!wide_host.text || !wide_path.text) {
        set_windows_error(message, size, ERROR_INVALID_PARAMETER);
        return false;
    }
    UniqueInternet session(WinHttpOpen(L"Quern Haven Updates", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    // Set on the session so that the connection and the request made from it inherit the timeouts.
    if (!session ||
        !WinHttpSetTimeouts(session.get(), UPDATE_RESOLVE_TIMEOUT_MS, UPDATE_CONNECT_TIMEOUT_MS,
                            UPDATE_SEND_TIMEOUT_MS, UPDATE_RECEIVE_TIMEOUT_MS)) {
        set_windows_error(message, size, GetLastError());
        return false;
    }
    UniqueInternet connection(
        WinHttpConnect(session.get(), wide_host.text, static_cast<INTERNET_PORT>(UPDATE_PORT), 0));
    if (!connection) {
        set_windows_error(message, size, GetLastError());
        return false;
    }
    // Not a UniqueInternet, because the stop callback may close the request from another thread.
    RequestSlot slot;
    HINTERNET request =
        WinHttpOpenRequest(connection.get(), L"GET", wide_path.text, nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (!request) {
        set_windows_error(message, size, GetLastError());
        return false;
    }
    // Stored before the watch starts; otherwise a stop that fires early would find an empty slot
    // and close nothing.
    slot.handle.store(request);
    bool ok;
    {
        // The inner block ends the watch before slot.close() below, so no callback is left by
        // then. The request is thus closed before the connection and session, whose owners clean
        // up at return.
        StopWatch watch(stop, slot);
        if (stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) slot.close();
        ok = request_run(request, file, text, stop, message, size);
    }
    slot.close();
    if (!ok && message && size > 0 && !message[0]) set_windows_error(message, size, GetLastError());
    return ok;
}

// A download that a stop may abandon runs on a thread of its own with its own copies of the
// handles and buffer: a blocked WinHTTP call is not always cut short by closing its handle, so
// the caller stops waiting at once and the thread ends by itself later.
struct DownloadJob {
    // One share for the waiting caller and one for the thread; whichever lets go last frees the
    // job.
    std::atomic<int> holders{2};
    std::string host, path;
    HANDLE file = nullptr, stop = nullptr, done = nullptr;
    bool text_mode = false, ok = false;
    ByteBuffer text;
    char message[512] = "";
};

void job_release(DownloadJob* job) {
    // fetch_sub gives the count before the subtraction: 2 for the first to leave, 1 for the last,
    // who cleans up.
    if (job->holders.fetch_sub(1) != 1) return;
    for (HANDLE h : {job->file, job->stop, job->done}) {
        if (h) CloseHandle(h);
    }
    bytebuf_free(job->text);
    delete job;
}

DWORD WINAPI job_main(void* context) {
    DownloadJob* job = static_cast<DownloadJob*>(context);
    job->ok = download_run(job->host.c_str(), job->path.c_str(), job->file,
                           job->text_mode ? &job->text : nullptr, job->stop, job->message,
                           sizeof job->message);
    // Set only after ok, text and message are written, as the caller reads them once it fires. The
    // thread's share is released after this because the event belongs to the job.
    SetEvent(job->done);
    job_release(job);
    return 0;
}

// Null stands for a null handle and for a failure alike, so callers compare it with what they
// passed in.
HANDLE duplicated(HANDLE h) {
    HANDLE out = nullptr;
    if (h && !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, FALSE,
                              DUPLICATE_SAME_ACCESS))
        out = nullptr;
    return out;
}

bool download_stoppable(const char* host, const char* path, HANDLE file, ByteBuffer* text,
                        HANDLE stop, char* message, size_t size) {
    DownloadJob* job = new DownloadJob;
    job->host = host;
    job->path = path;
    job->text_mode = text != nullptr;
    job->file = file ? duplicated(file) : nullptr;
    job->stop = duplicated(stop);
    job->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;
    if ((!file || job->file) && job->stop && job->done)
        thread = CreateThread(nullptr, 0, job_main, job, 0, nullptr);
    if (!thread) {
        set_windows_error(message, size, GetLastError());
        // No thread took its share, so the count becomes 1 and the release below frees everything.
        job->holders = 1;
        job_release(job);
        return false;
    }
    CloseHandle(thread);
    HANDLE waits[2] = {job->done, stop};
    // If both are set, the lower index wins, so a finished download counts even when the stop
    // comes at the same moment.
    DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    bool ok = false;
    if (woke == WAIT_OBJECT_0) {
        ok = job->ok;
        if (ok && text) ok = bytebuf_append(*text, job->text.data, job->text.length);
        set_message(message, size, job->message);
    } else {
        // The job's results are not read here, since the thread may still be writing them. It
        // keeps its duplicates of file and stop open until it ends.
        set_windows_error(message, size, ERROR_OPERATION_ABORTED);
    }
    job_release(job);
    return ok;
}

} // namespace

bool update_download_from(const char* host, const char* path, HANDLE file, ByteBuffer* text,
                          HANDLE stop, char* message, size_t size) {
    if (message && size > 0) message[0] = '\0';
    // download_run tests this again, but it is needed here too: download_stoppable builds strings
    // from host and path, which must not be null.
    if (!update_host_valid(host) || !path || (!file) == (!text)) {
        set_message(message, size, UPDATE_MSG_SOURCE);
        return false;
    }
    // A stop that is already set is answered without starting a thread.
    if (stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
        set_windows_error(message, size, ERROR_OPERATION_ABORTED);
        return false;
    }
    if (stop) return download_stoppable(host, path, file, text, stop, message, size);
    return download_run(host, path, file, text, nullptr, message, size);
}
