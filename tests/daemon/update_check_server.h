// The local HTTPS update server of the update tests: python3's http.server wrapped in ssl on
// 127.0.0.1 (tests/support/https_server.py), with a test CA and server certificate made by
// openssl at test time, logging every request line with its query.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/common/temp_folder.h"

namespace update_test {

// A file that cannot be opened gives an empty string. start() relies on this: a port file that did
// not appear becomes port 0.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folders and replaces old content. The temporary stream is closed at the end
// of the statement, so a reader started afterwards finds the whole text.
inline void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Gives the exit code, or -1 if the shell was ended by a signal. A tool that is not installed
// makes the shell exit with 127, so it counts as a failure too.
inline int run(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// python3's HTTPS server on 127.0.0.1 with a CA and server certificate made here.
struct HttpsServer {
    // Must stay the first member: root, ca and log are built from it. It is also destroyed last,
    // after the destructor body has stopped the server that uses the folder.
    TempFolder folder;
    // Stays -1 until the fork, so the destructor sends no signal when start() gave up at the
    // certificates.
    pid_t pid = -1;
    int port = 0;
    std::string root = folder.file("www"), ca = folder.file("ca.pem"), log = folder.file("log");

    bool start(std::string& why) {
        std::string d = folder.path.string();
        // Without -nodes openssl would ask for a passphrase for the new keys and the test would
        // hang or fail.
        std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        std::string ext = d + "/server.ext";
        // Clients compare the host in the URL with these names, so the address used by base() has
        // to be listed here.
        write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        // The order matters: the CA comes first, then the server's request, then the certificate
        // the CA signs from it. The first step that fails skips the rest.
        if (run("openssl req -x509 " + ec + "-keyout " + d + "/ca.key -out " + ca +
                " -days 2 -subj /CN=QuernHavenTestCA -addext basicConstraints=critical,CA:TRUE"
                " -addext keyUsage=critical,keyCertSign,cRLSign") != 0 ||
            run("openssl req " + ec + "-keyout " + d + "/server.key -out " + d +
                "/server.csr -subj /CN=127.0.0.1") != 0 ||
            run("openssl x509 -req -in " + d + "/server.csr -CA " + ca + " -CAkey " + d +
                "/ca.key -CAcreateserial -days 2 -out " + d + "/server.pem -extfile " + ext) != 0) {
            why = "openssl could not make the test certificates";
            return false;
        }
        std::filesystem::create_directories(root);
        std::string port_file = d + "/port";
        pid = fork();
        // The child becomes python3. If that fails it leaves through _exit, so it does not run
        // destructors that would delete the parent's folder.
        if (pid == 0) {
            execlp("python3", "python3", QH_HTTPS_SERVER, root.c_str(), (d + "/server.pem").c_str(),
                   (d + "/server.key").c_str(), log.c_str(), port_file.c_str(), nullptr);
            _exit(127);
        }
        // The server reports its port through a file. The wait looks for it every 20 ms for at
        // most 15 seconds.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline && !std::filesystem::exists(port_file))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        port = std::atoi(read_file(port_file).c_str());
        // On failure pid stays set, so the destructor still ends and reaps the child.
        if (port <= 0) why = "the HTTPS server did not start";
        return port > 0;
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
    // The path is relative to the served root and has no leading slash. Files can be added or
    // changed while the server runs.
    void put(const std::string& path, const std::string& text) const {
        write_file(root + "/" + path, text);
    }
    ~HttpsServer() {
        if (pid > 0) {
            // The child is waited for after the signal, so it is gone before the folder is removed
            // and leaves no zombie.
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Starts the server or fails the test.
#define QH_START_HTTPS(server)                                                                     \
    update_test::HttpsServer server;                                                               \
    {                                                                                              \
        std::string why;                                                                           \
        ASSERT_TRUE(server.start(why)) << why;                                                     \
    }

} // namespace update_test
