// quernctl's connection to the API endpoint: the Unix socket of quernhavend on Linux, the
// per-user named pipe of Quern Haven on Windows. One connection carries one request.
#pragma once

#include <cstdint>
#include <string>

struct CtlApiConnection {
    intptr_t handle = -1; // a descriptor (Linux) or a HANDLE (Windows); -1 when closed

    CtlApiConnection() = default;
    CtlApiConnection(const CtlApiConnection&) = delete;
    CtlApiConnection& operator=(const CtlApiConnection&) = delete;
    ~CtlApiConnection();
};

// Opens the connection to the API endpoint. False with the user-facing message.
bool ctl_api_connect(CtlApiConnection& connection, std::string& error);
// Writes every byte, in pieces. False on failure, with the system's last error set.
bool ctl_api_write(CtlApiConnection& connection, const uint8_t* bytes, uint64_t n);
// Reads exactly n bytes, in pieces. False on failure or an early end of the stream, with the
// system's last error set.
bool ctl_api_read(CtlApiConnection& connection, uint8_t* bytes, uint64_t n);
void ctl_api_close(CtlApiConnection& connection);

// `error` = prefix followed by the system's text for its last error.
void ctl_error_with_system_text(std::string& error, const char* prefix);
// Marks the last error as "the answer frame is invalid" for the next system text.
void ctl_set_invalid_data_error();
