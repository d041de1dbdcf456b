// The endpoint-names text that QuernSSH reads from "endpoints.d": a header line, then three
// lines per endpoint (the target, the group, the display name). The daemon, the container
// engine and the Windows host all write it; a record that breaks the limits is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr const char* endpoint_names_header = "quernssh-endpoints-v2\n";
constexpr size_t endpoint_names_max = 65536;

// A new text holding only the header line.
void endpoint_names_begin(std::string& text);
// "unix <path>", group, name. False (nothing added) when the record breaks the limits.
bool endpoint_names_add_unix(std::string& text, std::string_view socket_path,
                             std::string_view group, std::string_view name);
// "pipe <pipe path>", group, name (a named pipe carries no port). False (nothing added) when
// the record breaks the limits.
bool endpoint_names_add_pipe(std::string& text, std::string_view pipe_path, std::string_view group,
                             std::string_view name);
// "tcp <host> <port>", group, name. False (nothing added) when the record breaks the limits.
bool endpoint_names_add_tcp(std::string& text, std::string_view host, int64_t port,
                            std::string_view group, std::string_view name);
// A TCP endpoint as the host publishes it: an empty host is "localhost", and a loopback
// spelling ("localhost", "127.0.0.1", "::1") gives one record for each of the three.
void endpoint_names_add_tcp_endpoint(std::string& text, std::string_view host, int64_t port,
                                     std::string_view group, std::string_view name);
// The text fits the size limit of the file.
bool endpoint_names_fits(const std::string& text);
