// The HTTP pipe of the test flavour of QuernHaven.exe: the router's table, the quernframe
// bundle, the layout, the overview, the long-poll and the logs, with requests written by the
// test on the pipe and registry changes made with quernctl.exe on the API pipe.
#include "pipe_client_win32.h"
#include "tests/common/temp_folder.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/task_xml.h"
#include "windows/host/test_task_engine_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include "common/hash.h"
#include "common/home_layout.h"
#include "common/registry_frontend.h"
#include "common/registry_store.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <windows.h>

namespace fs = std::filesystem;

namespace {

// Converts UTF-8 to UTF-16 for the wide Win32 calls. The converter hands over a heap buffer that
// is copied and then freed here; a null result becomes an empty string, so callers never see a
// null pointer.
std::wstring wide(const std::string& text) {
    wchar_t* w = win_utf8_to_wide(text.c_str());
    std::wstring out = w ? w : L"";
    std::free(w);
    return out;
}

// Gives the raw bytes, with no newline translation. A file that is missing or can't be opened
// reads as an empty string, which the polling loops rely on while the file hasn't been written
// yet.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file and creates its parent folders first. The stream is a temporary, so it
// is flushed and closed by the end of the statement and the next line can already let the host
// read the file.
void write_file(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string sid() {
    return win_taken(win_current_user_sid());
}

// One parsed answer. A status of 0 means there was no usable answer: the pipe didn't open, the
// write failed, or the bytes weren't an HTTP/1.1 response.
struct Reply {
    int status = 0;
    std::string head, body;
    // The match is case-sensitive. Searching for the line break in front of the name keeps a name
    // from matching inside another header; the 4 added to the name's length skips that break and
    // the ": ". It needs the closing line break that parse leaves in head, or the last header
    // would have no end.
    std::string header(const std::string& name) const {
        size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        at += name.size() + 4;
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

// Splits at the first blank line. The head keeps one line break at its end for header(), and the
// body is whatever follows, without a comparison to Content-Length.
Reply parse(const std::string& raw) {
    Reply r;
    size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
    // "HTTP/1.1 " is nine characters long, so the status digits begin at index 9.
    r.status = std::atoi(raw.c_str() + 9);
    r.head = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    return r;
}

// Reads a 32-bit field of a binary answer. An offset past the end gives all ones instead of
// reading outside the string, so a comparison with a small expected value fails rather than
// crashes.
uint32_t u32(const std::string& b, size_t at) {
    return at + 4 <= b.size() ? bytebuf_load_u32(reinterpret_cast<const uint8_t*>(b.data()) + at)
                              : 0xFFFFFFFFu;
}
uint64_t u64(const std::string& b, size_t at) {
    return at + 8 <= b.size() ? bytebuf_load_u64(reinterpret_cast<const uint8_t*>(b.data()) + at)
                              : ~0ull;
}
// Follows a reference: a 32-bit offset and a 32-bit length, the offset counted from the start of
// b. A nested record must therefore be cut out with ref before its own references are followed.
// The sum is made in 64 bits so that it can't wrap: offset 40 and length 5 in a 44-byte string
// give 45, which is refused.
std::string ref(const std::string& b, size_t at) {
    uint32_t off = u32(b, at), n = u32(b, at + 4);
    return uint64_t(off) + n <= b.size() ? b.substr(off, n) : "(bad reference)";
}

// The test flavour with its own state, program folder and task engine.
struct Host {
    TempFolder folder;
    TempFolder tasks;
    // These initialisers use each other, and members are initialised in declaration order: folder
    // has to stay above state and program, and state above registry.
    std::string state = folder.file("state"), program = folder.file("program");
    std::string registry = state + "/registry.qrwa";
    // The name is made from the product id and not from the temporary folders, so request() also
    // reaches a host that this struct didn't start, as the service test needs.
    std::wstring http = wide(win_taken(pipe_user_name("org.quernhaven.QuernHaven")));
    UniqueHandle process;

    // The variable has to be set before start(), because the child process gets its copy of the
    // environment when it is created. Switching task_session_ops does the same for task calls made
    // inside the test process, so both sides work on the engine in the tasks folder.
    Host() {
        SetEnvironmentVariableW(L"QH_TEST_TASKS", wide(tasks.path.string()).c_str());
        task_session_ops = &test_task_engine_ops;
        fs::create_directories(state);
        write_file(program + "/web/index.html", "<html>home</html>");
    }
    // The host is ended first, while the folders still exist; they are members and go away after
    // this body. Then the process-wide settings return to the real task engine, so that a later
    // test doesn't inherit them.
    ~Host() {
        stop();
        task_session_ops = &task_com_ops;
        SetEnvironmentVariableW(L"QH_TEST_TASKS", nullptr);
    }
    // Starts the host with its output sent to a file and waits until that file holds the listening
    // line. Gives false if the process can't be created, ends early, or stays silent for 20
    // seconds.
    bool start() {
        std::string out = folder.file("host.out");
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        // The handle is inheritable so that the child can write to it, and read sharing lets the
        // loop below open the file meanwhile. CREATE_ALWAYS empties the file, so the listening
        // line of an earlier start can't be taken for this one's.
        UniqueHandle o(CreateFileW(wide(out).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        STARTUPINFOW startup{sizeof startup};
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = o.get();
        startup.hStdError = o.get();
        // Kept in a variable that isn't const because CreateProcessW may write into the command
        // line buffer.
        std::wstring command = wide("\"" + std::string(QH_QUERNHAVEN_TEST_EXE) + "\" --state \"" +
                                    state + "\" --directory \"" + program + "\"");
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &info))
            return false;
        CloseHandle(info.hThread);
        process.reset(info.hProcess);
        for (ULONGLONG end = GetTickCount64() + 20000; GetTickCount64() < end; Sleep(50)) {
            if (read_file(out).find("Quern Haven is listening.\n") != std::string::npos)
                return true;
            // A wait of zero only asks whether the process has ended, so a host that fails at
            // startup is reported at once instead of after the full 20 seconds.
            if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return false;
        }
        return false;
    }
    // Does nothing when no process is held, so the destructor can call it in tests that never
    // started one. TerminateProcess returns before the process is gone, hence the wait: its files
    // have to be closed before the folders are deleted. The host gets no chance to shut down in
    // order.
    void stop() {
        if (!process) return;
        TerminateProcess(process.get(), 0);
        WaitForSingleObject(process.get(), 10000);
        process.reset();
    }
    // Sends one request on a connection of its own and reads the answer to its end. Text in
    // headers goes in as it is, so each line there must bring its own "\r\n"; Content-Length is
    // added from the body, which may hold zero bytes. Nothing in the struct is changed, so several
    // threads can call this at the same time.
    Reply request(const std::string& method, const std::string& target,
                  const std::string& body = "", const std::string& headers = "") {
        std::string raw = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        UniqueHandle pipe = test_pipe_open(http);
        if (!pipe || !test_pipe_write(pipe.get(), raw)) return {};
        return parse(test_pipe_read_all(pipe.get(), 20000)); // a long-poll waits up to 15 s
    }
    // An events answer once the first discovery passes stopped moving the container snapshot
    // (they would end a wait with bit 3 at a moment of their own).
    Reply settled() {
        // Asks again after each second and compares the overview stamp at offset 24 with the
        // previous one; two equal stamps in a row count as settled. After 20 rounds the last
        // answer is returned even if the stamp is still moving.
        Reply fresh = request("GET", "/api/events?sinceBackends=0");
        for (int i = 0; i < 20; i++) {
            Sleep(1000);
            Reply again = request("GET", "/api/events?sinceBackends=0");
            bool still = u64(again.body, 24) == u64(fresh.body, 24);
            fresh = again;
            if (still) break;
        }
        return fresh;
    }
    // Changes made before the host starts.
    void seed(void (*fill)(RegistryModel&, Host&)) {
        // Takes a plain function pointer, so a lambda passed here can't capture; it gets what it
        // needs through the Host argument or a static. A failed ASSERT inside fill leaves only
        // fill, and the registry is still closed afterwards.
        RegistryModel model;
        std::string error;
        ASSERT_TRUE(registry_load(model, registry.c_str(), true, error)) << error;
        fill(model, *this);
        ASSERT_TRUE(registry_close(model, true, error)) << error;
    }
    // Runs the tool and returns its exit code. 98 stands for a process that couldn't be created,
    // and 99 for one that didn't finish within 30 seconds, so neither is mistaken for success.
    DWORD quernctl(const std::string& args) {
        std::wstring command = wide("\"" + std::string(QH_QUERNCTL_EXE) + "\" " + args);
        STARTUPINFOW startup{sizeof startup};
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &info))
            return 98;
        CloseHandle(info.hThread);
        DWORD code = 99;
        if (WaitForSingleObject(info.hProcess, 30000) == WAIT_OBJECT_0)
            GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hProcess);
        return code;
    }
};

// A layout without content is 32 bytes: 8 of magic, the 64-bit revision at offset 8, and 16 zero
// bytes. Saving with revision 0 is expected to come back as empty_layout(1).
std::string empty_layout(uint64_t revision) {
    std::string r = std::string(LAYOUT_MAGIC, 8) + std::string(24, '\0');
    bytebuf_store_u64(reinterpret_cast<uint8_t*>(r.data()) + 8, revision);
    return r;
}

// The records of an overview answer.
std::vector<std::string> records(const std::string& doc) {
    // The count stands at offset 8 and the 8-byte references follow from 12, so the record with
    // index 2 is referenced at 28. The second condition ends the loop at the end of the document,
    // also when the document is too short to hold a count and u32 gives all ones.
    std::vector<std::string> out;
    for (uint32_t i = 0; i < u32(doc, 8) && 12 + 8 * i < doc.size(); i++)
        out.push_back(ref(doc, 12 + 8 * i));
    return out;
}

// Compares the id that the reference at offset 0 of a record leads to. No match gives an empty
// string, which tests use to show that a backend is gone; with an id listed twice, the first
// record is returned.
std::string record_with(const std::string& doc, const std::string& id) {
    for (const std::string& r : records(doc))
        if (ref(r, 0) == id) return r;
    return "";
}

} // namespace

