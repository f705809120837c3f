/*
 * Gives the device tests a known host GUID and device id, scoped changes to the time-outs,
 * fixtures, and sources and sinks of known bytes. The fixtures build on each other: the registry
 * starts first, then a simulated console, then the device that connects to it, and they come down
 * in reverse. The pattern helpers share the simulator's byte function, so a test can check data by
 * its offset without a stored copy.
 */
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "IpDevice.h"
#include "MtpIpDeviceImpl.h"
#include "SimConsole.h"
#include "XpTextConv.h"

namespace devicelinktest {

// The same GUID as the bytes below, which follow the order of the text: 00112233 gives 00 11 22
// 33, with no group swapped.
inline const XpString kHostGuid(u"00112233-4455-6677-8899-aabbccddeeff");
inline const std::array<std::uint8_t, 16> kHostGuidBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
inline const XpString kDeviceId(u"0123456789abcdef0123456789abcdef");

inline qlnsim::SimConsole::Options ConsoleOptions() {
  qlnsim::SimConsole::Options options;
  options.expectedGuid = kHostGuidBytes;
  return options;
}

// Shortens every transport time-out "second" for its lifetime.
class ShortTimeouts {
 public:
  // The old unit is read before the body replaces it, so nested lifetimes unwind to the right
  // value.
  explicit ShortTimeouts(std::chrono::milliseconds unit) : saved_(IpDeviceGetTimeoutUnit()) {
    IpDeviceSetTimeoutUnitForTesting(unit);
  }
  ~ShortTimeouts() { IpDeviceSetTimeoutUnitForTesting(saved_); }

 private:
  std::chrono::milliseconds saved_;
};

// The connect's deadline for one test, restored after it.
class ShortConnect {
 public:
  explicit ShortConnect(std::chrono::milliseconds time) { MtpIpSetConnectTimeForTesting(time); }
  // Goes back to the constant, not to the value found before, so lifetimes must not nest: an inner
  // one would end the outer one's setting early.
  ~ShortConnect() { MtpIpSetConnectTimeForTesting(MTPIP_CONNECT_TIME); }
  ShortConnect(const ShortConnect&) = delete;
  ShortConnect& operator=(const ShortConnect&) = delete;
};

// A fresh transport registry per test.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Initializing a registry that is already up returns IP_WRONG_STATE, so one left over is ended
    // first.
    IpDeviceRegistryTerminate();
    ASSERT_EQ(IpDeviceRegistryInitialize(), 0u);
  }
  void TearDown() override { IpDeviceRegistryTerminate(); }
};

// An initiator connected to a simulated console.
class ConnectedTest : public RegistryTest {
 protected:
  void Connect(qlnsim::SimConsole::Options options = ConsoleOptions()) {
    console_ = std::make_unique<qlnsim::SimConsole>(options);
    device_ = std::make_unique<MtpIpDeviceImpl>(console_->Address(), console_->Port(), kDeviceId, kHostGuid);
    ASSERT_EQ(device_->Initialize(), 0u);
    ASSERT_EQ(device_->Connect(), 0u);
    ASSERT_TRUE(console_->WaitConnected(5000));
  }
  void TearDown() override {
    // The device goes while the console still runs and the registry still exists; those two
    // follow.
    device_.reset();
    if (console_) console_->Stop();
    RegistryTest::TearDown();
  }
  // The packets of one direction on the command channel, from the first operation on.
  std::vector<qlnsim::RecordedPacket> CommandPackets(bool fromPc) {
    std::vector<qlnsim::RecordedPacket> result;
    for (auto& packet : console_->Packets()) {
      // Type 6 is the operation request; the handshake packets have lower types and drop out here.
      if (packet.channel == 0 && packet.fromPc == fromPc && packet.type >= 6) result.push_back(packet);
    }
    return result;
  }

  std::unique_ptr<qlnsim::SimConsole> console_;
  std::unique_ptr<MtpIpDeviceImpl> device_;
};

// Memory sink for data phases.
class VectorSink : public IXpStream {
 public:
  std::int64_t GetSize() override { return static_cast<std::int64_t>(bytes.size()); }
  XpResult Write(const void* buffer, std::uint64_t count, std::uint64_t* written) override {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    bytes.insert(bytes.end(), p, p + count);
    if (written) *written = count;
    return 0;
  }
  std::vector<std::uint8_t> bytes;
};

// The simulator's pattern as a source of the given size.
class PatternStream : public IXpStream {
 public:
  explicit PatternStream(std::uint64_t size) : size_(size) {}
  std::int64_t GetSize() override { return static_cast<std::int64_t>(size_); }
  // Cuts a read at the end and reports the end as an error, not as zero bytes: with size 10 and
  // position 8, a read of 4 gives 2, and the next returns XP_E_OUT_OF_RANGE without setting *read.
  XpResult Read(void* buffer, std::uint64_t count, std::uint64_t* read) override {
    const std::uint64_t left = size_ - static_cast<std::uint64_t>(position_);
    if (left == 0) return XP_E_OUT_OF_RANGE;
    if (count > left) count = left;
    auto* p = static_cast<std::uint8_t*>(buffer);
    for (std::uint64_t i = 0; i < count; ++i) p[i] = qlnsim::PatternByte(static_cast<std::uint64_t>(position_) + i);
    position_ += static_cast<std::int64_t>(count);
    if (read) *read = count;
    return 0;
  }

 private:
  std::uint64_t size_;
};

// The offset lets a part from the middle of the pattern be checked. An empty vector passes, so the
// size needs its own check.
inline bool IsPattern(const std::vector<std::uint8_t>& bytes, std::uint64_t offset = 0) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != qlnsim::PatternByte(offset + i)) return false;
  }
  return true;
}

// A file of the simulator's pattern, removed at the end of the test.
class PatternFile {
 public:
  // The process id in the name keeps parallel test processes apart, but two files of one size in
  // the same process would share a path.
  explicit PatternFile(std::uint64_t size)
      : path_(std::filesystem::temp_directory_path() /
              ("mtpip-send-" + std::to_string(::getpid()) + "-" + std::to_string(size))) {
    std::vector<char> bytes(size);
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(qlnsim::PatternByte(i));
    std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  }
  ~PatternFile() { std::filesystem::remove(path_); }
  XpString Path() const { return XpStringFromUtf8StdString(path_.string()); }
  const std::filesystem::path& FsPath() const { return path_; }
  void Shrink(std::uint64_t size) const { std::filesystem::resize_file(path_, size); }

 private:
  std::filesystem::path path_;
};

}  // namespace devicelinktest
