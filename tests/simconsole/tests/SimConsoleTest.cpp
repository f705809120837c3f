/*
 * Checks the responder from outside, with the gphoto2 command-line client opening a session over
 * loopback, and the string reader on a handmade buffer.
 */
#include "SimConsole.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Returns the command's standard output; a failed popen looks the same as a silent command, and
// the exit status is dropped.
std::string RunCommand(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

TEST(SimConsoleTest, AThirdPartyInitiatorOpensASessionInStandardMode) {
  if (RunCommand("command -v gphoto2").empty()) GTEST_SKIP() << "gphoto2 is not installed";
  qlnsim::SimConsole::Options options;
  options.standardMode = true;
  options.port = 15740;
  qlnsim::SimConsole console(options);
  if (console.Port() == 0) GTEST_SKIP() << "the standard PTP/IP port is in use";
  // The timeout ends a hung client after 60 seconds, and 2>&1 brings its errors into the failure
  // messages below.
  const std::string output = RunCommand(
      "HOME=/tmp timeout 60 gphoto2 --camera 'PTP/IP Camera' --port ptpip:127.0.0.1:" + std::to_string(console.Port()) +
      " --summary 2>&1");
  bool opened = false;
  for (const auto& operation : console.Operations()) opened |= operation.code == 0x1002;
  EXPECT_TRUE(opened) << output;
  EXPECT_EQ(console.SessionId(), 1u) << output;
  EXPECT_NE(output.find("Tarq"), std::string::npos) << output;
}

TEST(SimConsoleTest, PcStringsAreReadByTheConsolesRule) {
  // The count 2 leaves out the NUL, which takes bytes 5 and 6. Byte 7 is then a count of 0 with
  // nothing after it.
  const std::uint8_t bytes[] = {2, 'o', 0, 'k', 0, 0, 0, 0};
  qlnsim::Reader reader(bytes, sizeof bytes);
  EXPECT_EQ(reader.PcString(), u"ok");
  EXPECT_TRUE(reader.ok);
  EXPECT_EQ(reader.PcString(), u"");
  EXPECT_FALSE(reader.ok);  // the second one lacks its NUL
}

}  // namespace