TEST(HttpRouter, RoutesMethodsAndTheBundle) {
    Host host;
    // Only one of the two bundles is there at first, so the first row of the table expects 503.
    // The second is added further down while the host runs, and the same route must then answer
    // without a restart.
    write_file(host.program + "/bundles/QuernHaven.bundle.macos-arm.aar", "ARM-BUNDLE");
    ASSERT_TRUE(host.start());

    struct Case {
        const char* method;
        const char* target;
        const char* headers;
        int status;
        const char* body; // null: not compared
    } cases[] = {
        {"GET", "/backends.quern", "", 503, "The macOS quernframe bundles are not installed."},
        {"GET", "/api/control", "", 405, "The request could not be completed."},
        {"POST", "/api/logs", "", 405, "The request could not be completed."},
        {"GET", "/api/x", "", 501, "This operation is not available on Windows."},
        {"GET", "/", "", 200, "<html>home</html>"},
    };
    for (const Case& c : cases) {
        Reply r = host.request(c.method, c.target, "", c.headers);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.target;
        }
    }

    // The container routes are the container host's.
    Reply snapshot = host.request("GET", "/api/container-snapshot");
    EXPECT_EQ(snapshot.status, 200);
    EXPECT_NE(snapshot.body.find("hostPlatform"), std::string::npos) << snapshot.body;

    write_file(host.program + "/bundles/QuernHaven.bundle.macos-x86.aar", "X86");
    Reply d = host.request("GET", "/backends.quern");
    ASSERT_EQ(d.status, 200);
    EXPECT_EQ(d.header("Content-Type"), "application/vnd.quernframe");
    // 40 bytes of header, 94 of path and 4 of version list make 138. The header holds two offset
    // and length pairs: the path at 40 with length 94, then the list at 134 with length 4.
    ASSERT_EQ(d.body.size(), 138u);
    EXPECT_EQ(d.body.substr(0, 4), "QURN");
    EXPECT_EQ(u32(d.body, 4), 1u);
    EXPECT_EQ(u64(d.body, 8), 40u);
    EXPECT_EQ(u64(d.body, 16), 94u);
    EXPECT_EQ(u64(d.body, 24), 134u);
    EXPECT_EQ(u64(d.body, 32), 4u);
    EXPECT_EQ(u32(d.body, 134), 1u);
    std::string path = d.body.substr(40, 94);
    EXPECT_EQ(path.rfind("/bundles/QuernHaven.bundle-", 0), 0u);
    // Four groups of 16 lower-case hexadecimal digits, each after a "-".
    for (size_t at = 26; at < path.size(); at += 17) {
        EXPECT_EQ(path[at], '-') << path;
        for (size_t i = at + 1; i < at + 17 && i < path.size(); ++i)
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(path[i])) ||
                        (path[i] >= 'a' && path[i] <= 'f'))
                << path;
    }
    // The root gives the page or the bundle document depending on this request header alone;
    // without it the table above got the HTML.
    EXPECT_EQ(
        host.request("GET", "/", "", "quernframe-accept: application/vnd.quernframe\r\n").body,
        d.body);
    EXPECT_EQ(host.request("POST", "/backends.quern").status, 405);
    // The path taken from the document is itself a route: alone it lists the installed bundles,
    // one to a line, and with a bundle's name added it gives that bundle's bytes.
    Reply listing = host.request("GET", path);
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.body, "macos-arm\nmacos-x86\n");
    EXPECT_EQ(host.request("GET", path + "/macos-arm").body, "ARM-BUNDLE");
    EXPECT_EQ(host.request("GET", path + "/macos-x86").body, "X86");

    // The pause gives the rewritten file a later write time, and its content also grows from 10 to
    // 12 bytes. A path handed out earlier must stop answering once a bundle has changed, so that a
    // client can't mix old and new bundles.
    Sleep(20);
    write_file(host.program + "/bundles/QuernHaven.bundle.macos-arm.aar", "ARM-BUNDLE-2");
    Reply old = host.request("GET", path);
    EXPECT_EQ(old.status, 404);
    EXPECT_EQ(old.body, "Bundle not found.");
}

