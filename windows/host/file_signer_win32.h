// The Authenticode check of every downloaded program: the system's trust provider verifies the
// signature (revocation for the chain without its root), and the first signer's certificate
// must carry the trusted signer's simple display name exactly.
#pragma once

#include <windows.h>

// With the build's trusted signer name; an empty name trusts nothing.
bool file_signer_verify(const wchar_t* path, HANDLE file);
// With an explicit name; `trust` (when given) receives WinVerifyTrust's result.
bool file_signer_verify_as(const wchar_t* path, HANDLE file, const char* trusted_name, LONG* trust);
