/*
 * Runs the Windows helpers against the real system: text conversion, pipe names, error texts, file
 * replacement, limited reads, private folders and pipe transfers. Expected values come from fixed
 * strings where the result is known, and from the system or the standard library where it depends
 * on the machine. The file tests work in a TempFolder, and the link test needs a folder prepared
 * outside the process. Helpers that return allocated text pass through take(), which frees it.
 */
#include "tests/common/temp_folder.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_util_win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <windows.h>

namespace {

// Takes ownership of the text and frees it. A null result becomes "(none)", so a failed helper
// shows up as a readable mismatch instead of building a string from null.
std::string take(char* text) {
    std::string out = text ? text : "(none)";
    std::free(text);
    return out;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The system's own text for a code, asked the same way a user would see it.
std::string system_message(DWORD code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a pointer to its own block through this
    // argument, hence the cast of the pointer's address. That block belongs to LocalFree, not to
    // free().
    wchar_t* message = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring text = message ? message : L"";
    if (message) LocalFree(message);
    // System messages usually end in a line break, which has to go before the text can be compared
    // with one that continues in " (0x00000005)".
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    char* utf8 = win_wide_to_utf8(text.c_str());
    return take(utf8);
}

} // namespace

TEST(WinUtil, TextsNamesAndErrors) {
    // C0 80 is an overlong form of the zero character and ED A0 80 encodes the surrogate D800.
    // Both are invalid UTF-8 and must give null, not a replacement character.
    EXPECT_EQ(win_utf8_to_wide("a\xC0\x80"), nullptr);
    EXPECT_EQ(win_utf8_to_wide("\xED\xA0\x80"), nullptr);
    wchar_t* wide = win_utf8_to_wide("h\xC3\xA9");
    ASSERT_NE(wide, nullptr);
    EXPECT_STREQ(wide, L"h\u00e9");
    std::free(wide);
    // A high surrogate without its partner has no UTF-8 form, so the opposite direction has to
    // fail as well.
    const wchar_t lone[] = {L'a', 0xD800, 0};
    EXPECT_EQ(win_wide_to_utf8(lone), nullptr);

    // Both the application name and the SID are lowered, so callers that differ in case reach the
    // same pipe.
    EXPECT_EQ(take(pipe_name_for_sid("org.quernhaven.QuernHaven", "S-1-5-21-1-2-3-1001")),
              "\\\\.\\pipe\\org.quernhaven.quernhaven.s-1-5-21-1-2-3-1001");
    std::string sid = take(win_current_user_sid());
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    ASSERT_EQ(sid.rfind("S-1-5-", 0), 0u) << sid;
    std::string user = take(pipe_user_name("org.quernhaven.quernhavend"));
    EXPECT_EQ(user, take(pipe_name_for_sid("org.quernhaven.quernhavend", sid.c_str())));
    // The administrators' pipe is the user's pipe name plus the SID of the built-in Administrators
    // group, so it still differs from user to user.
    EXPECT_EQ(take(pipe_admin_name("App.One")), take(pipe_user_name("app.one")) + ".s-1-5-32-544");

    char text[512];
    win_error_text(5, text, sizeof text);
    std::string message = system_message(5);
    ASSERT_FALSE(message.empty() || message == "(none)");
    EXPECT_EQ(std::string(text), message + " (0x00000005)");
    win_error_text(0x2000ABCDul, text, sizeof text); // a code the system has no text for
    EXPECT_STREQ(text, "0x2000abcd");

    std::string exe = take(win_exe_directory());
    EXPECT_TRUE(std::filesystem::exists(exe + "\\host_tests.exe")) << exe;
    std::string local = take(win_known_folder(FOLDERID_LocalAppData));
    EXPECT_TRUE(std::filesystem::is_directory(local)) << local;
}

TEST(WinUtil, AtomicReplacement) {
    TempFolder folder;
    std::string target = folder.file("state.bin");
    write_file(target, "old contents");
    ASSERT_TRUE(file_write_atomic(target.c_str(), "new", 3));
    EXPECT_EQ(read_file(target), "new");
    // Null data with length 0 is a valid request for an empty file: the target must be emptied,
    // neither kept nor removed.
    ASSERT_TRUE(file_write_atomic(target.c_str(), nullptr, 0));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_EQ(read_file(target), "");
    std::string fresh = folder.file("fresh.bin");
    ASSERT_TRUE(file_write_atomic(fresh.c_str(), nullptr, 0));
    EXPECT_EQ(std::filesystem::file_size(fresh), 0u);

    std::string sub = folder.file("sub");
    std::filesystem::create_directory(sub);
    // Clearing the last error first proves that the 5 (access denied) read below was set by the
    // failed replacement and is no leftover.
    SetLastError(0);
    EXPECT_FALSE(file_write_atomic(sub.c_str(), "x", 1));
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_TRUE(std::filesystem::is_directory(sub));
    size_t entries = 0;
    for (auto& entry : std::filesystem::directory_iterator(folder.path)) {
        (void)entry;
        entries++;
    }
    EXPECT_EQ(entries, 3u); // state.bin, fresh.bin, sub: no temporary file stayed
    EXPECT_FALSE(file_write_atomic(folder.file("missing/x").c_str(), "x", 1));
}

TEST(WinUtil, WholeFileReadsStopAtTheLimit) {
    TempFolder folder;
    // The limit is inclusive: a file of 4194304 bytes is read whole, one of 4194305 is refused.
    const uint64_t limit = 4194304;
    std::string exact = folder.file("exact"), over = folder.file("over");
    write_file(exact, std::string(limit, 'e'));
    write_file(over, std::string(limit + 1, 'o'));
    ByteBuffer buffer;
    ASSERT_TRUE(file_read_all(exact.c_str(), limit, buffer));
    EXPECT_EQ(buffer.length, limit);
    EXPECT_EQ(buffer.data[limit - 1], 'e');
    ByteBuffer refused;
    EXPECT_FALSE(file_read_all(over.c_str(), limit, refused));
    ByteBuffer plain;
    EXPECT_TRUE(file_read_all_no_links(exact.c_str(), limit, plain));
    EXPECT_FALSE(file_read_all_no_links(folder.file("").c_str(), limit, plain));
    EXPECT_FALSE(file_read_all(folder.file("absent").c_str(), limit, plain));
}

TEST(WinUtil, PrivateFolders) {
    TempFolder folder;
    std::string path = folder.file("private");
    ASSERT_TRUE(win_user_dir_ensure(path.c_str())) << GetLastError();
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_TRUE(win_user_dir_ensure(path.c_str())) << "an existing folder is corrected";
    write_file(folder.file("file"), "x");
    EXPECT_FALSE(win_user_dir_ensure(folder.file("file").c_str()));
    EXPECT_FALSE(win_user_dir_ensure(folder.file("no/such/parent").c_str()));
}

// Links made on the Linux side of the prefix (the system's own link call makes nothing here):
// the test set-up puts them in the folder named by QH_WINE_LINKS.
TEST(WinUtil, LinksAreRefused) {
    const char* links = std::getenv("QH_WINE_LINKS");
    if (!links) GTEST_SKIP() << "no folder of Linux-side links (QH_WINE_LINKS) was prepared";
    std::string base = links;
    ByteBuffer buffer;
    // Reading the target directly shows that the file itself is acceptable, so the refusal further
    // down can be put down to the link. file_read_all follows the same link without complaint.
    ASSERT_TRUE(file_read_all_no_links((base + "/target.txt").c_str(), 1024, buffer));
    EXPECT_TRUE(file_read_all((base + "/file-link").c_str(), 1024, buffer));
    ByteBuffer linked;
    EXPECT_FALSE(file_read_all_no_links((base + "/file-link").c_str(), 1024, linked));
    EXPECT_TRUE(win_user_dir_ensure((base + "/folder").c_str()));
    EXPECT_FALSE(win_user_dir_ensure((base + "/folder-link").c_str()));
}

TEST(WinUtil, ExactPipeTransfers) {
    // The process id keeps test runs that overlap from meeting on one pipe name.
    std::string name = take(pipe_user_name("org.quernhaven.test-exact")) + "-" +
                       std::to_string(GetCurrentProcessId());
    // Widening char by char is correct here because the name is plain ASCII.
    std::wstring wide(name.begin(), name.end());
    UniqueHandle server(CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536,
                                         65536, 0, nullptr));
    ASSERT_TRUE(server.valid());
    // A client can connect as soon as the pipe instance exists, so the test needs no
    // ConnectNamedPipe call on the server side.
    UniqueHandle client(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    ASSERT_TRUE(client.valid());
    // 300000 bytes are far more than the 65536 byte pipe buffers, so the helper has to carry on
    // after partial transfers to move them all.
    std::string sent(300000, '\0');
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = static_cast<char>(i * 7);
    struct Writer {
        HANDLE pipe;
        std::string* bytes;
        bool ok;
    } writer{client.get(), &sent, false};
    // The writer needs its own thread: with full buffers it waits for a reader, and on a single
    // thread the read below would not be reached. The lambda captures nothing, as a thread start
    // routine requires, and gets its state through the pointer.
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* w = static_cast<Writer*>(p);
            w->ok = pipe_transfer_exact(w->pipe, w->bytes->data(), w->bytes->size(), true);
            return 0;
        },
        &writer, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    std::string got(sent.size(), 'x');
    EXPECT_TRUE(pipe_transfer_exact(server.get(), got.data(), got.size(), false));
    // The writer's state lives on this stack and its result is set by the thread, so the thread
    // must end before ok is read.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_TRUE(writer.ok);
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(pipe_transfer_exact(server.get(), nullptr, 0, false));
    // Closing the client end makes the next read fail at once; with the client still connected it
    // would wait for a byte.
    client.reset();
    char byte;
    EXPECT_FALSE(pipe_transfer_exact(server.get(), &byte, 1, false)) << "the client hung up";
}
