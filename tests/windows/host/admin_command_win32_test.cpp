// The elevated copy of the host (--apply-admin-command PIPE SID) against a pipe server of the
// test that plays the host's side: who may apply, which pipes it opens, the request length and
// the control answer of a real create and uninstall in the administrator scope.
#include "tests/common/temp_folder.h"
#include "windows/host/admin_context.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/task_xml.h"
#include "windows/host/test_task_engine_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include "common/byte_buffer.h"
#include "common/registry_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace fs = std::filesystem;

namespace {

const std::string kHost = QH_QUERNHAVEN_TEST_EXE;
const std::string kLimited = QH_LIMITED_LAUNCHER_EXE;

// A null result of the converter becomes an empty string instead of reaching the wstring
// constructor. The converter's buffer belongs to the caller, so it is freed here once it has been
// copied.
std::wstring wide(const std::string& text) {
    wchar_t* w = win_utf8_to_wide(text.c_str());
    std::wstring out = w ? w : L"";
    std::free(w);
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sid() {
    return win_taken(win_current_user_sid());
}

// The process id keeps test programs that run at the same time apart, and the tick count separates
// tests within one program. Two calls within the same tick give the same name, so a server has to
// be gone before the next case listens.
std::string apply_pipe_name() {
    return "\\\\.\\pipe\\org.quernhaven.admin-apply-test-" + std::to_string(GetCurrentProcessId()) +
           "-" + std::to_string(GetTickCount64());
}

// A child whose standard output goes to a file.
struct Child {
    UniqueHandle process;
    std::string out;
    bool start(const std::string& command_line, const TempFolder& folder) {
        // The file has the same name for each child of a folder and is opened with CREATE_ALWAYS,
        // so a second start empties what the first one wrote. Read it before starting another
        // child in that folder.
        out = folder.file("child.out");
        // The handle must be inheritable, and CreateProcessW must be told to inherit, or the child
        // would get a handle value that means nothing in its own process.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        UniqueHandle o(CreateFileW(wide(out).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        STARTUPINFOW startup{sizeof startup};
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = o.get();
        startup.hStdError = o.get();
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        // CreateProcessW may write into the command line it is given, so it needs a buffer of its
        // own that can be changed.
        std::wstring line = wide(command_line);
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                            nullptr, &startup, &info))
            return false;
        CloseHandle(info.hThread);
        process.reset(info.hProcess);
        return true;
    }
    // Gives 99 when the child has not ended in time, so a hang shows up as a wrong exit code in
    // the caller's comparison and does not block the test.
    DWORD wait(DWORD ms = 60000) {
        DWORD code = 99;
        if (WaitForSingleObject(process.get(), ms) == WAIT_OBJECT_0)
            GetExitCodeProcess(process.get(), &code);
        return code;
    }
    // A wait of 0 ms only asks whether the child still runs, which is the case when an assertion
    // left the test early. TerminateProcess returns before the process is gone, so a second wait
    // follows; until then the child could still hold its output file in the temporary folder.
    ~Child() {
        if (process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), 10000);
        }
    }
};

// Only the program path is quoted. The pipe and the user go in as they are, so a caller that wants
// an empty argument has to pass the two quotes itself.
std::string apply_line(const std::string& pipe, const std::string& user) {
    return "\"" + kHost + "\" --apply-admin-command " + pipe + " " + user;
}