TEST(HttpRouter, LayoutThroughThePipe) {
    Host host;
    host.seed([](RegistryModel& model, Host&) {
        // A record in the old format: magic, eight zero bytes, then JSON. The lengths are given
        // explicitly because the zero bytes would end a C string.
        std::string old =
            std::string(LAYOUT_OLD_MAGIC, 8) + std::string(8, '\0') + R"({"groups":["Work"]})";
        ASSERT_TRUE(registry_resource_put(model, "quernmill.home.layout", old.data(), old.size()));
    });
    ASSERT_TRUE(host.start());
    Reply read = host.request("GET", "/api/layout");
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(read.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(read.body.substr(0, 8), "QHLAY002");
    EXPECT_NE(read.body.find("Work"), std::string::npos);

    // A save must carry the revision it was based on. The converted old layout counts as revision
    // 0, so this save is accepted and stored as 1; the same bytes sent again are then out of date
    // and get 409.
    Reply saved = host.request("POST", "/api/layout", empty_layout(0));
    ASSERT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body, empty_layout(1));
    Reply stale = host.request("POST", "/api/layout", empty_layout(0));
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.body, "The request could not be completed.");
    // The revision is the current one here, so the refusal can only come from the length, one byte
    // short of 32.
    Reply shortened = host.request("POST", "/api/layout", empty_layout(1).substr(0, 31));
    EXPECT_EQ(shortened.status, 400);
    EXPECT_EQ(shortened.body, "The request could not be completed.");
    // Neither refused save may have touched the stored layout.
    EXPECT_EQ(host.request("GET", "/api/layout").body, empty_layout(1));
}

