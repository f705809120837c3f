#pragma once

#include <string>

// Authenticode checks of a downloaded PE installer.

// The embedded signature's signer certificate has exactly the expected subject CN.
bool DownloaderCheckSigner(const std::u16string& path, const std::u16string& expectedName);
bool DownloaderCheckSigner(const std::u16string& path);
// The image hash matches the signed one, the PKCS#7 signature holds, and the signer chains to
// the trust store of OpenSSL's default paths (SSL_CERT_FILE, SSL_CERT_DIR) for code signing.
bool DownloaderVerifyTrust(const std::u16string& path);
// DownloaderCheckSigner, then DownloaderVerifyTrust.
bool DownloaderVerifyInstaller(const std::u16string& path);