// The host's side of the exchange: one instance, overlapped, waiting for the elevated copy.
struct ApplyServer {
    std::string name = apply_pipe_name();
    UniqueHandle pipe, event;
    OVERLAPPED overlapped{};
    bool pending = false;
    // Creates the pipe and starts an overlapped connect without waiting for a client.
    // ERROR_IO_PENDING is the usual outcome, and the event is set later by the system. A client
    // that came between the two calls gives ERROR_PIPE_CONNECTED, for which no completion follows,
    // so the event is set by hand and connected() can treat both alike.
    bool listen() {
        pipe.reset(CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536,
                                    65536, 0, nullptr));
        event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!pipe || !event) return false;
        overlapped.hEvent = event.get();
        if (ConnectNamedPipe(pipe.get(), &overlapped)) return true;
        DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) SetEvent(event.get());
        pending = error == ERROR_IO_PENDING;
        return pending || error == ERROR_PIPE_CONNECTED;
    }
    // True when a client connected before `process` ended.
    bool connected(HANDLE process, DWORD ms = 30000) {
        // The pipe's event stands first because the wait reports the lowest signalled index. A
        // client that connected and then ended has both handles signalled and still counts as
        // connected, so a call with 0 ms after the process ended tells whether it ever opened the
        // pipe.
        HANDLE both[2] = {event.get(), process};
        return WaitForMultipleObjects(2, both, FALSE, ms) == WAIT_OBJECT_0;
    }
    // The system may write to the OVERLAPPED until the connect has finished, and that structure is
    // a member of this object. The connect is therefore cancelled and waited for before the
    // members go. When a client did connect, there is nothing left to cancel and the result is
    // available at once.
    ~ApplyServer() {
        if (pending) CancelIoEx(pipe.get(), &overlapped);
        if (pending) {
            DWORD n = 0;
            GetOverlappedResult(pipe.get(), &overlapped, &n, TRUE);
        }
    }
    // Sends the length prefix on its own, so a test can announce a length without ever sending a
    // body.
    bool send_length(uint32_t length) {
        uint8_t bytes[4];
        bytebuf_store_u32(bytes, length);
        return pipe_transfer_exact(pipe.get(), bytes, 4, true);
    }
    // The same transfer function reads and writes, chosen by its last argument, and so takes a
    // buffer that is not const. The cast is only there for that; a write does not change the body.
    bool send(const std::string& body) {
        return send_length(static_cast<uint32_t>(body.size())) &&
               pipe_transfer_exact(pipe.get(), const_cast<char*>(body.data()), body.size(), true);
    }
    // The reply has the same frame as the request: four bytes of length, then the body. A length
    // of zero is a complete, empty reply, and no second read is made for it.
    bool receive(std::string& reply) {
        uint8_t bytes[4];
        if (!pipe_transfer_exact(pipe.get(), bytes, 4, false)) return false;
        reply.resize(bytebuf_load_u32(bytes));
        return reply.empty() || pipe_transfer_exact(pipe.get(), reply.data(), reply.size(), false);
    }
};

struct ControlAnswer {
    uint32_t flags = 0;
    std::string message;
};

// The record starts with the flags, then the offset and length of the message, both counted from
// the start of the reply. The length is compared with what remains after the offset, because the
// sum of two 32-bit values could wrap. In a reply of 48 bytes with offset 28, a length of 20
// passes and 21 is refused.
bool control_answer_read(const std::string& reply, ControlAnswer& answer) {
    if (reply.size() < 28) return false;
    auto at = reinterpret_cast<const uint8_t*>(reply.data());
    answer.flags = bytebuf_load_u32(at);
    uint32_t offset = bytebuf_load_u32(at + 4), length = bytebuf_load_u32(at + 8);
    if (offset > reply.size() || length > reply.size() - offset) return false;
    answer.message = reply.substr(offset, length);
    return true;
}

// Puts the test task engine in place of the Task Scheduler for this process, and names its folder
// in the environment, which child processes inherit. Declare it before AdminFolderClean: locals
// are destroyed in reverse order, and the cleaning still needs the variable and the engine.
struct EngineTasks {
    TempFolder folder;
    EngineTasks() {
        SetEnvironmentVariableW(L"QH_TEST_TASKS", wide(folder.path.string()).c_str());
        task_session_ops = &test_task_engine_ops;
    }
    ~EngineTasks() {
        task_session_ops = &task_com_ops;
        SetEnvironmentVariableW(L"QH_TEST_TASKS", nullptr);
    }
};

// As the host joins it: "/" after the system's folder.
std::string admin_folder() {
    return win_taken(win_known_folder(FOLDERID_ProgramFiles)) + "/QuernHaven Commands";
}

// Removes the administrator folder when a case ends, also a failed one: first the programs the
// engine still runs from it go (a runner of a stop that timed out), then the folder, retried
// while a process that just ended still holds a file of it.
struct AdminFolderClean {
    ~AdminFolderClean() {
        // Asked with no buffer, the call returns the size needed, which is above zero only when
        // the variable is set. Tests without EngineTasks therefore skip the engine and go straight
        // to the folder.
        if (GetEnvironmentVariableW(L"QH_TEST_TASKS", nullptr, 0) > 0)
            EXPECT_TRUE(test_task_engine_end_all(60000));
        // Up to 100 tries with 100 ms between them, about ten seconds. The error of a single try
        // is ignored; only whether the folder still exists decides.
        for (int i = 0; i < 100; i++) {
            std::error_code error;
            fs::remove_all(admin_folder(), error);
            if (!fs::exists(admin_folder())) return;
            Sleep(100);
        }
        ADD_FAILURE() << "the administrator folder could not be removed";
    }
};

} // namespace

