/*
 * Drives MtpIpDeviceImpl over real connections against a simulated console and checks both the
 * results and the packets on the wire. Most tests call Connect, script the console with objects or
 * per-operation handlers, run one device operation, and then inspect the sink, the last response
 * or the console's packet record. Handlers must be set after Connect, because it sets up the
 * console they belong to, and before the operation they answer. Receives are run with a plain
 * copying sink and with one that takes several pieces at once; sends are run from memory and from
 * files, and the two must look the same on the wire.
 */
#include "MtpIpDeviceImpl.h"

#include <gtest/gtest.h>

#include <thread>

#include "XpFile.h"

#include "DeviceLinkTestUtil.h"

namespace {

using namespace devicelinktest;
using qlnsim::Bytes;
using qlnsim::Operation;
using qlnsim::Session;
using qlnsim::SimConsole;

class MtpIpDeviceTest : public ConnectedTest {};

// The content follows from the offset alone, so IsPattern can check received bytes without a
// second copy of the object.
SimConsole::Object PatternObject(std::uint64_t size) {
  SimConsole::Object object;
  object.size = size;
  object.source = qlnsim::PatternSource();
  return object;
}

// A sink that takes many pieces at once; the `failAt`-th call (from 1) fails.
class PieceSink : public VectorSink, public IMtpPieceSink {
 public:
  // Calls are counted from 1, so the default of 0 never matches and the sink never fails.
  explicit PieceSink(int failAt = 0) : failAt_(failAt) {}
  // The failing call stores nothing, and calls still counts it. Pieces go through the inherited
  // Write in order, so bytes ends up the same as with a copying sink.
  XpResult WritePieces(const iovec* pieces, std::size_t count) override {
    if (++calls == failAt_) return XP_E_DISK_FULL;
    for (std::size_t i = 0; i < count; ++i) Write(pieces[i].iov_base, pieces[i].iov_len, nullptr);
    return 0;
  }
  int calls = 0;

