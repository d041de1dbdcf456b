// A stand-in for docker.exe, wslc.exe and tar.exe in tests of the Windows container host. It
// appends its raw command line to the file named by QH_STANDIN_LOG (one line per call). With
// QH_STANDIN_RELAY (a loopback port) it hands the command line and its own file name to the
// Linux relay helper, which runs the real program, and passes on its output, errors and exit
// code; its standard input goes to the helper as it comes, so an interactive command (such as
// `exec --interactive`) gets it. Otherwise it acts on its first argument:
//   exit N          exits with N
//   hang            waits without end
//   flood N         writes N bytes to standard output
//   build ...       writes "build output" to standard output, "build error" to standard error
//   stderr TEXT     writes TEXT to standard error, exits 1
//   info            prints QH_STANDIN_OS (default "linux") and exits 0
//   anything else   prints QH_STANDIN_OUTPUT_<program>_<verb>, else QH_STANDIN_OUTPUT_<verb>
//                   (the verb without leading dashes, the program the own file name without
//                   ".exe"), else QH_STANDIN_OUTPUT (default nothing), in UTF-16LE when
//                   QH_STANDIN_UTF16_<program> names the verb, after
//                   QH_STANDIN_DELAY_<program>_<verb> milliseconds when set, and exits
//                   QH_STANDIN_EXIT_<program>,
//                   else QH_STANDIN_EXIT (0)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <windows.h>
#include <winsock2.h>

