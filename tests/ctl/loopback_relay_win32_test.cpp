// quernctl.exe relay: a pipe client of ours on one side, a loopback recorder on the other that
// keeps the bytes it was sent and answers once it has the expected number of them.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "tests/ctl/win32_programs.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

// Checks the relay between a named pipe and a recorder on a loopback port. A pipe client here
// cannot end its sending side alone, so the recorder is told beforehand how many bytes to expect;
// it reads that many, stores them and answers. Each test sets that number before it sends. The
// fixture starts one relay per test and ends it afterwards.
const char* const answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class LoopbackRecorder {
  public:
    bool start() {
        WSADATA data;
        // Winsock must be started before the first socket call; the destructor calls the matching
        // WSACleanup last.
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        // The port in address is 0, so the system picks a free one and getsockname reads it back.
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return false;
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    ~LoopbackRecorder() {
        // Closing the listener makes the waiting accept fail, so serve() returns and the thread
        // can be joined.
        closesocket(listener_);
        if (thread_.joinable()) thread_.join();
        WSACleanup();
    }
    // The next connection is answered once it sent this many bytes (or ended).
    std::atomic<size_t> expected{0};
    std::string last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }
    int port = 0;

  private:
    void serve() {
        for (;;) {
            SOCKET client = accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) return;
            std::string bytes;
            char chunk[65536];
            int n;
            // Stops at the expected count, since waiting for the end of the stream would leave
            // both sides waiting for each other. A count of 0 would bring an answer before
            // anything is read.
            while (bytes.size() < expected && (n = recv(client, chunk, sizeof chunk, 0)) > 0)
                bytes.append(chunk, static_cast<size_t>(n));
            {
                // Stored before the answer is sent, so that a test which has the answer finds the
                // matching bytes in last().
                std::lock_guard<std::mutex> lock(mutex_);
                last_ = bytes;
            }
            send(client, answer, static_cast<int>(std::strlen(answer)), 0);
            closesocket(client);
        }
    }
    SOCKET listener_ = INVALID_SOCKET;
    std::thread thread_;
    std::mutex mutex_;
    std::string last_;
};

// Writes the request into the pipe and reads until the relay disconnects.
std::string pipe_exchange(const std::wstring& name, const std::string& request) {
    // The relay process may still be starting, so the pipe has to exist before it is opened.
    wait_for_pipe(name);
    HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return "<no connection>";
    DWORD done = 0;
    WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &done, nullptr);
    std::string got;
    char chunk[4096];
    // When the relay disconnects, ReadFile fails, and that ends the answer. No data before that
    // gives "".
    while (ReadFile(pipe, chunk, sizeof chunk, &done, nullptr) && done > 0)
        got.append(chunk, done);
    CloseHandle(pipe);
    return got;
}

class PipeRelay : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(recorder.start());
        // The process ID keeps test programs that run at the same time from sharing a pipe name.
        pipe = "\\\\.\\pipe\\qh-relay-test-" + std::to_string(GetCurrentProcessId());
        // Set before the relay starts, so that the variable is there for it to inherit; TearDown
        // removes it again.
        SetEnvironmentVariableW(L"QH_RELAY_TOKEN", L"X-Relay-Token: secret");
        relay =
            start(windows_path(QH_QUERNCTL_EXE), {L"relay", L"--listen", widen(pipe), L"--to",
                                                  L"127.0.0.1:" + std::to_wstring(recorder.port),
                                                  L"--header-from-env", L"QH_RELAY_TOKEN"});
        ASSERT_NE(relay, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed, and then there may be no process to end.
        if (relay) {
            TerminateProcess(relay, 0);
            // The next test in this process uses the same pipe name, so the old relay has to be
            // gone first.
            WaitForSingleObject(relay, 10000);
            CloseHandle(relay);
        }
        SetEnvironmentVariableW(L"QH_RELAY_TOKEN", nullptr);
    }
    LoopbackRecorder recorder;
    std::string pipe;
    HANDLE relay = nullptr;
};