TEST(HttpRouter, BackendsOverview) {
    Host host;
    // The update result and the icon are looked up in the user's real local application data, not
    // in the temporary folders. That is why the test deletes both right after it has the answer,
    // ahead of the assertions that could leave the test early.
    std::string local = win_taken(win_known_folder(FOLDERID_LocalAppData));
    std::string result = local + "/QuernHaven/update-result.txt";
    write_file(result, "Update failed: the download was refused.");
    std::string pipe = "\\\\.\\pipe\\overview-demo";
    // An endpoint's icon file is named after the SHA-256 of its kind and address, here "pipe " and
    // the pipe's name. It has to be the same pipe name as in the frontend registered below, or the
    // icon isn't found.
    std::string key = "pipe " + pipe;
    // 64 hexadecimal digits and the closing zero.
    char name[65];
    ASSERT_TRUE(sha256_hex(key.data(), key.size(), name));
    std::string icon = local + "/QuernSSH/endpoint-icons/" + name + ".png";
    write_file(icon, std::string("\x89PNG\r\n\x1a\n", 8) + "ICON");
    host.seed([](RegistryModel& model, Host&) {
        // Added out of order and in mixed case on purpose: a bytewise sort would put "alpha"
        // behind "Zeta", while the answer is expected to ignore case.
        for (const char* n : {"Zeta", "alpha", "Beta"})
            ASSERT_TRUE(registry_backend_upsert(model, (std::string("org.ex.") + n).c_str(), n, "",
                                                "", false));
        ASSERT_TRUE(registry_frontend_upsert(model, "org.ex.alpha:main", "org.ex.alpha", "UI",
                                             endpoint_kind_named_pipe, 1, 0, "", 0, "/",
                                             "\\\\.\\pipe\\overview-demo", "", false));
    });
    ASSERT_TRUE(host.start());
    Reply r = host.request("GET", "/api/backends");
    std::error_code ignored;
    fs::remove(result, ignored);
    fs::remove(icon, ignored);
    ASSERT_EQ(r.status, 200);
    auto all = records(r.body);
    std::vector<std::string> names;
    for (const std::string& rec : all)
        names.push_back(ref(rec, 8));
    // The host's own backend ("Quern Haven") sorts between "Beta" and "Zeta".
    ASSERT_GE(names.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"alpha", "Beta", "Quern Haven", "Zeta"}));
    // The products that aren't registered follow after the sorted backends, in a fixed order of
    // their own that isn't alphabetical.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 4, names.begin() + 10),
              (std::vector<std::string>{"Drawer", "Quill", "Gauge", "Cinder", "Lens", "Prompter"}));
    std::string alpha = record_with(r.body, "org.ex.alpha");
    EXPECT_EQ(u32(alpha, 64), 0x8u | 0x1000u);
    // The endpoint list is a block of its own, with a count at 0 and references from 4. Its
    // offsets count from the start of the block, so it is cut out of the record before it is read.
    std::string endpoints = ref(alpha, 68);
    ASSERT_EQ(u32(endpoints, 0), 1u);
    std::string endpoint = ref(endpoints, 4);
    EXPECT_EQ(u32(endpoint, 60), 1u); // no task: reachable
    EXPECT_EQ(ref(endpoint, 32), std::string("\x89PNG\r\n\x1a\n", 8) + "ICON");
    std::string product = record_with(r.body, "org.quernhaven.QuernHaven");
    EXPECT_EQ(ref(product, 40), "Update failed: the download was refused.");

    // A client in the host's session also gets the administrator scope's missing Quill.
    std::string flag = host.request("GET", "/api/admin-commands").body;
    ASSERT_EQ(flag.size(), 1u);
    bool local_client = flag[0] == 1;
    // Three seeded backends, the host's own and six products make 10; the administrator entry is
    // the eleventh and comes last.
    EXPECT_EQ(all.size(), local_client ? 11u : 10u);
    if (local_client) {
        EXPECT_EQ(ref(all.back(), 0), "org.quernhaven.Quill");
        EXPECT_EQ(ref(all.back(), 32), "system");
    }
}

