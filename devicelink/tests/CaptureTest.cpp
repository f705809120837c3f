/*
 * Runs a whole session between the device and the simulated console, then has tshark judge the
 * traffic as an independent decoder. The session's recorded packets are written to a pcap file,
 * tshark prints one tab-separated line per frame, and each line is compared with the raw bytes of
 * the packet at the same index. The comparison therefore rests on tshark seeing exactly one frame
 * per recorded packet, in the same order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "DeviceLinkTestUtil.h"
#include "XpFile.h"

namespace {

using namespace devicelinktest;

// Returns only what the command prints. The exit status is dropped, so a command that could not
// run and one that printed nothing both give an empty string.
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

// Empty fields are kept so that a column keeps its index: "3\t\t7" gives "3", "", "7". A final
// newline adds no row, and empty text gives none.
std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    rows.push_back(fields);
  }
  return rows;
}

class CaptureTest : public ConnectedTest {};

TEST_F(CaptureTest, AStandardDissectorDecodesEverySessionPacketButTheShortInitPackets) {
  if (RunCommand("command -v tshark").empty()) GTEST_SKIP() << "tshark is not installed";
  auto options = ConsoleOptions();
  options.recordedPayload = 1 << 20;
  Connect(options);
  qlnsim::SimConsole::Object object;
  object.size = 100;
  object.source = qlnsim::PatternSource();
  console_->AddObject(5, object);
  ASSERT_EQ(device_->OpenSession(), 0u);
  VectorSink sink;
  ASSERT_EQ(device_->GetObject(&sink, 5, nullptr, 0), 0u);
  PatternStream source(40000);
  ASSERT_EQ(device_->SendObject(&source, nullptr), 0u);
  // Payloads taken straight from a file frame alike.
  PatternFile pattern(70000);
  XpFile file;
  ASSERT_EQ(file.OpenPath(pattern.Path(), XP_FILE_READ, XP_FILE_SHARE_READ), 0u);
  XpFileStreamReader fromFile;
  ASSERT_EQ(fromFile.Attach(&file, 0), 0u);
  ASSERT_EQ(device_->SendObject(&fromFile, nullptr), 0u);
  ASSERT_TRUE(console_->SendProbe());
  MtpIpContainer event(MTP_CONTAINER_EVENT);
  ASSERT_EQ(device_->ReadEvent(event), 0u);
  ASSERT_TRUE(console_->WaitProbeResponses(1, 5000));
  ASSERT_TRUE(console_->SendEvent(0xC104, 0, {1, 2}));
  ASSERT_EQ(device_->ReadEvent(event), 0u);
  ASSERT_EQ(device_->CloseSession(), 0u);
  device_->Disconnect();
  console_->Stop();

  // The process id keeps test processes running at the same time from writing to one another's
  // capture.
  const std::string pcap =
      (std::filesystem::temp_directory_path() / ("mtpip-session-" + std::to_string(::getpid()) + ".pcap")).string();
  const auto packets = console_->Packets();
  ASSERT_TRUE(
      qlnsim::WritePcap(pcap, packets, console_->Port(), console_->ClientCommandPort(), console_->ClientEventPort()));
  // The port has to be mapped to ptpip explicitly, as it is whatever the console listens on. With
  // occurrence=f a field that repeats in a frame yields just its first value. The -e order fixes
  // the indexes used below, from 0 for the frame number to 8 for the expert severity.
  const std::string command = "tshark -r " + pcap + " -d tcp.port==" + std::to_string(console_->Port()) +
                              ",ptpip -T fields -E occurrence=f -e frame.number -e ptpip.pktType -e ptpip.opcode"
                              " -e ptpip.respcode -e ptpip.eventcode -e ptpip.transactionID -e ptpip.datalen"
                              " -e _ws.malformed -e _ws.expert.severity 2>/dev/null";
  const auto rows = Rows(RunCommand(command));
  if (!std::getenv("QLN_KEEP_PCAP")) std::filesystem::remove(pcap);
  ASSERT_EQ(rows.size(), packets.size()) << RunCommand(command);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    ASSERT_GE(row.size(), 9u) << i;
    // Base 0 lets stoul take both decimal and 0x-prefixed output.
    EXPECT_EQ(std::stoul(row[1], nullptr, 0), packets[i].type) << "frame " << row[0];
    const bool shortInit = i < 2;  // the console's 24-byte request and 12-byte acknowledgement
    if (shortInit) {
      // The flag is required, not merely tolerated: a dissector that accepted these packets would
      // fail the test.
      EXPECT_FALSE(row[7].empty()) << "frame " << row[0];
    } else {
      EXPECT_TRUE(row[7].empty() && row[8].empty()) << "frame " << row[0] << " flagged: " << row[7] << row[8];
    }
    const auto& bytes = packets[i].bytes;
    switch (packets[i].type) {
      case 6:
        // Codes are little-endian: bytes 0x01, 0x10 make 0x1001.
        EXPECT_EQ(std::stoul(row[2], nullptr, 0), bytes[12] | (bytes[13] << 8)) << i;
        EXPECT_EQ(std::stoul(row[5], nullptr, 0), qlnsim::GetU32(&bytes[14])) << i;
        break;
      case 7:
        EXPECT_EQ(std::stoul(row[2], nullptr, 0), bytes[8] | (bytes[9] << 8)) << i;  // shown as the code
        EXPECT_EQ(std::stoul(row[5], nullptr, 0), qlnsim::GetU32(&bytes[10])) << i;
        break;
      case 8: EXPECT_EQ(std::stoul(row[4], nullptr, 0), 0xC104u) << i; break;
      case 9:
        EXPECT_EQ(std::stoul(row[5], nullptr, 0), qlnsim::GetU32(&bytes[8])) << i;
        EXPECT_EQ(std::stoull(row[6], nullptr, 0), qlnsim::GetU32(&bytes[12])) << i;
        break;
      default: break;
    }
  }
}

}  // namespace