TEST(AdminCommand, RefusedBeforeAnyPipeIsOpened) {
    TempFolder folder;
    // Wine makes every process elevated: the launcher's linked token gives one that is not.
    {
        // The pipe really listens and the user is the right one, so the missing elevation is the
        // only thing left to refuse.
        ApplyServer server;
        ASSERT_TRUE(server.listen());
        Child launcher;
        ASSERT_TRUE(
            launcher.start("\"" + kLimited + "\" " + apply_line(server.name, sid()), folder));
        EXPECT_EQ(launcher.wait(), 0u);
        // The launcher itself ends with 0 and prints the exit code of the copy it started; 5 is
        // ERROR_ACCESS_DENIED.
        EXPECT_EQ(read_file(launcher.out), "5\n");
        EXPECT_FALSE(server.connected(launcher.process.get(), 0));
    }
    // Code 5 (ERROR_ACCESS_DENIED) answers a user other than the current one, and 87
    // (ERROR_INVALID_PARAMETER) a pipe name that is not accepted: no hyphen after the prefix,
    // another letter case, another pipe, or a slash or backslash in the rest. The last case passes
    // both checks and fails only because nobody listens, which shows that a proper name is really
    // opened.
    struct Case {
        std::string pipe, user;
        DWORD code;
    } cases[] = {
        {apply_pipe_name(), "S-1-5-21-1-2-3-4", 5},
        {apply_pipe_name(), "", 5},
        {"\\\\.\\pipe\\org.quernhaven.admin-applyX", sid(), 87},
        {"\\\\.\\pipe\\ORG.quernhaven.admin-apply-x", sid(), 87},
        {"\\\\.\\pipe\\org.quernhaven.quernhavend", sid(), 87},
        // Out of the pipe namespace by "..": the elevated copy must not open that file.
        {"\\\\.\\pipe\\org.quernhaven.admin-apply-x\\..\\..\\C:\\windows\\win.ini", sid(), 87},
        {"\\\\.\\pipe\\org.quernhaven.admin-apply-x/y", sid(), 87},
        {apply_pipe_name(), sid(), ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipe + " " + c.user);
        ApplyServer server;
        server.name = c.pipe;
        // The listening pipe is the one named, except for the missing-pipe case.
        if (c.code != ERROR_FILE_NOT_FOUND && c.code != 87) ASSERT_TRUE(server.listen());
        Child host;
        ASSERT_TRUE(host.start(apply_line(c.pipe, c.user.empty() ? "\"\"" : c.user), folder));
        EXPECT_EQ(host.wait(), c.code);
        if (server.pipe) EXPECT_FALSE(server.connected(host.process.get(), 0));
    }
}

TEST(AdminCommand, RequestLengthOutOfRangeEndsTheExchange) {
    TempFolder folder;
    // The two values lie just outside the accepted range: nothing at all, and 2 MiB (2097152) plus
    // one byte. No body follows and the server keeps its end open, so the copy has to end by
    // itself on the length alone, with 13 (ERROR_INVALID_DATA).
    for (uint32_t length : {0u, 2097153u}) {
        SCOPED_TRACE(length);
        ApplyServer server;
        ASSERT_TRUE(server.listen());
        Child host;
        ASSERT_TRUE(host.start(apply_line(server.name, sid()), folder));
        ASSERT_TRUE(server.connected(host.process.get()));
        ASSERT_TRUE(server.send_length(length));
        EXPECT_EQ(host.wait(), 13u);
    }
}

TEST(AdminCommand, CreatesAndUninstallsAnAdministratorApp) {
    EngineTasks engine;
    TempFolder folder;
    AdminFolderClean clean;
    std::string app = "org.quernhaven.command.demo";
    std::string task = "\\QuernHaven-Admin-App-" + sid() + "-" + app;
    // Each call uses a new pipe and a new elevated copy, so the uninstall can only rely on what
    // the create left on disk. A failed ASSERT leaves just this lambda; the answer then keeps its
    // defaults and the checks after the call fail.
    auto exchange = [&](const std::string& body, ControlAnswer& answer) {
        ApplyServer server;
        Child host;
        ASSERT_TRUE(server.listen());
        ASSERT_TRUE(host.start(apply_line(server.name, sid()), folder));
        ASSERT_TRUE(server.connected(host.process.get()));
        ASSERT_TRUE(server.send(body));
        std::string reply;
        ASSERT_TRUE(server.receive(reply));
        EXPECT_EQ(host.wait(), 0u);
        ASSERT_TRUE(control_answer_read(reply, answer));
    };

    ControlAnswer created;
    // The body is a percent-encoded form: %20 is a space and %5C a backslash, so the socket path
    // reads \\.\pipe\admin-demo.s-1-5-32-544.
    exchange("name=Demo&identifier=demo&command=echo%20hi&frontendTransport=namedPipe&"
             "socketPath=%5C%5C.%5Cpipe%5Cadmin-demo.s-1-5-32-544",
             created);
    EXPECT_EQ(created.flags & 1u, 1u) << created.message;
    EXPECT_EQ(created.message, "Created Windows app.");
    std::string state = admin_folder() + "/" + sid();
    RegistryModel model;
    std::string error;
    ASSERT_TRUE(registry_load(model, (state + "/registry.qrwa").c_str(), false, error)) << error;
    EXPECT_NE(registry_backend_find(&model, app.c_str()), nullptr);
    registry_close(model, false, error);
    // The elevated runner starts where only administrators can plant programs.
    std::string working;
    // The engine keeps a task as an XML file named after it; substr(1) drops the leading backslash
    // of the task path, which cannot be part of a file name.
    ASSERT_TRUE(task_xml_element_text(read_file(engine.folder.file(task.substr(1) + ".xml")),
                                      "WorkingDirectory", working));
    EXPECT_EQ(working, state + "/commands/" + app);

    ControlAnswer removed;
    exchange("serviceID=" + app + "&operation=uninstall", removed);
    EXPECT_EQ(removed.flags & 1u, 1u) << removed.message;
    EXPECT_EQ(removed.message, "Uninstalled.");
    EXPECT_FALSE(fs::exists(state + "/commands/" + app));
    EXPECT_FALSE(fs::exists(engine.folder.file(task.substr(1) + ".xml")));
}

