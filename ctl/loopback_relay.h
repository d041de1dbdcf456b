// quernctl relay: a local endpoint only the user can open (a Unix socket, or a named pipe on
// Windows) forwarded to an HTTP server on the loopback interface.
#pragma once

#include <string>

struct RelaySettings {
    std::string listen;      // socket or pipe path
    std::string host, port;  // the server; "[::1]" is kept as "::1"
    std::string header_line; // "Name: value" or empty
};

// Checks the command line (argv[2] on) into `settings`. False with the message in `error`.
bool ctl_relay_parse(int argc, const char* const* argv, RelaySettings& settings,
                     std::string& error);
// Runs the relay; gives the exit status (2 for argument errors, 1 when listening fails).
int ctl_relay_run(int argc, const char* const* argv);
// The platform's listen-path rule: false with the message for a path it cannot listen on.
bool ctl_relay_listen_path_ok(const std::string& path, std::string& error);
// Listens and forwards until killed; gives the exit status of a listening failure.
int ctl_relay_serve(const RelaySettings& settings);
