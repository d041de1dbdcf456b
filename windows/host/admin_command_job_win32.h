// The elevated copy's job (--apply-admin-command PIPE SID): receive one administrator request
// over the host's one-time pipe, apply it in the administrator scope and answer the control
// answer. The exit code tells the host why nothing was applied.
#pragma once

#include <cstdint>

inline constexpr int ADMIN_EXIT_NOT_ALLOWED = 5; // not elevated, session 0, another user
inline constexpr int ADMIN_EXIT_BAD_PIPE = 87;   // outside the administrator-apply names
inline constexpr int ADMIN_EXIT_EXCHANGE = 13;   // foreign session, bad length, failed transfer
inline constexpr uint32_t ADMIN_REQUEST_MAX = 2097152;
inline constexpr const wchar_t* ADMIN_APPLY_PIPE_PREFIX =
    L"\\\\.\\pipe\\org.quernhaven.admin-apply-";

int admin_command_job(const wchar_t* pipe, const wchar_t* sid);