TEST(AdminContext, OpenMakesTheFoldersOnlyForAWriter) {
    AdminFolderClean clean;
    std::string state_folder = admin_folder() + "/" + sid();
    // The known folder may come with backslashes while the rest is joined with "/". Both sides of
    // the later comparison are brought to "/", so only the folders themselves matter.
    for (char& c : state_folder)
        if (c == '\\') c = '/';
    HostState reader;
    EXPECT_FALSE(admin_context_open(reader, false)) << "no registry yet";
    EXPECT_FALSE(fs::exists(admin_folder()));

    HostState writer;
    ASSERT_TRUE(admin_context_open(writer, true));
    EXPECT_EQ(writer.administrator, 1);
    EXPECT_EQ(writer.writer, 1);
    std::string folder = writer.state_folder;
    for (char& c : folder)
        if (c == '\\') c = '/';
    EXPECT_EQ(folder, state_folder);
    EXPECT_EQ(std::string(writer.registry_path), state_folder + "/registry.qrwa");
    EXPECT_EQ(std::string(writer.web_folder), "");
    EXPECT_TRUE(fs::is_directory(state_folder));
    admin_context_free(writer);

    // One byte is enough here: with the registry file present, a reader can open the scope, which
    // it could not do at the start of the test.
    std::ofstream(state_folder + "/registry.qrwa") << "x";
    HostState opened;
    ASSERT_TRUE(admin_context_open(opened, false));
    EXPECT_EQ(opened.writer, 0);
    admin_context_free(opened);
}

// Links in the administrator scope are refused: the elevated copy must not be led to secure
// or write a place the user chose.
TEST(AdminContext, LinksAreRefused) {
    const char* links = std::getenv("QH_WINE_LINKS");
    if (!links) GTEST_SKIP() << "no folder of Linux-side links (QH_WINE_LINKS) was prepared";
    std::string base = links;
    EXPECT_FALSE(admin_dir_ensure((base + "\\folder-link").c_str()));
    // The last error belongs to the thread and later system calls may replace it, so it is checked
    // directly after the call that set it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(admin_file_secure(wide(base + "\\file-link").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(admin_file_secure(wide(base + "\\realdir").c_str())) << "a folder is no file";
    // The real folder and file beside the links are accepted, so the refusals above come from the
    // links and not from the place they lie in.
    EXPECT_TRUE(admin_dir_ensure((base + "\\realdir").c_str()));
    EXPECT_TRUE(admin_file_secure(wide(base + "\\target.txt").c_str()));
}

TEST(AdminContext, FoldersAndFilesCarryTheAdministratorsDescriptors) {
    // Only Wine's ntdll exports this function, so finding it tells Wine from Windows.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "Wine keeps no file or folder ACLs (only Unix modes)";
    TempFolder folder;
    std::string dir = folder.file("admin"), file = folder.file("admin/f.txt");
    ASSERT_TRUE(admin_dir_ensure(dir.c_str()));
    std::ofstream(file) << "x";
    ASSERT_TRUE(admin_file_secure(wide(file).c_str()));
    // Reads owner and access list back as text, so that one comparison covers every entry and its
    // order. Both the descriptor and the text are allocated by the system and have to be released
    // with LocalFree.
    auto sddl_of = [](const std::string& path) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor);
        wchar_t* text = nullptr;
        ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &text, nullptr);
        std::string out = win_taken(win_wide_to_utf8(text));
        LocalFree(text);
        LocalFree(descriptor);
        return out;
    };
    std::string user = sid();
    // Administrators own the object, and P keeps entries of the parent folder out. Administrators
    // and SYSTEM have full access, while the user may only read and execute (0x1200a9). OICI on
    // the folder passes the entries on to files and folders made in it; the file has nothing to
    // pass on.
    EXPECT_EQ(sddl_of(dir),
              "O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;" + user + ")");
    EXPECT_EQ(sddl_of(file), "O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;0x1200a9;;;" + user + ")");
}