TEST_F(PipeRelay, RequestsReachTheServerWithTheConfiguredHeader) {
    const struct {
        const char* label;
        std::string sent, expected;
    } cases[] = {
        {"three pipelined requests, one forging the header",
         "GET /a HTTP/1.1\r\nx-RELAY-token: forged\r\nHost: h\r\n\r\n"
         "POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
         "GET /c HTTP/1.1\r\n\r\n",
         "GET /a HTTP/1.1\r\nX-Relay-Token: secret\r\nHost: h\r\n\r\n"
         "POST /b HTTP/1.1\r\nX-Relay-Token: secret\r\nContent-Length: 5\r\n\r\nhello"
         "GET /c HTTP/1.1\r\nX-Relay-Token: secret\r\n\r\n"},
        {"chunks with extensions and a trailer, then a further request",
         "PUT /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\n"
         "Trailer-Field: t\r\n\r\nGET /next HTTP/1.1\r\n\r\n",
         "PUT /u HTTP/1.1\r\nX-Relay-Token: secret\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3;ext=1\r\nabc\r\n0\r\nTrailer-Field: t\r\n\r\n"
         "GET /next HTTP/1.1\r\nX-Relay-Token: secret\r\n\r\n"},
        {"after an upgrade the bytes pass unchanged",
         "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\nGET / HTTP/1.1\r\nX-Relay-Token: x\r\n\r\n",
         "GET /ws HTTP/1.1\r\nX-Relay-Token: secret\r\nUpgrade: websocket\r\n\r\n"
         "GET / HTTP/1.1\r\nX-Relay-Token: x\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // This is the size after the relay's changes, not the size sent: an added header makes the
        // text longer, and the recorder must not answer before all of it has arrived.
        recorder.expected = c.expected.size();
        EXPECT_EQ(pipe_exchange(widen(pipe), c.sent), answer);
        EXPECT_EQ(recorder.last(), c.expected);
    }
}

TEST_F(PipeRelay, AnOverlongHeadEndsTheConnectionAndTheRelayGoesOn) {
    // With 1, a single byte of the overlong head reaching the server would bring an answer, so the
    // empty result shows that none did.
    recorder.expected = 1;
    EXPECT_EQ(pipe_exchange(widen(pipe), "GET / HTTP/1.1\r\nA: " + std::string(70000, 'a')), "");
    // 18 is the length of the request as sent, 14 characters and two line ends. The relay adds its
    // header, so at least that many bytes arrive.
    recorder.expected = 18;
    EXPECT_EQ(pipe_exchange(widen(pipe), "GET / HTTP/1.1\r\n\r\n"), answer);
}

TEST_F(PipeRelay, ASecondRelayOnThePipeFails) {
    // The fixture's relay must own the pipe first, or the second one could get the name and keep
    // running.
    wait_for_pipe(widen(pipe));
    ProgramRun run = run_quernctl({"relay", "--listen", pipe, "--to", "localhost:1"});
    // Finding the text at position 0 checks only the beginning, as the reason after it comes from
    // the system.
    EXPECT_EQ(run.err.rfind("Could not create the relay pipe: ", 0), 0u) << run.err;
    EXPECT_EQ(run.status, 1u);
}

// Needs no fixture: the path is refused while the arguments are read, before a pipe or server is
// used.
TEST(PipeRelayArguments, AListenPathThatIsNoPipeIsAnArgumentError) {
    ProgramRun run = run_quernctl({"relay", "--listen", "C:\\relay", "--to", "127.0.0.1:80"});
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
              "--listen must be a named pipe path such as \\\\.\\pipe\\NAME.");
    EXPECT_NE(run.err.find("Usage: quernctl relay --listen PATH --to HOST:PORT"),
              std::string::npos);
    EXPECT_EQ(run.status, 2u);
}

} // namespace
