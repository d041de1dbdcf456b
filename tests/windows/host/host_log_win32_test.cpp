/*
 * Checks what host_log_append leaves in daemon.log of a state folder. One test gives it old
 * content of sizes around HOST_LOG_LIMIT and compares the bytes in front of the new line. The
 * other locks the file through a second handle, expects the line on standard error instead, and
 * then unlocks the file and appends again. Both read the file back in binary mode, so line endings
 * count.
 */
#include "tests/common/temp_folder.h"
#include "windows/host/host_log.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_util_win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <windows.h>

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::regex kLine("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z line two\n");

} // namespace

TEST(HostLog, KeepsItsHistoryUpToTheLimit) {
    struct Case {
        // Size 0 creates no file at all, so that row covers the first line of a new log.
        uint64_t old_size;
        bool kept;
    } cases[] = {{0, true}, {HOST_LOG_LIMIT, true}, {HOST_LOG_LIMIT + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.old_size);
        TempFolder state;
        std::string log = state.file("daemon.log");
        std::string old(c.old_size, 'x');
        if (c.old_size) std::ofstream(log, std::ios::binary) << old;
        host_log_append(state.path.string().c_str(), "line two");
        std::string text = read_file(log);
        std::string kept = c.kept ? old : "";
        ASSERT_GE(text.size(), kept.size());
        EXPECT_EQ(text.compare(0, kept.size(), kept), 0);
        // regex_match must cover the entire rest, so a leftover 'x' or a second line fails here.
        EXPECT_TRUE(std::regex_match(text.substr(kept.size()), kLine)) << text.substr(kept.size());
    }
}

// Another holder that keeps the bytes from being read (a locked range) while the file can still
// be replaced: the line must not replace the history.
TEST(HostLog, AFileHeldByAnotherWriterStaysAsItWas) {
    TempFolder state;
    std::string log = state.file("daemon.log");
    std::ofstream(log, std::ios::binary) << "history\n";
    wchar_t* wide = win_utf8_to_wide(log.c_str());
    UniqueHandle held(CreateFileW(wide, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    std::free(wide);
    ASSERT_TRUE(held);
    OVERLAPPED whole{};
    // The lock belongs to this handle and blocks reads and writes through other handles, even in
    // this same process.
    ASSERT_TRUE(LockFileEx(held.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole));
    testing::internal::CaptureStderr();
    host_log_append(state.path.string().c_str(), "line two");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "line two\n");
    // Closing the handle releases the lock, so the next append reaches the file again.
    held.reset();
    EXPECT_EQ(read_file(log), "history\n");
    host_log_append(state.path.string().c_str(), "line two");
    std::string text = read_file(log);
    // The history with its newline is 8 bytes, hence the substr(8) below.
    ASSERT_EQ(text.rfind("history\n", 0), 0u) << text;
    EXPECT_TRUE(std::regex_match(text.substr(8), kLine)) << text;
}
