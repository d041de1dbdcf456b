/*
 * Runs downloads against the local update server and compares success, message and received bytes,
 * then verifies signatures on a set of prepared programs. The download tests go through one
 * helper, which sends the body to memory or to a temporary file and returns the outcome as a
 * single value. Two of them also read the server's request log before and after, which shows how
 * many requests really arrived. The tests skip themselves when the fixture is not running.
 */
#include "tests/common/temp_folder.h"
#include "tests/windows/host/update_server/update_fixture.h"
#include "windows/host/file_signer_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/update_download_win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <windows.h>

namespace {

using update_fixture::read_file;

// The message is empty whenever ok is true. The body is filled in after a failure too, with
// whatever had arrived.
struct Fetched {
    bool ok;
    std::string message, body;
};

Fetched fetch(const char* path, bool text_mode, HANDLE stop = nullptr,
              const char* host = "localhost") {
    TempFolder folder;
    std::string target = folder.file("body");
    Fetched out{};
    // A failure that wrote no message would show up as "unset" in the comparison.
    char message[512] = "unset";
    ByteBuffer text;
    if (text_mode) {
        out.ok = update_download_from(host, path, nullptr, &text, stop, message, sizeof message);
        out.body.assign(reinterpret_cast<const char*>(text.data), text.length);
        bytebuf_free(text);
    } else {
        UniqueHandle file(CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        out.ok =
            update_download_from(host, path, file.get(), nullptr, stop, message, sizeof message);
        // The file was opened without sharing, so it has to be closed before read_file can open
        // it.
        file.reset();
        out.body = read_file(target);
    }
    out.message = out.ok ? "" : message;
    return out;
}

// Moves on by one character after each match, so overlapping matches would count too; "GET "
// cannot overlap itself.
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

const char* const WINDOWS_ERROR = "Could not download the update (Windows error ";

TEST(UpdateDownload, AnswersOfTheServer) {
    UPDATE_FIXTURE_REQUIRED();
    // The size limit is tested in both modes: text128 is too large for memory and huge is too
    // large for a file.
    struct Case {
        const char* path;
        bool text;
        bool ok;
        const char* message; // whole, or the start of a Windows error
    } cases[] = {
        {"/quern-haven/test/big", false, true, ""},
        {"/quern-haven/test/text", true, true, ""},
        {"/quern-haven/test/redirect", false, false, "The update server returned HTTP 302."},
        {"/quern-haven/test/missing", false, false, "The update server returned HTTP 404."},
        {"/quern-haven/test/text128", true, false, "The update download is too large."},
        {"/quern-haven/test/text-nul", true, false, WINDOWS_ERROR},
        {"/quern-haven/test/huge", false, false, "The update download is too large."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string log_before = read_file(update_fixture::file("requests.log"));
        Fetched got = fetch(c.path, c.text);
        EXPECT_EQ(got.ok, c.ok);
        // Compares the pointers, not the characters. Only an entry that uses this very constant is
        // checked by its beginning, because the error number that follows is left open.
        if (c.message == WINDOWS_ERROR)
            EXPECT_EQ(got.message.rfind(WINDOWS_ERROR, 0), 0u) << got.message;
        else
            EXPECT_EQ(got.message, c.message);
        if (c.ok) {
            // Cuts "/quern-haven/test/big" down to "test/big", the name that served() expects.
            std::string name = std::string(c.path).substr(std::strlen("/quern-haven/"));
            EXPECT_EQ(got.body, read_file(update_fixture::served(name)));
        }
        std::string log_after = read_file(update_fixture::file("requests.log"));
        // One request per download: a redirect is never followed.
        EXPECT_EQ(count_of(log_after, "GET ") - count_of(log_before, "GET "), 1);
    }
    // 307200 bytes are 300 * 1024. The loop alone would also pass if the body and the served file
    // were both empty.
    EXPECT_EQ(fetch("/quern-haven/test/big", false).body.size(), 307200u);
}

// The server's certificate names "localhost" only: asked for by its address, the TLS check
// fails and the download is refused with the system's error, before any byte of the answer.
TEST(UpdateDownload, ServerNotTrustedForTheNameIsRefused) {
    UPDATE_FIXTURE_REQUIRED();
    std::string log_before = read_file(update_fixture::file("requests.log"));
    Fetched got = fetch("/quern-haven/test/text", true, nullptr, "127.0.0.1");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.message.rfind(WINDOWS_ERROR, 0), 0u) << got.message;
    EXPECT_EQ(got.body, "");
    EXPECT_EQ(read_file(update_fixture::file("requests.log")), log_before);
}

// A server that sends slowly and one that stopped sending: a set stop ends either within
// seconds, not at the receive time-out.
TEST(UpdateDownload, SetStopEndsATransferThatWaits) {
    UPDATE_FIXTURE_REQUIRED();
    for (const char* path : {"/quern-haven/test/stall", "/quern-haven/test/silent"}) {
        SCOPED_TRACE(path);
        UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        HANDLE timer = nullptr;
        ULONGLONG start = GetTickCount64();
        // Fires once after 1500 ms on another thread, since this one is blocked in the download by
        // then.
        ASSERT_TRUE(CreateTimerQueueTimer(
            &timer, nullptr, [](void* event, BOOLEAN) { SetEvent(static_cast<HANDLE>(event)); },
            stop.get(), 1500, 0, WT_EXECUTEONLYONCE));
        Fetched got = fetch(path, false, stop.get());
        ULONGLONG took = GetTickCount64() - start;
        // INVALID_HANDLE_VALUE makes the call wait for a running callback, so the event is not
        // closed while the callback still uses it.
        DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(got.ok);
        // The tick count moves in steps of about 16 ms: not ended before the stop was set.
        EXPECT_GE(took, 1450u);
        EXPECT_LT(took, 8000u);
    }
}

// The server keeps sending slowly, so it takes a limit on the whole transfer to end it. No stop is
// passed, and the test lasts until that limit.
TEST(UpdateDownload, BodySlowerThanTwoMinutesTimesOut) {
    UPDATE_FIXTURE_REQUIRED();
    Fetched got = fetch("/quern-haven/test/stall", false);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.message, "The update download timed out.");
}

// The two results are separate: trust is the system's verdict on the signature and is 0 even when
// the signer's name does not match, while the return value needs both to be right.
TEST(FileSigner, SignaturesAndSigners) {
    UPDATE_FIXTURE_REQUIRED();
    struct Case {
        const char* file;
        const char* signer;
        bool trusted;
        LONG trust;
    } cases[] = {
        {"trusted.exe", "Quern Test Signer", true, 0},
        {"trusted.exe", "quern test signer", false, 0}, // compared exactly
        {"trusted.exe", "", false, 0},                  // no signer set trusts nothing
        {"other.exe", "Quern Test Signer", false, 0},
        {"unsigned.exe", "Quern Test Signer", false, static_cast<LONG>(0x800B0100)},
        {"tampered.exe", "Quern Test Signer", false, static_cast<LONG>(0x80096010)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " / " + c.signer);
        std::string path = update_fixture::file(std::string("programs\\") + c.file);
        std::wstring wide(path.begin(), path.end());
        UniqueHandle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file.valid());
        // None of the cases expects -1, so a call that leaves the value unset fails.
        LONG trust = -1;
        EXPECT_EQ(file_signer_verify_as(wide.c_str(), file.get(), c.signer, &trust), c.trusted);
        EXPECT_EQ(trust, c.trust);
    }
}

} // namespace
