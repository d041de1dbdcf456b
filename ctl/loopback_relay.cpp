/*
 * Turns the relay's command line into a RelaySettings and hands it to the platform's serve loop.
 * ctl_relay_run parses first; a failure prints the message with the usage text and gives status 2,
 * otherwise the status of ctl_relay_serve is passed on. Parsing collects the raw option values
 * before judging them, then checks the listen path, the target and the optional header in that
 * order. The first check to fail writes the message and ends the parse, so `settings` may be
 * partly filled after a false result.
 */
#include "ctl/loopback_relay.h"

#include "ctl/ctl_platform.h"

#include <cstdio>
#include <cstring>

static const char relay_usage[] =
    "Usage: quernctl relay --listen PATH --to HOST:PORT [--header-from-env VARIABLE]\n"
    "\n"
    "Accepts connections on a Unix socket (or a Windows named pipe such as\n"
    "\\\\.\\pipe\\NAME) that only the current user can open, and forwards them to an\n"
    "HTTP server on the loopback interface. When --header-from-env is given, the\n"
    "variable holds one \"Name: value\" header that is added to every request,\n"
    "replacing any header of the same name sent by the client.\n";

// Keeps service names such as "http" out of the port, which getaddrinfo would otherwise look up.
// Signs, spaces and empty text are refused too.
static bool is_digits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

static bool parse_target(const std::string& to, RelaySettings& settings, std::string& error) {
    // The last colon separates the port, so "[::1]:8080" gives "[::1]" and "8080". Without any
    // colon both parts stay empty and fail the next check.
    size_t colon = to.rfind(':');
    std::string host = colon == std::string::npos ? "" : to.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : to.substr(colon + 1);
    if (host.empty() || host.size() > 63 || port.empty()) {
        error = "--to must be HOST:PORT.";
        return false;
    }
    if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") {
        error = "--to must name a loopback address: 127.0.0.1, localhost, or [::1].";
        return false;
    }
    if (!is_digits(port)) {
        error = "--to must be HOST:PORT.";
        return false;
    }
    // getaddrinfo takes an IPv6 address without its brackets.
    settings.host = host == "[::1]" ? "::1" : host;
    settings.port = port;
    return true;
}

static bool header_from_env(const std::string& variable, RelaySettings& settings,
                            std::string& error) {
    std::string value;
    // The colon search comes before value[0] is read, so an empty value is refused there. A CR or
    // LF would let the variable add more than one header line.
    if (!ctl_platform_getenv(variable.c_str(), value) || value.find(':') == std::string::npos ||
        value[0] == ':' || value.find_first_of("\r\n") != std::string::npos) {
        error = "The --header-from-env variable must hold one \"Name: value\" header.";
        return false;
    }
    settings.header_line = value;
    return true;
}

bool ctl_relay_parse(int argc, const char* const* argv, RelaySettings& settings,
                     std::string& error) {
    std::string to, variable;
    bool has_listen = false, has_to = false, has_variable = false;
    // Options come in pairs from argv[2]. A known option without a value gets the same message as
    // an unknown one, and a repeated option keeps its last value.
    for (int i = 2; i < argc; i += 2) {
        const char* option = argv[i];
        bool known = std::strcmp(option, "--listen") == 0 || std::strcmp(option, "--to") == 0 ||
                     std::strcmp(option, "--header-from-env") == 0;
        if (!known || i + 1 >= argc) {
            error = std::string("Unknown relay argument: ") + option;
            return false;
        }
        if (std::strcmp(option, "--listen") == 0) {
            settings.listen = argv[i + 1];
            has_listen = true;
        } else if (std::strcmp(option, "--to") == 0) {
            to = argv[i + 1];
            has_to = true;
        } else {
            variable = argv[i + 1];
            has_variable = true;
        }
    }
    if (!has_listen || !has_to) {
        error = "--listen and --to are required.";
        return false;
    }
    if (!ctl_relay_listen_path_ok(settings.listen, error)) return false;
    if (!parse_target(to, settings, error)) return false;
    return !has_variable || header_from_env(variable, settings, error);
}

int ctl_relay_run(int argc, const char* const* argv) {
    RelaySettings settings;
    std::string error;
    if (!ctl_relay_parse(argc, argv, settings, error)) {
        std::fprintf(stderr, "%s\n%s", error.empty() ? "Invalid relay arguments." : error.c_str(),
                     relay_usage);
        return 2;
    }
    return ctl_relay_serve(settings);
}