TEST(HttpRouter, EventsLongPoll) {
    Host host;
    host.seed([](RegistryModel& model, Host& h) {
        ASSERT_TRUE(registry_backend_upsert(model, "org.ex.logged", "Logged", "", "", false));
        ASSERT_TRUE(
            registry_log_path_set(model, h.folder.file("events.log").c_str(), "org.ex.logged"));
    });
    write_file(host.folder.file("events.log"), "first\n");
    ASSERT_TRUE(host.start());
    // The stamps taken here are used as the starting point of the waits below. If container
    // discovery were still moving, a wait could end for that reason and not for the change under
    // test.
    Reply first = host.settled();
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(first.body.size() >= 40, true);
    EXPECT_EQ(u32(first.body, 0) & 1u, 1u);
    uint64_t generation = u64(first.body, 8);
    uint64_t overview = u64(first.body, 24);
    // The overview stamp joins two counters: the registry generation in the upper 32 bits and the
    // container snapshot's in the lower. Generation 5 with snapshot 2 is 0x0000000500000002.
    EXPECT_EQ(overview >> 32, generation);
    EXPECT_NE(overview & 0xFFFFFFFFu, 0u); // the container snapshot's generation, 1 at least

    // A registry change through the API pipe wakes a waiting poll.
    Reply woken;
    std::thread poll([&] {
        woken = host.request("GET", "/api/events?sinceBackends=" + std::to_string(generation) +
                                        "&sinceOverview=" + std::to_string(overview));
    });
    // Time for the poll to reach the host and start waiting. If the change came first, the poll
    // would be answered at once and the test wouldn't show that a waiting one is woken.
    Sleep(1000);
    ULONGLONG before = GetTickCount64();
    ASSERT_EQ(host.quernctl("backend upsert --backend org.ex.events --name Events"), 0u);
    poll.join();
    // Well under the 15 seconds of an undisturbed wait, so the answer must have been caused by the
    // change. woken is read only after join(), when the thread has finished writing it.
    EXPECT_LT(GetTickCount64() - before, 10000u);
    EXPECT_EQ(u32(woken.body, 0) & 1u, 1u);
    EXPECT_EQ(u64(woken.body, 8), generation + 1);

    // The answer after a wait keeps the client's overview stamp; the next poll sees the home
    // view's change at once, and a layout save carries the record.
    uint64_t now = u64(woken.body, 8);
    EXPECT_EQ(u64(woken.body, 24), overview);
    ASSERT_EQ(host.request("POST", "/api/layout", empty_layout(0)).status, 200);
    Reply layout = host.request("GET", "/api/events?sinceBackends=" + std::to_string(now) +
                                           "&sinceOverview=" + std::to_string(overview));
    // 9 is bit 0 and bit 3: the layout is kept in the registry, so saving it moves the backend
    // generation by one as well as changing the home view.
    EXPECT_EQ(u32(layout.body, 0), 9u);
    EXPECT_EQ(u64(layout.body, 8), now + 1);
    EXPECT_EQ(ref(layout.body, 32), empty_layout(1));

    // Nothing changing: the poll ends when its 15 s are over, with only bit 2.
    Reply fresh = host.request("GET", "/api/events?sinceBackends=0");
    std::string since = "/api/events?sinceBackends=" + std::to_string(u64(fresh.body, 8)) +
                        "&sinceOverview=" + std::to_string(u64(fresh.body, 24));
    ULONGLONG begun = GetTickCount64();
    Reply quiet = host.request("GET", since);
    // One second less than the full wait, to leave room for timer and scheduling differences. The
    // other end is bounded by request(), which stops reading after 20 seconds.
    EXPECT_GE(GetTickCount64() - begun, 14000u);
    EXPECT_EQ(u32(quiet.body, 0), 4u);
    EXPECT_EQ(u64(quiet.body, 24), u64(fresh.body, 24));
    EXPECT_EQ(u32(quiet.body, 36), 0u); // no layout without bit 3

    // With a serviceID the poll also follows that backend's log: the first answer tells its
    // stamp at once, and a line appended meanwhile ends the next wait with bit 1 only.
    std::string logged = since + "&serviceID=org.ex.logged&sinceLog=";
    // A log stamp of 0 doesn't match the file's, so the answer comes without a wait. The other two
    // stamps are still current, which is why bit 1 stands alone.
    Reply stamp = host.request("GET", logged + "0");
    EXPECT_EQ(u32(stamp.body, 0), 2u);
    Reply appended;
    std::thread log_poll(
        [&] { appended = host.request("GET", logged + std::to_string(u64(stamp.body, 16))); });
    Sleep(1000);
    // The temporary stream is closed at the end of the statement, so the new line is in the file
    // before the clock is read.
    std::ofstream(host.folder.file("events.log"), std::ios::app) << "second\n";
    ULONGLONG written = GetTickCount64();
    log_poll.join();
    // The limit is far below 15 seconds: the log has to be watched during the wait, not just
    // compared when it ends.
    EXPECT_LT(GetTickCount64() - written, 3000u);
    EXPECT_EQ(u32(appended.body, 0), 2u);
    EXPECT_NE(u64(appended.body, 16), u64(stamp.body, 16));
}

TEST(HttpRouter, LogTails) {
    Host host;
    std::string big = host.folder.file("big.log"), wide_log = host.folder.file("wide.log");
    std::string text(300000, 'a');
    // A line break at every hundredth byte, starting with the first.
    for (size_t i = 0; i < text.size(); i += 100)
        text[i] = '\n';
    write_file(big, text);
    // UTF-16 with its mark; the last 262144 bytes begin inside a surrogate pair.
    std::string utf16 = "\xFF\xFE";
    // The filler ends at byte 37854 and the pair takes the four bytes from there. The tail starts
    // at 300000 - 262144 = 37856, which is exactly the second half of the pair.
    while (utf16.size() < 300000 - 262144 - 2)
        utf16 += std::string("x\0", 2);
    utf16 += std::string("\x3D\xD8\x00\xDE", 4); // U+1F600, cut between its halves
    while (utf16.size() < 300000)
        utf16 += std::string("y\0", 2);
    write_file(wide_log, utf16);
    std::string missing = host.folder.file("missing.log");
    // Static because the lambda given to seed() can't capture local variables.
    static std::string paths[3];
    paths[0] = big, paths[1] = wide_log, paths[2] = missing;
    // Four different cases: a long plain log, a long UTF-16 log, a registered path without a file,
    // and a backend with no path at all.
    host.seed([](RegistryModel& model, Host&) {
        for (const char* id : {"org.ex.big", "org.ex.wide", "org.ex.missing", "org.ex.none"})
            ASSERT_TRUE(registry_backend_upsert(model, id, id, "", "", false));
        ASSERT_TRUE(registry_log_path_set(model, paths[0].c_str(), "org.ex.big"));
        ASSERT_TRUE(registry_log_path_set(model, paths[1].c_str(), "org.ex.wide"));
        ASSERT_TRUE(registry_log_path_set(model, paths[2].c_str(), "org.ex.missing"));
    });
    ASSERT_TRUE(host.start());

    Reply b = host.request("GET", "/api/logs?serviceID=org.ex.big");
    ASSERT_EQ(b.status, 200);
    EXPECT_EQ(ref(b.body, 0), "org.ex.big");
    EXPECT_EQ(u32(b.body, 24), 1u);
    // The size reported is that of the whole file, although only its last 262144 bytes are sent.
    EXPECT_EQ(u64(b.body, 28), 300000u);
    // The tail isn't moved to a line start: byte 37856 is 56 bytes into a line of 100, and the
    // answer begins right there.
    EXPECT_EQ(ref(b.body, 16), text.substr(300000 - 262144));
    EXPECT_EQ(ref(b.body, 44), "");

    Reply w = host.request("GET", "/api/logs?serviceID=org.ex.wide");
    EXPECT_EQ(ref(w.body, 44), "");
    std::string decoded = ref(w.body, 16);
    EXPECT_EQ(decoded.substr(0, 1), "y"); // the lone half at the cut is dropped
    // The tail is 262144 bytes; without the 2 of the lone half, the rest is 131071 two-byte units,
    // each becoming a one-byte "y".
    EXPECT_EQ(decoded.size(), (262144 - 2) / 2);

    struct Case {
        const char* id;
        const char* message;
    } cases[] = {
        {"org.ex.none", "No log file is registered for this backend."},
        {"org.ex.missing", "The log file doesn't exist yet."},
    };
    // A log that can't be shown is not an HTTP error: the status stays 200 and the reason is in
    // the message at offset 44, which is empty when the log was read.
    for (const Case& c : cases) {
        Reply r = host.request("GET", std::string("/api/logs?serviceID=") + c.id);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(ref(r.body, 44), c.message) << c.id;
    }

    // A small UTF-16 log from the start loses its mark.
    write_file(wide_log, "\xFF\xFE" + std::string("h\0i\0", 4));
    EXPECT_EQ(ref(host.request("GET", "/api/logs?serviceID=org.ex.wide").body, 16), "hi");
}

