/*
 * Decides whether a program file is signed by an expected publisher. file_signer_verify_as has
 * WinVerifyTrust check the signature and keep its state open, signer_name_equals reads the
 * signer's name out of that state, and a second WinVerifyTrust call closes it. Both the signature
 * and the name must pass; file_signer_verify does the same with the configured name.
 */
#include "windows/host/file_signer_win32.h"

#include "windows/host/host_settings.h"
#include "windows/host/win_util_win32.h"

#include <cstdlib>
#include <cstring>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

namespace {

// The first signer's simple display name from the verified state; false when any link is
// missing.
bool signer_name_equals(HANDLE state_data, const char* trusted_name) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state_data);
    CRYPT_PROVIDER_SGNR* signer =
        provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (!cert || !cert->pCert) return false;
    wchar_t name[257] = {};
    DWORD n = CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 257);
    // The count includes the terminator, so 1 stands for an empty name.
    if (n <= 1 || n > 257) return false;
    name[256] = L'\0';
    char* utf8 = win_wide_to_utf8(name);
    bool same = utf8 && std::strcmp(utf8, trusted_name) == 0;
    std::free(utf8);
    return same;
}

} // namespace

bool file_signer_verify_as(const wchar_t* path, HANDLE file, const char* trusted_name,
                           LONG* trust) {
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = path;
    info.hFile = file;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    // VERIFY keeps the provider's state in hWVTStateData after the call, where signer_name_equals
    // needs it.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // Receives the raw result, so it can be ERROR_SUCCESS while the function returns false over
    // the name.
    if (trust) *trust = result;
    // The name is read only after a successful verification and must be read before the close
    // below, which ends the state's life.
    bool trusted = result == ERROR_SUCCESS && trusted_name && *trusted_name &&
                   signer_name_equals(data.hWVTStateData, trusted_name);
    // The state is closed whatever the verification gave, or the provider's data stays behind.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return trusted;
}

bool file_signer_verify(const wchar_t* path, HANDLE file) {
    return file_signer_verify_as(path, file, host_setting_trusted_signer, nullptr);
}
