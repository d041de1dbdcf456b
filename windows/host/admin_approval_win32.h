// One administrator command carried out by an elevated copy of the host: a one-time pipe that
// only Administrators and the user may open, the system's elevation prompt for the host's own
// executable with "--apply-admin-command", and the form and the reply over that pipe.
#pragma once

#include "common/byte_buffer.h"

#include <cstdint>
#include <string>
#include <windows.h>

inline constexpr DWORD ADMIN_APPROVAL_WAIT_MS = 120000;
inline constexpr uint32_t ADMIN_REPLY_MIN = 28;
inline constexpr uint32_t ADMIN_REPLY_MAX = 1048576;
inline constexpr const char* ADMIN_PREPARE_FAILED = "Could not prepare administrator setup.";
inline constexpr const char* ADMIN_CANCELLED =
    "Administrator approval was cancelled. Nothing was changed.";
inline constexpr const char* ADMIN_REQUEST_FAILED = "Could not request administrator approval.";
inline constexpr const char* ADMIN_INCOMPLETE =
    "Administrator approval did not complete. Check that UAC used the same Windows account, then "
    "refresh before retrying.";

// Starts the elevated copy of the host with these parameters: 0 and the process, or the
// system's error (ERROR_CANCELLED when the user refused the prompt).
DWORD admin_elevation_start(const std::wstring& parameters, HANDLE* process);
// The start in use: admin_elevation_start, or the test flavour's seam.
extern DWORD (*admin_elevation)(const std::wstring& parameters, HANDLE* process);

// Sends the form to a new elevated copy and reads its control answer into `reply`. The wait
// for the copy also ends when `stop_event` is set, so a stop never waits for a prompt.
bool admin_approval_run(const uint8_t* form, uint64_t length, HANDLE stop_event, ByteBuffer& reply,
                        std::string& message);
