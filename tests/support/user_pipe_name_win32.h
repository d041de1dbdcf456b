// The per-user API pipe name, worked out independently of the product:
// \\.\pipe\org.quernhaven.quernhavend.<the user's SID, lower case>; "" when it cannot be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <windows.h>

#include <sddl.h>

inline std::wstring user_pipe_name() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<uint8_t> buffer(size ? size : 1);
    bool ok = size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    wchar_t* sid = nullptr;
    if (!ok ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid))
        return L"";
    std::wstring name = std::wstring(L"\\\\.\\pipe\\org.quernhaven.quernhavend.") + sid;
    LocalFree(sid);
    // A SID is ASCII.
    for (wchar_t& c : name) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return name;
}