namespace {

std::string utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

void log_command_line() {
    std::string log = env("QH_STANDIN_LOG", "");
    if (log.empty()) return;
    HANDLE file = CreateFileA(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string line = utf8(GetCommandLineW()) + "\n";
    DWORD wrote = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr);
    CloseHandle(file);
}

void write_all(DWORD which, const std::string& text) {
    HANDLE handle = GetStdHandle(which);
    size_t done = 0;
    while (done < text.size()) {
        DWORD wrote = 0;
        DWORD piece = static_cast<DWORD>(text.size() - done > 65536 ? 65536 : text.size() - done);
        if (!WriteFile(handle, text.data() + done, piece, &wrote, nullptr) || wrote == 0) return;
        done += wrote;
    }
}

bool send_all(SOCKET s, const void* bytes, size_t n) {
    const char* at = static_cast<const char*>(bytes);
    while (n > 0) {
        int sent = send(s, at, static_cast<int>(n), 0);
        if (sent <= 0) return false;
        at += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

bool receive_all(SOCKET s, void* bytes, size_t n) {
    char* at = static_cast<char*>(bytes);
    while (n > 0) {
        int got = recv(s, at, static_cast<int>(n), 0);
        if (got <= 0) return false;
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool send_text(SOCKET s, const std::string& text) {
    uint32_t n = static_cast<uint32_t>(text.size());
    return send_all(s, &n, 4) && send_all(s, text.data(), text.size());
}

bool send_frame(SOCKET s, uint8_t kind, const void* bytes, uint32_t n) {
    return send_all(s, &kind, 1) && send_all(s, &n, 4) && (n == 0 || send_all(s, bytes, n));
}

// Standard input to the helper: frames of kind 4 with the bytes, one of kind 5 at its end.
DWORD WINAPI input_pump(void* argument) {
    SOCKET s = static_cast<SOCKET>(reinterpret_cast<uintptr_t>(argument));
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    static char buffer[65536];
    DWORD got = 0;
    while (input && input != INVALID_HANDLE_VALUE &&
           ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        if (!send_frame(s, 4, buffer, got)) return 0;
    }
    send_frame(s, 5, nullptr, 0);
    return 0;
}

// Frames from the helper: u8 kind (1 output, 2 errors, 3 exit code), u32 length, bytes.
int relay(int port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 125;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET ||
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return 125;
    }
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::string own = utf8(module);
    own = own.substr(own.find_last_of("\\/") + 1);
    if (!send_text(s, utf8(GetCommandLineW())) || !send_text(s, own)) return 125;
    HANDLE pump = CreateThread(nullptr, 0, input_pump,
                               reinterpret_cast<void*>(static_cast<uintptr_t>(s)), 0, nullptr);
    if (pump) CloseHandle(pump);
    while (true) {
        uint8_t kind = 0;
        uint32_t n = 0;
        if (!receive_all(s, &kind, 1) || !receive_all(s, &n, 4)) return 125;
        std::string bytes(n, '\0');
        if (n > 0 && !receive_all(s, bytes.data(), n)) return 125;
        if (kind == 1) write_all(STD_OUTPUT_HANDLE, bytes);
        if (kind == 2) write_all(STD_ERROR_HANDLE, bytes);
        if (kind == 3) {
            uint32_t code = 125;
            if (n == 4) std::memcpy(&code, bytes.data(), 4);
            closesocket(s);
            return static_cast<int>(code);
        }
    }
}

// The own file name without ".exe": "wsl", "wslc", "docker", "tar".
std::string own_program() {
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::string own = utf8(module);
    own = own.substr(own.find_last_of("\\/") + 1);
    if (own.size() > 4 && _stricmp(own.c_str() + own.size() - 4, ".exe") == 0)
        own.resize(own.size() - 4);
    return own;
}

// ASCII text as UTF-16LE bytes, as wsl.exe prints its lists.
std::string utf16le(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    log_command_line();
    std::string port = env("QH_STANDIN_RELAY", "");
    if (!port.empty()) return relay(std::atoi(port.c_str()));
    const char* verb = argc > 1 ? argv[1] : "";
    if (std::strcmp(verb, "exit") == 0 && argc > 2) return std::atoi(argv[2]);
    if (std::strcmp(verb, "hang") == 0) {
        Sleep(INFINITE);
        return 0;
    }
    if (std::strcmp(verb, "flood") == 0 && argc > 2) {
        write_all(STD_OUTPUT_HANDLE, std::string(std::strtoull(argv[2], nullptr, 10), 'x'));
        return 0;
    }
    if (std::strcmp(verb, "build") == 0) {
        write_all(STD_OUTPUT_HANDLE, "build output\n");
        write_all(STD_ERROR_HANDLE, "build error\n");
        return 0;
    }
    if (std::strcmp(verb, "stderr") == 0 && argc > 2) {
        write_all(STD_ERROR_HANDLE, std::string(argv[2]) + "\n");
        return 1;
    }
    if (std::strcmp(verb, "info") == 0) {
        write_all(STD_OUTPUT_HANDLE, env("QH_STANDIN_OS", "linux") + "\n");
        return 0;
    }
    std::string bare;
    for (const char* p = verb; *p; ++p) {
        if (*p != '-' || !bare.empty()) bare += *p;
    }
    std::string program = own_program();
    const char* by_program = std::getenv(("QH_STANDIN_OUTPUT_" + program + "_" + bare).c_str());
    const char* by_verb = std::getenv(("QH_STANDIN_OUTPUT_" + bare).c_str());
    std::string output = by_program ? by_program : by_verb ? by_verb : env("QH_STANDIN_OUTPUT", "");
    if (env(("QH_STANDIN_UTF16_" + program).c_str(), "") == bare) output = utf16le(output);
    std::string delay = env(("QH_STANDIN_DELAY_" + program + "_" + bare).c_str(), "");
    if (!delay.empty()) Sleep(static_cast<DWORD>(std::strtoul(delay.c_str(), nullptr, 10)));
    write_all(STD_OUTPUT_HANDLE, output);
    std::string exit_code = env(("QH_STANDIN_EXIT_" + program).c_str(), "");
    return std::atoi(exit_code.empty() ? env("QH_STANDIN_EXIT", "0").c_str() : exit_code.c_str());
}
