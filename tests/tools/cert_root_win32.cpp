// Adds a PEM certificate to the local machine's "Root" store of the prefix, so that WinHTTP
// trusts a test server.
//
//   cert_root_win32 add CERT.pem
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <windows.h>

#include <wincrypt.h>

namespace {

// Reads the whole file and decodes its PEM text to DER in two calls: the first, without a buffer,
// only yields the size, the second fills the vector. The header flag makes text without BEGIN and
// END lines fail.
bool der_read(const char* path, std::vector<BYTE>& der) {
    FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    std::string pem;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        pem.append(buffer, n);
    std::fclose(file);
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr))
        return false;
    der.resize(size);
    return CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size,
                                nullptr, nullptr);
}

} // namespace

// Exit status: 0 added, 1 the store refused the certificate, 2 bad usage, 3 the file was
// unreadable or not PEM, 4 the store could not be opened.
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    if (std::strcmp(argv[1], "add") != 0) return 2;
    std::vector<BYTE> der;
    if (!der_read(argv[2], der)) return 3;
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!store) return 4;
    // Replacing an existing entry lets a repeated run with the same certificate succeed.
    bool ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                               static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
    return ok ? 0 : 1;
}