 private:
  int failAt_;
};

// The real transport, but each look at the held bytes shows at most `viewLimit` of them (never
// fewer than asked for): packet headers and payloads then end a view at any offset.
std::size_t viewLimit = 0;
class NarrowViewIpDevice : public IpDeviceImpl {
 public:
  using IpDeviceImpl::IpDeviceImpl;
  std::uint32_t Peek(std::uint32_t channel, std::size_t minimum, const std::uint8_t** bytes,
                     std::size_t* count) override {
    const std::uint32_t r = IpDeviceImpl::Peek(channel, minimum, bytes, count);
    // With 100 bytes held and 8 asked for, a limit of 1 shows 8 and a limit of 12 shows 12. Going
    // below the minimum would break what the caller was promised by IP_OK.
    if (r == IP_OK) *count = std::min(*count, std::max(minimum, viewLimit));
    return r;
  }
};
XpSharedPtr<IIpDevice> MakeNarrowViewIpDevice(std::uint32_t address) {
  return XpSharedPtr<IIpDevice>(new NarrowViewIpDevice(address));
}
// Puts the narrow transport in place for one scope. It has to exist before Connect, since the
// factory only affects transports made after it is set, and the limit is a global that devices
// read on each look.
class NarrowViews {
 public:
  explicit NarrowViews(std::size_t limit) {
    viewLimit = limit;
    IpDeviceRegistrySetFactoryForTesting(MakeNarrowViewIpDevice);
  }
  // Takes the factory out again, so that later tests do not get narrowed transports.
  ~NarrowViews() { IpDeviceRegistrySetFactoryForTesting(nullptr); }
};

// The first transaction and the first session are both 1, and Reconnect must carry both counters
// on to 2 instead of starting over.
TEST_F(MtpIpDeviceTest, HandshakeAndSessionsNumberFromOne) {
  Connect();
  ASSERT_EQ(device_->OpenSession(), 0u);
  EXPECT_EQ(console_->SessionId(), 1u);
  auto operations = console_->Operations();
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(operations[0].transactionId, 1u);
  EXPECT_EQ(operations[0].dataPhaseInfo, 1u);
  // The short init packets as the console expects them.
  auto packets = console_->Packets();
  ASSERT_GE(packets.size(), 4u);
  EXPECT_EQ(packets[0].bytes.size(), 24u);
  // Integers are little-endian with the total length first: length 12, type 2, then the connection
  // number 1, which the next packet has to repeat to tie the event channel to this command
  // channel.
  EXPECT_EQ(packets[1].bytes, (std::vector<std::uint8_t>{12, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(packets[2].bytes, (std::vector<std::uint8_t>{12, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(packets[3].bytes, (std::vector<std::uint8_t>{8, 0, 0, 0, 4, 0, 0, 0}));

  ASSERT_EQ(device_->Reconnect(), 0u);
  EXPECT_EQ(console_->SessionId(), 2u);
  EXPECT_EQ(console_->Operations().back().transactionId, 2u);
}

// Initialize succeeds in each case; the refusal has to come from Connect, where the
// acknowledgement is read.
TEST_F(MtpIpDeviceTest, HandshakeFaultsAreRefused) {
  struct {
    const char* name;
    std::vector<std::uint8_t> ack;
    XpResult expected;
  } cases[] = {
      {"36-byte ack", Bytes().U32(1).Raw(std::vector<std::uint8_t>(24, 0x41).data(), 24).Packet(2), MTP_E_BAD_PACKET},
      {"init fail", Bytes().U32(1).Packet(5), MTP_E_BAD_PACKET},
      {"event ack", Bytes().Packet(4), MTP_E_BAD_PACKET},
      {"ack longer than the buffer", Bytes().U32(1).Raw(std::vector<std::uint8_t>(0x8000, 0).data(), 0x8000).Packet(2),
       MTP_E_TOO_LARGE},
  };
  for (const auto& c : cases) {
    auto options = ConsoleOptions();
    options.commandAck = c.ack;
    // Each case gets its own console and device, so a refused handshake leaves nothing behind for
    // the next one.
    SimConsole console(options);
    MtpIpDeviceImpl device(console.Address(), console.Port(), kDeviceId, kHostGuid);
    ASSERT_EQ(device.Initialize(), 0u) << c.name;
    EXPECT_EQ(device.Connect(), c.expected) << c.name;
  }
  // A console that does not know the PC's GUID hangs up.
  auto options = ConsoleOptions();
  // One changed byte is enough for the mismatch. Only failure as such is checked, not a particular
  // code.
  options.expectedGuid[0] = 0x99;
  SimConsole stranger(options);
  MtpIpDeviceImpl device(stranger.Address(), stranger.Port(), kDeviceId, kHostGuid);
  ASSERT_EQ(device.Initialize(), 0u);
  EXPECT_NE(device.Connect(), 0u);
}

TEST_F(MtpIpDeviceTest, DataInArrivesWholeForEveryPacketBoundary) {
  Connect();
  // A packet of 0x8000 bytes has a 12-byte header and so 32756 bytes of payload. The sizes lie on
  // and just past that limit, on and just past 0x8000 itself, and go up to many packets.
  const std::uint64_t sizes[] = {0, 1, 32756, 32757, 0x8000, 0x8001, 70000, 3u << 20};
  std::uint32_t handle = 100;
  for (std::uint64_t size : sizes) {
    console_->AddObject(++handle, PatternObject(size));
    VectorSink sink;
    // The last argument is the size the caller expects; 0 sets no such minimum, so an empty object
    // succeeds too.
    ASSERT_EQ(device_->GetObject(&sink, handle, nullptr, 0), 0u) << size;
    EXPECT_EQ(sink.bytes.size(), size);
    EXPECT_TRUE(IsPattern(sink.bytes)) << size;
  }
}

TEST_F(MtpIpDeviceTest, DataInToAPieceSinkArrivesWholeWhereverTheTransportsViewsEnd) {
  // Views ending inside the 8 bytes read first, inside the transaction number, right after a
  // header, inside a payload, and one byte either side of a packet.
  const std::size_t limits[] = {1, 5, 8, 11, 12, 13, 1000, 0x7FFF, 0x8000, 0x8001, 70001};
  const std::uint64_t sizes[] = {1, 32757, 3 * 32756 + 5};
  for (std::size_t limit : limits) {
    // Declared before Connect so that the device made there gets the narrowed transport; each
    // round replaces the limit.
    NarrowViews views(limit);
    Connect();
    std::uint32_t handle = 100;
    for (std::uint64_t size : sizes) {
      console_->AddObject(++handle, PatternObject(size));
      PieceSink sink;
      ASSERT_EQ(device_->GetObject(&sink, handle, nullptr, 0), 0u) << limit << " " << size;
      EXPECT_EQ(sink.bytes.size(), size) << limit << " " << size;
      EXPECT_TRUE(IsPattern(sink.bytes)) << limit << " " << size;
      // Shows that the device really used WritePieces; without this the test would also pass
      // through plain Write.
      EXPECT_GT(sink.calls, 0);
    }
  }
}

// After the sink's failure the same connection is used for a second object, which only works if
// the remaining packets of the first are recognised by their transaction and discarded.
TEST_F(MtpIpDeviceTest, APieceSinkThatFailsAbortsTheReceiveAndTheNextOneReadsInStep) {
  for (int failAt : {1, 2, 3}) {
    NarrowViews views(40000);
    Connect();
    // 196545 bytes spread over several views of 40000, so a third call to the sink does take
    // place.
    console_->AddObject(1, PatternObject(6 * 32756 + 9));
    PieceSink failing(failAt);
    EXPECT_EQ(device_->GetObject(&failing, 1, nullptr, 0), MTP_E_ABORTED) << failAt;
    // No further piece may be offered once the sink has failed.
    EXPECT_EQ(failing.calls, failAt);
    // What the console still sends for the ended transaction is dropped.
    console_->AddObject(2, PatternObject(70000));
    PieceSink sink;
    ASSERT_EQ(device_->GetObject(&sink, 2, nullptr, 0), 0u) << failAt;
    EXPECT_EQ(sink.bytes.size(), 70000u);
    EXPECT_TRUE(IsPattern(sink.bytes));
  }
}

// Checks the framing itself: one request, one START_DATA with the total, then full packets, with
// END_DATA carrying the rest. For 70000 bytes that is 32756 + 32756 + 4488.
TEST_F(MtpIpDeviceTest, DataOutIsFramedInPacketsOfAtMost0x8000Bytes) {
  Connect();
  struct {
    std::uint64_t size;
    std::vector<std::uint32_t> payloads;  // DATA ..., END_DATA
  } cases[] = {
      {0, {}},
      {1, {1}},
      {32756, {32756}},
      {32757, {32756, 1}},
      {0x8000, {32756, 12}},
      {0x8001, {32756, 13}},
      {70000, {32756, 32756, 4488}},
  };
  for (const auto& c : cases) {
    // The console's record grows over the whole connection, so the packets of earlier cases are
    // counted first and cut off below.
    const std::size_t before = CommandPackets(true).size();
    PatternStream source(c.size);
    ASSERT_EQ(device_->SendObject(&source, nullptr), 0u) << c.size;
    auto object = console_->GetObject(0);
    EXPECT_EQ(object.receivedSize, c.size);
    EXPECT_TRUE(IsPattern(object.received)) << c.size;
    auto packets = CommandPackets(true);
    packets.erase(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(before));
    // The 2 stands for the request and START_DATA. An empty object has these two alone, with no
    // END_DATA after them.
    ASSERT_EQ(packets.size(), 2 + c.payloads.size()) << c.size;
    EXPECT_EQ(packets[0].type, MTPIP_OPERATION_REQUEST);
    EXPECT_EQ(qlnsim::GetU32(&packets[0].bytes[8]), 2u);  // data goes out
    EXPECT_EQ(packets[1].type, MTPIP_START_DATA);
    // In START_DATA the total follows 8 bytes of length and type and 4 of transaction id, hence
    // offset 12.
    EXPECT_EQ(qlnsim::GetU32(&packets[1].bytes[12]), c.size);
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      EXPECT_EQ(packets[2 + i].length, c.payloads[i] + 12) << c.size << " packet " << i;
      EXPECT_EQ(packets[2 + i].type, i + 1 == c.payloads.size() ? MTPIP_END_DATA : MTPIP_DATA);
      // The transaction id lies at 8 in data packets but at 14 in a request, behind the 4-byte
      // data phase field and the 2-byte code.
      EXPECT_EQ(qlnsim::GetU32(&packets[2 + i].bytes[8]), qlnsim::GetU32(&packets[0].bytes[14]));
    }
  }
  PatternStream large(3u << 20);
  ASSERT_EQ(device_->SendObject(&large, nullptr), 0u);
  auto object = console_->GetObject(0);
  EXPECT_EQ(object.receivedSize, 3u << 20);
  EXPECT_TRUE(IsPattern(object.received));
}

TEST_F(MtpIpDeviceTest, EventsCarryUpToThreeParametersAndLongPacketsAreRefused) {
  Connect();
  // Runs one past the limit: with four parameters sent, the event still succeeds and reports
  // three.
  for (std::uint32_t count = 0; count <= 4; ++count) {
    std::vector<std::uint32_t> params;
    for (std::uint32_t i = 0; i < count; ++i) params.push_back(0x100 + i);
    ASSERT_TRUE(console_->SendEvent(static_cast<std::uint16_t>(0xC101 + count), 0, params));
    MtpIpContainer event(MTP_CONTAINER_EVENT);
    ASSERT_EQ(device_->ReadEvent(event), 0u) << count;
    EXPECT_EQ(event.GetCode(), 0xC101 + count);
    EXPECT_EQ(event.GetParamCount(), std::min<std::uint32_t>(count, 3));
  }
  ASSERT_TRUE(console_->SendProbe());
  MtpIpContainer probe(MTP_CONTAINER_EVENT);
  ASSERT_EQ(device_->ReadEvent(probe), 0u);
  // A probe comes back as a successful read with code 0, so callers must not take each success for
  // a real event. The device answers the probe itself.
  EXPECT_EQ(probe.GetCode(), 0);
  EXPECT_TRUE(console_->WaitProbeResponses(1, 5000));

  // 40 bytes do not fit the 36-byte event buffer; the event channel is lost.
  const auto longEvent = Bytes().U16(0xC104).U32(0).U32(1).U32(2).U32(3).U32(4).U32(5).U32(6).U16(0).Packet(8);
  ASSERT_EQ(longEvent.size(), 40u);
  ASSERT_TRUE(console_->SendEventRaw(longEvent));
  MtpIpContainer event(MTP_CONTAINER_EVENT);
  EXPECT_EQ(device_->ReadEvent(event), MTP_E_TOO_LARGE);
  // The oversized packet was not consumed, so the channel can no longer be read in step and later
  // reads fail at once with a different code.
  EXPECT_EQ(device_->ReadEvent(event), MTP_E_CONNECTION_LOST);
  // The command channel is not touched.
  EXPECT_EQ(device_->OpenSession(), 0u);
}

TEST_F(MtpIpDeviceTest, ASilentConsoleIsLostAfterTheTimeout) {
  // Set before Connect, so that the waits below take a fraction of a second.
  ShortTimeouts shortTimeouts(std::chrono::milliseconds(20));
  Connect();
  MtpIpContainer event(MTP_CONTAINER_EVENT);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device_->ReadEvent(event), MTP_E_CONNECTION_LOST);
  // The lower bound shows that the read really waited and did not fail straight away.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(device_->ReadEvent(event), MTP_E_CONNECTION_LOST);  // the event channel stays lost

  // Accepts the operation and never answers, which leaves the device waiting for a response.
  console_->SetHandler(0x1002, [](Session&, const Operation&) {});
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(device_->OpenSession(), MTP_E_CONNECTION_LOST);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  // A command channel that has timed out stays lost; the close is not tried on a fresh connection.
  EXPECT_EQ(device_->CloseSession(), MTP_E_CONNECTION_LOST);
}

TEST_F(MtpIpDeviceTest, ADropMidTransferEndsTheTransferWithAnError) {
  Connect();
  console_->SetHandler(0x1009, [](Session& session, const Operation& operation) {
    // Announces 1 MiB but delivers a single packet of 1000 bytes before hanging up.
    ASSERT_TRUE(session.SendRaw(Bytes().U32(operation.transactionId).U64(1 << 20).Packet(9)));
    std::vector<std::uint8_t> piece(1000, 7);
    ASSERT_TRUE(session.SendRaw(Bytes().U32(operation.transactionId).Raw(piece.data(), piece.size()).Packet(10)));
    session.Drop();
  });
  VectorSink sink;
  EXPECT_EQ(device_->GetObject(&sink, 1, nullptr, 0), MTP_E_ABORTED);  // end of stream
  // Bytes that arrived before the drop stay in the sink; the caller has to discard a partial
  // result.
  EXPECT_EQ(sink.bytes.size(), 1000u);

  Connect();
  console_->SetHandler(0x100D, [](Session& session, const Operation&) { session.Drop(); });
  // The dropped console's socket stays open with a full window, so the send ends by its time-out;
  // a short one keeps the test from waiting out a whole minute.
  ShortTimeouts shortTimeouts(std::chrono::milliseconds(20));
  // Large enough that the send cannot finish into socket buffers after the console has stopped
  // reading.
  PatternStream source(8u << 20);
  EXPECT_NE(device_->SendObject(&source, nullptr), 0u);
}

// Each fault is played to a copying sink and to a piece sink, and both must give the same code and
// the same number of delivered bytes.
TEST_F(MtpIpDeviceTest, MalformedDataPhasesFailCleanly) {
  struct Case {
    const char* name;
    std::function<void(Session&, std::uint32_t id)> reply;
    XpResult expected;
    std::size_t sinkBytes;
  };
  const Case cases[] = {
      {"DATA shorter than its header",
       [](Session& s, std::uint32_t id) {
         s.SendRaw(Bytes().U32(id).U64(5).Packet(9));
         // The packet has 8 + 2 = 10 bytes, two too few for the 12-byte header with its
         // transaction id.
         s.SendRaw(Bytes().U16(0).Packet(10));
       },
       MTP_E_BAD_PACKET, 0},
      {"bytes past the announced total",
       [](Session& s, std::uint32_t id) {
         s.SendRaw(Bytes().U32(id).U64(4).Packet(9));
         // Eight bytes against an announced total of 4. None of them may reach the sink, not even
         // the four that would have fitted.
         s.SendRaw(Bytes().U32(id).U64(0x0102030405060708ull).Packet(12));
       },
       MTP_E_BAD_PACKET, 0},
      {"END_DATA before the announced total",
       [](Session& s, std::uint32_t id) {
         // Sends 50000 of 70000 announced bytes. These are well formed and so reach the sink; the
         // OK response that follows does not make up for the shortfall.
         s.SendData(id, 50000, qlnsim::PatternSource(), 70000);
         s.Respond(0x2001, id);
       },
       MTP_E_ABORTED, 50000},
      {"a packet of another type inside the phase",
       [](Session& s, std::uint32_t id) {
         s.SendRaw(Bytes().U32(id).U64(4).Packet(9));
         s.SendRaw(Bytes().U32(id).Packet(11));
       },
       MTP_E_BAD_PACKET, 0},
      {"a length below eight",
       [](Session& s, std::uint32_t) {
         s.SendRaw({4, 0, 0, 0, 7, 0, 0, 0});
       },
       MTP_E_BAD_PACKET, 0},
      {"a response longer than the command buffer",
       [](Session& s, std::uint32_t) {
         // Announces 0x8010 bytes and sends only the first eight, so the refusal has to come from
         // the length field without waiting for the rest.
         s.SendRaw({0x10, 0x80, 0, 0, 7, 0, 0, 0});
       },
       MTP_E_TOO_LARGE, 0},
  };
  for (const Case& c : cases) {
    for (bool pieces : {false, true}) {
      // A new connection for each run, since a malformed packet leaves the old one unusable.
      Connect();
      console_->SetHandler(
          0x1009, [&c](Session& session, const Operation& operation) { c.reply(session, operation.transactionId); });
      VectorSink copying;
      PieceSink taking;
      VectorSink& sink = pieces ? taking : copying;
      EXPECT_EQ(device_->GetObject(&sink, 1, nullptr, 0), c.expected) << c.name << pieces;
      EXPECT_EQ(sink.bytes.size(), c.sinkBytes) << c.name << pieces;
    }
  }
}

TEST_F(MtpIpDeviceTest, ACallerExpectingMoreThanArrivesGetsAShortTransfer) {
  Connect();
  console_->AddObject(1, PatternObject(0x8000));
  VectorSink sink;
  // The transfer itself is complete at 0x8000 bytes; only the caller's expectation of one more
  // makes it fail.
  EXPECT_EQ(device_->GetObject(&sink, 1, nullptr, 0x8001), MTP_E_ABORTED);
}

TEST_F(MtpIpDeviceTest, ResponsesOfOtherTransactionsAreSkippedAndExtraParametersDropped) {
  Connect();
  console_->SetHandler(0x1002, [](Session& session, const Operation& operation) {
    // The id is off by 100, so this response must not be taken, although it comes first and says
    // OK.
    session.Respond(0x2001, operation.transactionId + 100, {9});
    session.Respond(0x2001, operation.transactionId, {1, 2, 3, 4, 5, 6, 7});
  });
  ASSERT_EQ(device_->OpenSession(), 0u);
  auto response = device_->GetLastResponse();
  EXPECT_EQ(response->GetTransactionId(), 1u);
  // Of seven parameters the first five are kept, so the last one readable is 5 at index 4.
  ASSERT_EQ(response->GetParamCount(), 5u);
  std::uint32_t last = 0;
  response->GetParam(4, &last);
  EXPECT_EQ(last, 5u);
}

// The console may give up in the middle of its data. The receive then fails, but the code and
// parameters of that response must remain available to the caller.
TEST_F(MtpIpDeviceTest, AnEarlyResponseEndsTheDataPhaseAndStaysReadable) {
  for (bool pieces : {false, true}) {
    Connect();
    console_->SetHandler(0x1009, [](Session& session, const Operation& operation) {
      // 100000 bytes are announced and only 1000 follow, so the response arrives while data is
      // still due.
      session.SendRaw(Bytes().U32(operation.transactionId).U64(100000).Packet(9));
      std::vector<std::uint8_t> piece(1000, 1);
      session.SendRaw(Bytes().U32(operation.transactionId).Raw(piece.data(), piece.size()).Packet(10));
      session.Respond(0xA00A, operation.transactionId, {1, 2});
    });
    VectorSink copying;
    PieceSink taking;
    VectorSink& sink = pieces ? taking : copying;
    EXPECT_EQ(device_->GetObject(&sink, 1, nullptr, 0), MTP_E_ABORTED);
    EXPECT_EQ(sink.bytes.size(), 1000u);
    auto response = device_->GetLastResponse();
    EXPECT_EQ(response->GetCode(), 0xA00A);
    EXPECT_EQ(response->GetParamCount(), 2u);
    // No cancel goes out for a cancellation by the console, and the next transaction works.
    for (auto& packet : console_->Packets()) EXPECT_NE(packet.type, static_cast<std::uint32_t>(MTPIP_CANCEL));
    // Also shows that the early response was consumed once and is not read again as the answer to
    // this command.
    EXPECT_EQ(device_->CloseSession(), 0u);
  }
}

TEST_F(MtpIpDeviceTest, AResponseInPlaceOfTheDataIsTheTransactionsResponse) {
  Connect();
  VectorSink sink;
  // Handle 77 was never added, so the console answers with 0x2009 and no data phase. That is a
  // refused operation, not a broken transfer, hence MTP_E_RESPONSE and a connection that still
  // works.
  EXPECT_EQ(device_->GetObject(&sink, 77, nullptr, 0), MTP_E_RESPONSE);
  EXPECT_EQ(device_->GetLastResponse()->GetCode(), 0x2009);
  EXPECT_EQ(device_->OpenSession(), 0u);
}

// A source that claims bytes but yields none.
class EmptyHandedStream : public IXpStream {
 public:
  std::int64_t GetSize() override { return 100; }
  XpResult Read(void*, std::uint64_t, std::uint64_t* read) override {
    *read = 0;
    return 0;
  }
};

// Refuses the first write, so a receive into it has to end by the sink's failure.
class FailingSink : public IXpStream {
 public:
  std::int64_t GetSize() override { return 0; }
  XpResult Write(const void*, std::uint64_t, std::uint64_t*) override { return XP_E_DISK_FULL; }
};

// A failure on the PC's side has to be told to the console, which would otherwise go on waiting
// for the 100 bytes announced.
TEST_F(MtpIpDeviceTest, StreamFailuresAbortAndSendACancel) {
  Connect();
  EmptyHandedStream empty;
  EXPECT_EQ(device_->SendObject(&empty, nullptr), MTP_E_ABORTED);
  ASSERT_TRUE(console_->WaitOperations(1, 1000));
  std::size_t cancels = 0;
  // The cancel may reach the console's record after SendObject has returned, so this polls for up
  // to about a second (100 times 10 ms).
  for (int i = 0; i < 100 && cancels == 0; ++i) {
    for (auto& packet : console_->Packets()) cancels += packet.type == MTPIP_CANCEL && packet.fromPc;
    if (!cancels) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(cancels, 1u);

  Connect();
  console_->AddObject(1, PatternObject(70000));
  FailingSink failing;
  EXPECT_EQ(device_->GetObject(&failing, 1, nullptr, 0), MTP_E_ABORTED);
}

TEST_F(MtpIpDeviceTest, StandardOperationsReadTheirDatasets) {
  Connect();
  for (std::uint32_t i = 0; i < 3; ++i) {
    SimConsole::Object child = PatternObject(1);
    child.parent = 5;
    console_->AddObject(200 + i, child);
  }
  // Starts with one entry to show that handles are appended and the vector is not cleared.
  std::vector<std::uint32_t> handles{1};
  ASSERT_EQ(device_->GetObjectHandles(0x10001, 0x3801, 5, &handles), 0u);
  EXPECT_EQ(handles, (std::vector<std::uint32_t>{1, 200, 201, 202}));
  // The format 0x3801 passed above does not reach the wire; the console sees 0 in its place.
  EXPECT_EQ(console_->Operations().back().params, (std::vector<std::uint32_t>{0x10001, 0, 5}));

  // 2560 handles do not fit the 10240-byte sink.
  for (std::uint32_t i = 0; i < 2560; ++i) {
    SimConsole::Object child;
    child.parent = 6;
    console_->AddObject(1000 + i, child);
  }
  handles.clear();
  // A 4-byte count and 2560 handles of 4 bytes make 10244 bytes, four more than the sink holds.
  EXPECT_EQ(device_->GetObjectHandles(0x10001, 0, 6, &handles), MTP_E_ABORTED);

  Connect();
  SimConsole::Object object = PatternObject(10);
  // One property each of text, 64-bit, 16-bit and 16-byte form; the last one has no place in
  // MtpObjectPropValue.
  object.properties[0xDC07] = Bytes().StandardString(u"photo.jpg").Get();
  object.properties[0xDC04] = Bytes().U64(5000000000ull).Get();
  object.properties[0xDC02] = Bytes().U16(0x3001).Get();
  object.properties[0xDC41] = std::vector<std::uint8_t>(16, 1);
  console_->AddObject(9, object);
  MtpObjectPropValue value;
  ASSERT_EQ(device_->GetObjectPropValue(9, 0xDC07, &value), 0u);
  EXPECT_TRUE(value.textValue.Equals(u"photo.jpg"));
  ASSERT_EQ(device_->GetObjectPropValue(9, 0xDC04, &value), 0u);
  EXPECT_EQ(value.integerValue, 5000000000ull);
  ASSERT_EQ(device_->GetObjectPropValue(9, 0xDC02, &value), 0u);
  EXPECT_EQ(value.integerValue, 0x3001u);
  const std::size_t before = console_->Operations().size();
  // The value is refused only after it was fetched, so the transaction is complete and the channel
  // stays in step for the next call.
  EXPECT_EQ(device_->GetObjectPropValue(9, 0xDC41, &value), MTP_E_INVALIDARG);
  EXPECT_EQ(console_->Operations().size(), before + 1);  // the transaction ran
  // This property was not set on the object, so the refusal comes from the console.
  EXPECT_EQ(device_->GetObjectPropValue(9, 0xDC08, &value), MTP_E_RESPONSE);

  MtpObjectInfo info;
  info.storageId = 0x10001;
  info.objectFormat = 0x3801;
  info.parentObject = 3;
  info.fileName = u"a.jpg";
  // Filled with 9 so that the zeros expected in the last two places must have been written by the
  // call.
  std::uint32_t params[5] = {9, 9, 9, 9, 9};
  ASSERT_EQ(device_->SendObjectInfo(0x10001, 3, info, params), 0u);
  const std::uint32_t created = console_->LastCreatedHandle();
  EXPECT_EQ(params[0], 0x10001u);
  EXPECT_EQ(params[1], 3u);
  EXPECT_EQ(params[2], created);
  EXPECT_EQ(params[3], 0u);
  EXPECT_EQ(params[4], 0u);
  EXPECT_EQ(console_->GetObject(created).name, u"a.jpg");

  MtpObjectInfo readBack;
  console_->SetHandler(0x1008, [&](Session& session, const Operation& operation) {
    // Returns the dataset exactly as the device sent it, so writing and parsing are checked
    // against each other.
    session.SendData(operation.transactionId, console_->GetObject(created).objectInfo);
    session.Respond(0x2001, operation.transactionId);
  });
  ASSERT_EQ(device_->GetObjectInfo(created, &readBack), 0u);
  EXPECT_EQ(readBack.objectFormat, 0x3801);
  EXPECT_EQ(readBack.parentObject, 3u);
}

// Close is called from another thread than the blocked read and has to wake it with XP_E_ABORT, so
// that callers can tell it from a lost connection.
TEST_F(MtpIpDeviceTest, ClosingCancelsABlockedEventRead) {
  Connect();
  XpResult result = 0;
  std::thread reader([&] {
    MtpIpContainer event(MTP_CONTAINER_EVENT);
    result = device_->ReadEvent(event);
  });
  // Gives the reader time to enter the blocking read; result is looked at only after the join, so
  // it needs no lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(device_->Close(), 0u);
  reader.join();
  EXPECT_EQ(result, XP_E_ABORT);
  MtpIpContainer event(MTP_CONTAINER_EVENT);
  // Closing is final for both channels, but they report it differently: the event read as aborted,
  // the command as a lost connection.
  EXPECT_EQ(device_->ReadEvent(event), XP_E_ABORT);
  EXPECT_EQ(device_->OpenSession(), MTP_E_CONNECTION_LOST);
}

// Reads through another stream without telling where its bytes lie: the copying send.
class CopyingStream : public IXpStream {
 public:
  // Holds only a reference, so the inner stream has to outlive this one. Reads advance the inner
  // stream's position.
  explicit CopyingStream(IXpStream& inner) : inner_(inner) {}
  std::int64_t GetSize() override { return inner_.GetSize(); }
  XpResult Read(void* buffer, std::uint64_t count, std::uint64_t* read) override {
    return inner_.Read(buffer, count, read);
  }

 private:
  IXpStream& inner_;
};

// Shrinks a file once a send's progress reaches a point.
class ShrinkingCallback : public IMtpFuncCallback {
 public:
  ShrinkingCallback(const PatternFile& file, std::uint64_t at, std::uint64_t to) : file_(file), at_(at), to_(to) {}
  // Runs inside the send, between packets, which makes the moment of the cut repeatable. The flag
  // limits it to one cut, as progress stays beyond the point from then on.
  XpResult OnProgress(MtpDevice*, std::uint64_t done, std::uint64_t) override {
    if (!shrunk_ && done >= at_) {
      file_.Shrink(to_);
      shrunk_ = true;
    }
    return 0;
  }
  bool IsCancelled() override { return false; }
  bool IsSuspended() override { return false; }

 private:
  const PatternFile& file_;
  std::uint64_t at_;
  std::uint64_t to_;
  bool shrunk_ = false;
};

// Compares sends packet by packet, which needs the payloads in the console's record and not just
// the headers.
class MtpIpFileSendTest : public ConnectedTest {
 protected:
  void Connect() {
    auto options = ConsoleOptions();
    // Well above the 32756 payload bytes of the largest packet.
    options.recordedPayload = 1 << 20;
    ConnectedTest::Connect(options);
  }
  // The PC's command-channel packets from `first` on, transaction ids blanked.
  std::vector<std::vector<std::uint8_t>> SentSince(std::size_t first) {
    auto packets = CommandPackets(true);
    std::vector<std::vector<std::uint8_t>> result;
    for (std::size_t i = first; i < packets.size(); ++i) {
      std::vector<std::uint8_t> bytes = packets[i].bytes;
      // Two sends on one connection have different transaction ids; without blanking them no two
      // records would be equal.
      const std::size_t at = packets[i].type == MTPIP_OPERATION_REQUEST ? 14 : 8;
      if (bytes.size() >= at + 4) std::fill(bytes.begin() + at, bytes.begin() + at + 4, 0);
      result.push_back(bytes);
    }
    return result;
  }
  // Polls for up to about five seconds (500 times 10 ms), as the cancel can be recorded after the
  // send has returned.
  bool WaitForCancel(std::size_t first) {
    for (int i = 0; i < 500; ++i) {
      const auto packets = CommandPackets(true);
      for (std::size_t j = first; j < packets.size(); ++j) {
        if (packets[j].type == MTPIP_CANCEL) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(MtpIpFileSendTest, AFileBackedSendPutsTheSameBytesOnTheWireAsABufferBackedOne) {
  Connect();
  // The payload of a full 0x8000-byte packet, without its 12-byte header.
  constexpr std::uint64_t kPayload = 32756;
  struct {
    std::uint64_t size;
    std::uint64_t from;  // the file's position when the send starts
  } cases[] = {
      {0, 0},
      {1, 0},
      {kPayload, 0},
      {kPayload + 1, 0},
      {8 * kPayload, 0},
      {8 * kPayload + 1, 0},
      {17 * kPayload + 5, 0},
      {70000, 1000},
      {(3u << 20) + 5, 12345},
  };
  for (const auto& c : cases) {
    PatternFile pattern(c.size);
    XpFile file;
    ASSERT_EQ(file.OpenPath(pattern.Path(), XP_FILE_READ, XP_FILE_SHARE_READ), 0u);
    ASSERT_EQ(file.Seek(static_cast<std::int64_t>(c.from), XP_SEEK_BEGIN), 0u);
    XpFileStreamReader fromFile;
    // With nothing left to send the reader stays unattached and has to act as an empty stream.
    if (c.size > c.from) {
      ASSERT_EQ(fromFile.Attach(&file, 0), 0u);
    }
    std::size_t first = CommandPackets(true).size();
    ASSERT_EQ(device_->SendObject(&fromFile, nullptr), 0u) << c.size;
    const auto fileBytes = SentSince(first);
    const auto object = console_->GetObject(0);
    EXPECT_EQ(object.receivedSize, c.size - c.from) << c.size;
    EXPECT_TRUE(IsPattern(object.received, c.from)) << c.size;
    // The stream and the file moved on as if every byte had been read.
    EXPECT_EQ(fromFile.GetPosition(), static_cast<std::int64_t>(c.size - c.from)) << c.size;
    // For size 70000 from 1000, the stream ends at 69000, counted from its own start, and the file
    // at 70000.
    EXPECT_EQ(file.Tell(), static_cast<std::int64_t>(c.size)) << c.size;

    std::vector<std::uint8_t> content(c.size - c.from);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = qlnsim::PatternByte(c.from + i);
    XpMemStreamReader fromMemory(content.data(), static_cast<std::uint32_t>(content.size()));
    first = CommandPackets(true).size();
    ASSERT_EQ(device_->SendObject(&fromMemory, nullptr), 0u) << c.size;
    const auto memoryBytes = SentSince(first);
    // Guards the comparison below, since two empty records would be equal as well; even an empty
    // object needs a request and START_DATA.
    EXPECT_GE(fileBytes.size(), 2u) << c.size;
    // A plain truth check keeps gtest from printing whole packets when they differ.
    EXPECT_TRUE(fileBytes == memoryBytes) << c.size;
  }
}

// A file cut short during a send must fail alike whether the device reads it through the file
// stream directly or by copying: same result, same packets, down to the cancel.
TEST_F(MtpIpFileSendTest, AFileShrinkingUnderASendFailsAsTheCopyingSendDoes) {
  constexpr std::uint64_t kPayload = 32756;
  // Nine full packets make 294804 bytes, which leaves 5196 for the tenth.
  constexpr std::uint64_t kSize = 300000;
  struct {
    const char* name;
    std::uint64_t at;  // progress, START_DATA's 20 bytes included
    std::uint64_t to;
  } cases[] = {
      {"emptied before the first packet", 20, 0},
      {"cut inside the sixth packet, at the fourth", 20 + 3 * kPayload, 5 * kPayload + 100},
      {"cut at the end of the ninth packet, at the ninth", 20 + 8 * kPayload, 9 * kPayload},
      {"one byte short, at the last packet", 20 + 9 * kPayload, kSize - 1},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::uint8_t>> sent[2];
    XpResult results[2] = {};
    // Round 0 sends the file stream itself and round 1 the same kind of stream behind
    // CopyingStream. Each round needs a new file, because the callback has shortened the old one.
    for (int copying = 0; copying < 2; ++copying) {
      Connect();
      PatternFile pattern(kSize);
      XpFile file;
      ASSERT_EQ(file.OpenPath(pattern.Path(), XP_FILE_READ, XP_FILE_SHARE_READ), 0u);
      XpFileStreamReader fromFile;
      ASSERT_EQ(fromFile.Attach(&file, 0), 0u);
      CopyingStream copy(fromFile);
      ShrinkingCallback shrink(pattern, c.at, c.to);
      const std::size_t first = CommandPackets(true).size();
      results[copying] = device_->SendObject(copying ? static_cast<IXpStream*>(&copy) : &fromFile, &shrink);
      // The cancel is the end of the failed send, so once it is recorded the packets before it are
      // there too and SentSince sees the whole sequence.
      ASSERT_TRUE(WaitForCancel(first)) << c.name;
      sent[copying] = SentSince(first);
    }
    // Pins the code as well, since two sends that both succeeded would also agree with each other.
    EXPECT_EQ(results[0], MTP_E_ABORTED) << c.name;
    EXPECT_EQ(results[0], results[1]) << c.name;
    EXPECT_EQ(sent[0].size(), sent[1].size()) << c.name;
    EXPECT_TRUE(sent[0] == sent[1]) << c.name;
  }
}

}  // namespace