TEST(HttpRouter, ControlOfTaskBackendsAndTheAdministratorForm) {
    Host host;
    std::string task = "\\QhDemoTask", action = host.folder.file("action.exe");
    // The action runs from a copy in the temporary folder, where its record.txt is looked for
    // below.
    fs::copy_file(QH_TASK_ACTION_EXE, action);
    // Registered from the test process, through the engine that Host's constructor put in place.
    // The host process finds the task because both use the same tasks folder, so this has to come
    // after Host is built.
    ASSERT_EQ(task_scheduler_op(task.c_str(), "register-core",
                                task_xml_app(sid(), action, "C:\\", false).c_str(), nullptr),
              S_OK);
    host.seed([](RegistryModel& model, Host&) {
        ASSERT_TRUE(
            registry_backend_upsert(model, "org.ex.task", "Task", "\\QhDemoTask", "", false));
    });
    ASSERT_TRUE(host.start());
    struct Case {
        const char* query;
        uint32_t ok;
        const char* message;
    } cases[] = {
        {"serviceID=org.ex.task&operation=stop", 1, "Completed."},
        {"serviceID=org.ex.task&operation=uninstall", 0,
         "This operation is not supported for this backend."},
        {"serviceID=org.ex.task", 0, "This operation is not supported for this backend."},
        {"serviceID=org.ex.task&operation=stop&scope=system", 0,
         "Manage this administrator task locally in Windows Task Scheduler."},
    };
    // A refused operation still answers with status 200; success is bit 0 of the first field and
    // the text is at offset 4. Stopping a task that was never started counts as completed, and a
    // missing operation is treated like an unsupported one.
    for (const Case& c : cases) {
        Reply r = host.request("POST", std::string("/api/control?") + c.query);
        EXPECT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(u32(r.body, 0) & 1u, c.ok) << c.query;
        EXPECT_EQ(ref(r.body, 4), c.message) << c.query;
    }
    // The overview right after an operation shows the task's new state, not the one it
    // queried a moment before.
    for (const char* step : {"start", "stop"}) {
        Reply r = host.request("POST",
                               std::string("/api/control?serviceID=org.ex.task&operation=") + step);
        EXPECT_EQ(ref(r.body, 4), "Completed.") << step;
        std::string record = record_with(host.request("GET", "/api/backends").body, "org.ex.task");
        bool start = std::strcmp(step, "start") == 0;
        EXPECT_EQ(ref(record, 40), start ? "running" : "stopped");
        // The action notes its process id once it runs; a stop before that races its start.
        for (int i = 0; start && i < 200 && read_file(host.folder.file("record.txt")).empty(); i++)
            Sleep(25);
    }
    // The test engine notes the calls it gets. Stopping has to end the running task and leave it
    // enabled.
    std::string calls = read_file(host.tasks.file("calls.log"));
    EXPECT_NE(calls.find("stop "), std::string::npos) << calls;
    EXPECT_EQ(calls.find("disable "), std::string::npos) << calls;

    // Whether this client counts as being in the host's session depends on the machine, so the
    // expectations below are chosen by what the host itself reports.
    bool local = host.request("GET", "/api/admin-commands").body == std::string(1, '\1');
    // The administrator-app form refuses what it cannot hand to an elevated copy.
    struct AdminCase {
        const char* query;
        const char* local_message; // from outside the session: the default message
        const char* remote_message;
    } admin_cases[] = {
        {"serviceID=org.quernhaven.Drawer&operation=installRoot&scope=system",
         "This app cannot be installed with administrator privileges on Windows.",
         "Install administrator apps locally on this Windows machine."},
        {"serviceID=org.ex.none&operation=uninstall&scope=system",
         "This administrator app is not installed.",
         "Uninstall administrator apps locally on this Windows machine."},
        {"operation=runRoot&scope=system",
         "Install administrator apps locally on this Windows machine.",
         "Install administrator apps locally on this Windows machine."},
    };
    for (const AdminCase& c : admin_cases) {
        Reply r = host.request("POST", std::string("/api/control?") + c.query);
        EXPECT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(u32(r.body, 0) & 1u, 0u) << c.query;
        EXPECT_EQ(ref(r.body, 4), local ? c.local_message : c.remote_message) << c.query;
    }
    // Three ways to be no valid form: an empty body, a body one byte above 2 MiB (2097152), and a
    // query on the target. From another session all three get 403 instead, so the session is
    // checked before the form.
    struct Form {
        std::string target, body;
    } forms[] = {{"/api/admin-commands", ""},
                 {"/api/admin-commands", std::string(2097153, 'a')},
                 {"/api/admin-commands?x=1", "operation=x"}};
    for (const Form& f : forms) {
        Reply r = host.request("POST", f.target, f.body);
        EXPECT_EQ(r.status, local ? 400 : 403) << f.target << " " << f.body.size();
        EXPECT_EQ(r.body, local ? "Submit the administrator command form."
                                : "Set up administrator commands locally on this Windows machine.");
    }
}

