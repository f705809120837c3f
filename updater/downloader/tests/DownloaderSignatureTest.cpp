/*
 * Checks the installer's signature test against files signed by throwaway certificates.
 * DownloaderVerifyTrust covers the image hash, signature and chain, and DownloaderVerifyInstaller
 * adds the signer's name. The files and the trust store come from DownloaderTestWorld.
 */
#include "DownloaderSignature.h"

#include <gtest/gtest.h>

#include "DownloaderTestSupport.h"

namespace {

// The long name appends " Europe" to the expected signer and the short one lacks its last
// character, so a prefix match in either direction would fail here.
TEST(DownloaderSignatureTest, VerdictAgreesWithOsslsigncodeAndNeedsTheWholeSignerName) {
  const DownloaderTestWorld& w = DownloaderTestWorld::Get();
  if (!w.pkiMade) GTEST_SKIP() << "openssl or osslsigncode could not make the test signatures";
  const struct {
    std::string file;
    bool trusted;   // image hash, signature and chain
    bool accepted;  // and the signer's name
  } cases[] = {
      {w.good, true, true},      {w.tampered, false, false}, {w.unsignedPe, false, false},
      {w.otherCa, false, false}, {w.longName, true, false},  {w.shortName, true, false},
  };
  for (const auto& c : cases) {
    // osslsigncode gives an independent verdict, which also shows that the test files are what the
    // table claims.
    const bool tool = RunCommand("osslsigncode verify -CAfile " + w.caFile + " -in " + c.file) == 0;
    EXPECT_EQ(tool, c.trusted) << "osslsigncode on " << c.file;
    EXPECT_EQ(DownloaderVerifyTrust(Wide(c.file)), c.trusted) << c.file;
    EXPECT_EQ(DownloaderVerifyInstaller(Wide(c.file)), c.accepted) << c.file;
  }
  EXPECT_EQ(std::string(QLN_UPDATE_SIGNER_NAME).size(), 35u);
  EXPECT_FALSE(DownloaderVerifyInstaller(Wide(w.root + "/missing.exe")));
}

TEST(DownloaderSignatureTest, TrustComesFromTheDefaultPaths) {
  const DownloaderTestWorld& w = DownloaderTestWorld::Get();
  if (!w.pkiMade) GTEST_SKIP() << "openssl or osslsigncode could not make the test signatures";
  // Naming the other CA as the trust store turns the verdicts around.
  setenv("SSL_CERT_FILE", (w.pki + "/other-ca.pem").c_str(), 1);
  EXPECT_FALSE(DownloaderVerifyTrust(Wide(w.good)));
  EXPECT_TRUE(DownloaderVerifyTrust(Wide(w.otherCa)));
  // Puts the world's CA back for the tests that follow in this process.
  setenv("SSL_CERT_FILE", w.caFile.c_str(), 1);
  EXPECT_TRUE(DownloaderVerifyTrust(Wide(w.good)));
}

}  // namespace