TEST(HttpRouter, CommandAppThroughTheLocalApi) {
    Host host;
    ASSERT_TRUE(host.start());
    Reply created = host.request("POST", "/api/create",
                                 "name=Demo&identifier=demo&command=echo+hi&frontendTransport=port"
                                 "&port=8123",
                                 "Content-Type: application/x-www-form-urlencoded\r\n");
    ASSERT_EQ(created.status, 200);
    // On failure the host's own message is printed, as the status alone is 200 either way.
    ASSERT_EQ(u32(created.body, 0) & 1u, 1u) << ref(created.body, 4);
    EXPECT_EQ(ref(created.body, 4), "Created Windows app.");

    // The identifier from the form is put behind a fixed prefix to make the backend's id, so
    // "demo" is found as "org.quernhaven.command.demo".
    std::string app =
        record_with(host.request("GET", "/api/backends").body, "org.quernhaven.command.demo");
    ASSERT_FALSE(app.empty());
    EXPECT_EQ(u32(app, 64) & 0x3u, 0x3u); // a task, tracked by the host
    // The list of logs is built like the list of endpoints: a count at 0, references from 4, and
    // offsets that count from the start of the list.
    std::string logs = ref(app, 76);
    ASSERT_GE(u32(logs, 0), 1u);
    std::string output = ref(logs, 4);
    EXPECT_EQ(ref(output, 0), "output");
    EXPECT_EQ(ref(output, 8), "Output");

    Reply stopped = host.request("POST", "/api/control?serviceID=org.quernhaven.command.demo"
                                         "&operation=stop");
    EXPECT_EQ(ref(stopped.body, 4), "Completed.");
    EXPECT_EQ(u32(stopped.body, 0) & 1u, 1u);
    Reply removed = host.request("POST", "/api/control?serviceID=org.quernhaven.command.demo"
                                         "&operation=uninstall");
    EXPECT_EQ(ref(removed.body, 4), "Completed.");
    EXPECT_TRUE(
        record_with(host.request("GET", "/api/backends").body, "org.quernhaven.command.demo")
            .empty());
}

// The service manager starts programs by their Windows path.
std::string windows_path(const std::string& path) {
    // A path that doesn't start with "/" is returned unchanged. Otherwise the root is taken to be
    // drive Z:, so "/tmp/a" becomes "Z:\tmp\a".
    if (path.empty() || path[0] != '/') return path;
    std::string out = "Z:" + path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

TEST(HttpRouter, AStopEndsEveryWaitingPollAtOnce) {
    Host host; // its folders; the host runs as a service here, so that it can be stopped
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    // Both paths are quoted because the service manager stores one command line, in which a space
    // would otherwise split a path.
    std::wstring command = wide("\"" + windows_path(QH_QUERNHAVEN_EXE) +
                                "\" --service-name QhEventsStop --service --state \"" +
                                windows_path(host.state) + "\"");
    SC_HANDLE service =
        CreateServiceW(manager, L"QhEventsStop", L"QhEventsStop", SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    // The structure starts zeroed, and 0 is neither the running nor the stopped state. A failed
    // query therefore keeps the loops below waiting until their time is up instead of ending them
    // early.
    auto state_of = [&] {
        SERVICE_STATUS status{};
        QueryServiceStatus(service, &status);
        return status.dwCurrentState;
    };
    EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    for (ULONGLONG end = GetTickCount64() + 30000;
         state_of() != SERVICE_RUNNING && GetTickCount64() < end;)
        Sleep(20);
    // The stamps must be at rest before the polls start, or a container discovery could end them
    // before the stop does.
    Reply fresh = host.settled();
    EXPECT_EQ(fresh.status, 200);
    std::string since = "/api/events?sinceBackends=" + std::to_string(u64(fresh.body, 8)) +
                        "&sinceOverview=" + std::to_string(u64(fresh.body, 24));
    Reply polls[3];
    std::vector<std::thread> waiting;
    // Each thread writes to its own element of the array, so they need no lock; the elements are
    // read after all have been joined.
    for (Reply& r : polls)
        waiting.emplace_back([&] { r = host.request("GET", since); });
    // Lets all three requests arrive and begin to wait, so that the stop finds them waiting.
    Sleep(1500);
    ULONGLONG stopped = GetTickCount64();
    SERVICE_STATUS answer{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &answer)) << GetLastError();
    for (std::thread& t : waiting)
        t.join();
    EXPECT_LT(GetTickCount64() - stopped, 10000u); // well before the 15 s of the polls
    for (const Reply& r : polls) {
        EXPECT_EQ(r.status, 200);
        // Bit 2 alone is the same answer as for a wait that ran out: the polls are ended properly,
        // not cut off with their connections.
        EXPECT_EQ(u32(r.body, 0), 4u);
    }
    // DeleteService only marks the service; it disappears once it has stopped and the last handle
    // to it is closed. Waiting here also gives the host time to let go of the state folder before
    // Host removes it.
    for (ULONGLONG end = GetTickCount64() + 20000;
         state_of() != SERVICE_STOPPED && GetTickCount64() < end;)
        Sleep(20);
    DeleteService(service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

TEST(HttpRouter, AdministratorCommandThroughTheElevatedCopy) {
    Host host;
    ASSERT_TRUE(host.start());
    // From another session the POST below would be refused with 403, so there would be nothing to
    // test.
    if (host.request("GET", "/api/admin-commands").body != std::string(1, '\1'))
        GTEST_SKIP() << "the pipe client's session is not readable here";
    std::string programs = win_taken(win_known_folder(FOLDERID_ProgramFiles));
    // The administrator commands of one user are kept under Program Files in a folder named after
    // the user's SID. It lies outside the temporary folders, so it is cleared before the test, in
    // case an earlier run left something, and again at the end.
    std::string scope = programs + "/QuernHaven Commands/" + sid();
    std::error_code ignored;
    fs::remove_all(scope, ignored);
    // The socket path is percent-encoded and reads \\.\pipe\admin-demo.s-1-5-32-544 when decoded;
    // the ending is the SID of the Administrators group.
    std::string form =
        "name=Admin+demo&identifier=admin-demo&command=echo+hi&scope=system"
        "&frontendTransport=namedPipe&socketPath=%5C%5C.%5Cpipe%5Cadmin-demo.s-1-5-32-544";
    Reply r = host.request("POST", "/api/admin-commands", form,
                           "Content-Type: application/x-www-form-urlencoded\r\n");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.size() >= 28, true);
    EXPECT_EQ(ref(r.body, 4), "Created Windows app.");
    std::string app =
        record_with(host.request("GET", "/api/backends").body, "org.quernhaven.command.admin-demo");
    EXPECT_EQ(ref(app, 32), "system");

    // The administrator-app form removes it again through another elevated copy.
    Reply removed = host.request("POST", "/api/control?serviceID=org.quernhaven.command.admin-demo"
                                         "&operation=uninstall&scope=system");
    EXPECT_EQ(u32(removed.body, 0) & 1u, 1u) << ref(removed.body, 4);
    EXPECT_EQ(ref(removed.body, 4), "Uninstalled.");
    EXPECT_TRUE(
        record_with(host.request("GET", "/api/backends").body, "org.quernhaven.command.admin-demo")
            .empty());
    fs::remove_all(scope, ignored);
}

// Through the test flavour's seams: another session, and a prompt the user refused.
TEST(HttpRouter, AdministratorRoutesRefuseOtherSessionsAndCancelledPrompts) {
    struct Case {
        const wchar_t* seam;
        const char* target;
        const char* body;
        int status;
        const char* text;
    } cases[] = {
        {L"QH_TEST_OTHER_SESSION", "/api/admin-commands", "operation=x", 403,
         "Set up administrator commands locally on this Windows machine."},
        {L"QH_TEST_ELEVATION_CANCELLED", "/api/admin-commands", "operation=x", 409,
         "Administrator approval was cancelled. Nothing was changed."},
    };
    for (const Case& c : cases) {
        // Set before Host starts its process, which copies the environment at that moment. The
        // inner block ends the host before the variable is removed, so each row runs with just its
        // own seam.
        SetEnvironmentVariableW(c.seam, L"1");
        {
            Host host;
            ASSERT_TRUE(host.start());
            Reply r = host.request("POST", c.target, c.body);
            EXPECT_EQ(r.status, c.status) << c.target;
            EXPECT_EQ(r.body, c.text);
            // Compared as a std::wstring, because == on two wide literals would compare their
            // addresses.
            if (c.seam == std::wstring(L"QH_TEST_OTHER_SESSION")) {
                EXPECT_EQ(host.request("GET", "/api/admin-commands").body, std::string(1, '\0'));
                // No session of the host: no administrator Quill is offered.
                for (const std::string& r : records(host.request("GET", "/api/backends").body))
                    EXPECT_FALSE(ref(r, 0) == "org.quernhaven.Quill" && ref(r, 32) == "system");
            } else {
                // The same refusal reached through the control route: there the text is in the
                // message field of a normal answer, while the form above reports it as the body of
                // a 409.
                Reply app = host.request(
                    "POST", "/api/control?serviceID=org.quernhaven.Quill&operation=installRoot"
                            "&scope=system");
                EXPECT_EQ(ref(app.body, 4),
                          "Administrator approval was cancelled. Nothing was changed.");
            }
        }
        SetEnvironmentVariableW(c.seam, nullptr);
    }
}
