/*
 * Builds tickets byte by byte and checks what KvLib::ParseTicket makes of them, then checks how
 * library results map to response codes and how ZovKvLibBinder loads a library. Small items with
 * 16-bit lengths are joined into a list, which Ticket wraps in two outer items with 32-bit lengths
 * behind a four-byte header. The success, truncation and mutation tests start from the good list
 * of StandardFields, while most error cases assemble a broken list of their own. Each test makes
 * its own records and binders, so they can run in any order.
 */
#include "KvLibTicket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ZovKvLibBinder.h"

namespace {

using KvLib::Bytes;

// Writes the low size bytes of value, highest first: 0x3000 with size 2 appends 0x30, 0x00. Higher
// bytes are dropped without a check, so the value has to fit the size.
void PutBigEndian(Bytes& out, std::uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// An innermost item (16-bit length).
Bytes Field(std::uint16_t tag, const Bytes& value) {
  Bytes out;
  PutBigEndian(out, tag, 2);
  // The length counts the value only, not the four bytes of tag and length before it: Field(4,
  // {'a', 'b'}) gives 0, 4, 0, 2, 'a', 'b'.
  PutBigEndian(out, value.size(), 2);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// An outer item (32-bit length).
Bytes Outer(std::uint16_t tag, const Bytes& value) {
  Bytes out;
  PutBigEndian(out, tag, 2);
  // With the wider length an outer item has six bytes before its value, which is the 6 in the
  // wrap-round case below.
  PutBigEndian(out, value.size(), 4);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// The bare value for a Field. The caller picks the size, so a test can also make an integer of the
// wrong width.
Bytes Number(std::uint64_t value, int size) {
  Bytes out;
  PutBigEndian(out, value, size);
  return out;
}

// Puts the parts end to end with nothing between them, so an item's own length is the only mark of
// where the next one begins.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The fields sit in an item with tag 0x3000, which sits in an item with tag 0. The first two
// header bytes are parameters so that an error case can spoil one and leave the rest good.
Bytes Ticket(const Bytes& fields, std::uint8_t first = 0x41, std::uint8_t second = 0) {
  return Join({Bytes{first, second, 0, 0}, Outer(0, Outer(0x3000, fields))});
}

// The order counts: a list with tag 4 moved to the front is refused below. The language takes one
// byte at the end of field 8, so 65535 is stored as 255.
Bytes StandardFields(std::uint16_t language = 1) {
  return Join({Field(1, Number(7, 4)), Field(7, Number(1400000000000ULL, 8)),
               Field(2, Number(0x0102030405060708ULL, 8)), Field(4, Bytes{'p', 'l', 'a', 'y', 'e', 'r'}),
               Field(8, Bytes{'u', 's', 0, static_cast<std::uint8_t>(language)}), Field(0x3011, Number(42, 4))});
}

TEST(KvLibTicketTest, AWellFormedTicketFillsTheAccountRecord) {
  KvLib::AccountRecord record;
  ASSERT_EQ(0u, KvLib::ParseTicket(Ticket(StandardFields()), record));
  // The account bytes 01 to 08 come out as hex digits in reverse byte order, so the text starts
  // with 08.
  EXPECT_EQ("0807060504030201", record.accountId.ToUtf8());
  EXPECT_EQ("player", record.onlineId.ToUtf8());
  EXPECT_EQ("us", record.country.ToUtf8());
  EXPECT_EQ("en", record.language.ToUtf8());
  EXPECT_EQ(42u, record.value);
}

// Numbers up to 19 in these cases have a code of their own, while 20 and the largest one fall back
// to "en".
TEST(KvLibTicketTest, LanguageNumbersFollowTheTable) {
  const struct {
    std::uint16_t number;
    const char* code;
  } cases[] = {{0, "ja"}, {10, "ch"}, {11, "zh"}, {17, "pt"}, {19, "tr"}, {20, "en"}, {65535, "en"}};
  for (const auto& c : cases) {
    KvLib::AccountRecord record;
    ASSERT_EQ(0u, KvLib::ParseTicket(Ticket(StandardFields(c.number)), record)) << c.number;
    EXPECT_EQ(c.code, record.language.ToUtf8()) << c.number;
  }
}

TEST(KvLibTicketTest, BadTicketsGiveTheirErrorCodes) {
  // These four lists are sound as items, with lengths that fit. They are refused for their
  // content: a tag absent, a tag out of order, an account id of 0, or a region of one byte where
  // the good ticket has four.
  const Bytes noOnlineId =
      Join({Field(1, Number(7, 4)), Field(7, Number(1, 8)), Field(2, Number(5, 8)), Field(8, Bytes{'u', 's', 0, 1})});
  const Bytes onlineIdFirst = Join({Field(4, Bytes{'p'}), Field(1, Number(7, 4)), Field(7, Number(1, 8)),
                                    Field(2, Number(5, 8)), Field(8, Bytes{'u', 's', 0, 1})});
  const Bytes zeroAccount = Join({Field(1, Number(7, 4)), Field(7, Number(1, 8)), Field(2, Number(0, 8)),
                                  Field(4, Bytes{'p'}), Field(8, Bytes{'u', 's', 0, 1})});
  const Bytes shortRegion = Join({Field(1, Number(7, 4)), Field(7, Number(1, 8)), Field(2, Number(5, 8)),
                                  Field(4, Bytes{'p'}), Field(8, Bytes{'u'})});
  // An item whose 32-bit length is near 2^32: n + 6 must not wrap round to a small item.
  Bytes wrapping = {0x41, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFC, 1, 2, 3};
  // A field whose 16-bit length runs past the list.
  const Bytes overlong = Join({Field(1, Number(7, 4)), Bytes{0, 7, 0xFF, 0xF0, 1}});
  const struct {
    const char* name;
    Bytes ticket;
    std::uint32_t expected;
  } cases[] = {
      {"three bytes", Bytes{0x41, 0, 0}, KvLib::kErrorShortTicket},
      {"header 0x51", Ticket(StandardFields(), 0x51), KvLib::kErrorBadHeader},
      {"second byte not zero", Ticket(StandardFields(), 0x41, 1), KvLib::kErrorBadHeader},
      {"header only", Bytes{0x41, 0, 0, 0}, KvLib::kErrorMissingItem},
      {"no online id", Ticket(noOnlineId), KvLib::kErrorMissingItem},
      {"online id before account", Ticket(onlineIdFirst), KvLib::kErrorMissingItem},
      {"account id 0", Ticket(zeroAccount), KvLib::kErrorMissingItem},
      {"region too short", Ticket(shortRegion), KvLib::kErrorMissingItem},
      {"wrapping outer length", wrapping, KvLib::kErrorMissingItem},
      {"overlong field", Ticket(overlong), KvLib::kErrorMissingItem},
      {"wrong integer size", Ticket(Join({Field(1, Number(7, 2)), Field(7, Number(1, 8))})), KvLib::kErrorMissingItem},
  };
  for (const auto& c : cases) {
    KvLib::AccountRecord record;
    EXPECT_EQ(c.expected, KvLib::ParseTicket(c.ticket, record)) << c.name;
  }
}

// Cuts the ticket at each length from 0 to one byte short of the whole. Even the smallest cut must
// fail, because both outer lengths then promise more bytes than are left.
TEST(KvLibTicketTest, EveryTruncationOfAGoodTicketFailsCleanly) {
  const Bytes ticket = Ticket(StandardFields());
  for (std::size_t size = 0; size < ticket.size(); ++size) {
    KvLib::AccountRecord record;
    EXPECT_NE(0u, KvLib::ParseTicket(Bytes(ticket.begin(), ticket.begin() + size), record)) << size;
  }
}

// Tag 4 holds text, so the number and binary getters throw instead of converting. The exception
// type differs by cause: a wrong tag, an item shorter than its own header, and an integer of the
// wrong width each have their own.
TEST(KvLibTicketTest, TypedGettersRefuseOtherTags) {
  const KvLib::TLV item(Field(4, Bytes{'a', 'b'}));
  EXPECT_EQ("ab", item.GetIA5String());
  EXPECT_THROW(item.GetLong(), std::domain_error);
  EXPECT_THROW(item.GetInteger(), std::domain_error);
  EXPECT_THROW(item.GetBinary(true), std::domain_error);
  EXPECT_THROW(KvLib::TLV(Bytes{0, 1, 0}), KvLib::Error);
  EXPECT_THROW(KvLib::ReadUInt32(Bytes{1, 2, 3}), std::invalid_argument);
}

// In the 0x8007 rows the low 16 bits are the number written beside them: 0x2EE2 is 12002. Being
// online changes some answers, as 12002 gives 0xA010 online and 0xA00D offline, but 0x80048253
// gives 0xA017 either way.
TEST(ZovMapKvResultTest, ResultsMapToResponseCodes) {
  const struct {
    std::uint32_t result;
    bool online;
    std::uint32_t expected;
  } cases[] = {
      {0x80048253, false, 0xA017}, {0x80048253, true, 0xA017},  {0x80048200, true, 0xA008},
      {0x80048300, false, 0xA008}, {0x80072EE2, true, 0xA010},  // 12002
      {0x80072EE7, true, 0xA008},                               // 12007
      {0x80072EFD, true, 0xA008},                               // 12029
      {0x80072F89, true, 0xA008},                               // 12169
      {0x80072EFF, true, 0xA00D},                               // 12031
      {0x80004005, true, 0x2002},  {0x80004005, false, 0xA00D}, {0x80072EE2, false, 0xA00D},
  };
  for (const auto& c : cases) {
    // The table is unsigned because a value such as 0x80048253 does not fit a signed 32-bit
    // integer; the cast hands over the same bits as a negative number.
    EXPECT_EQ(c.expected, ZovMapKvResult(static_cast<std::int32_t>(c.result), [&] { return c.online; }))
        << std::hex << c.result << " online " << c.online;
  }
}

TEST(ZovKvLibBinderTest, TheShippedLibraryGivesThePcIdentifier) {
  ZovKvLibBinder binder(XpString(u"" QLN_KVLIB));
  ASSERT_EQ(XP_S_OK, binder.Initialize(XpString(u"kv"), false));
  XpString id;
  ASSERT_EQ(XP_S_OK, binder.GetConsoleId(id));
  EXPECT_EQ(64, id.GetLength()) << id.ToUtf8();
}

// One absent export makes the whole library count as not found. Afterwards GetTicket fails as
// well, not just the call whose export is absent.
TEST(ZovKvLibBinderTest, ALibraryMissingAnExportIsNotUsed) {
  ZovKvLibBinder binder(XpString(u"" QLN_KVLIB_FAKE_NO_CONSOLE_ID));
  EXPECT_EQ(XP_E_FILE_NOT_FOUND, binder.Initialize(XpString(u"kv"), false));
  XpString id;
  EXPECT_EQ(XP_E_FAIL, binder.GetConsoleId(id));
  const std::uint8_t* ticket = nullptr;
  std::uint32_t size = 0;
  EXPECT_EQ(XP_E_FAIL, binder.GetTicket(u"a", u"b", u"en", &ticket, &size, nullptr, nullptr, nullptr));
}

TEST(ZovKvLibBinderTest, AMissingLibraryGives0x8105) {
  ZovKvLibBinder binder(XpString(u"/nonexistent/libQLNKvLib.so"));
  EXPECT_EQ(XP_E_FILE_NOT_FOUND, binder.Load());
}

// Random mutations of a good ticket (the ticket fuzz target searches wider).
TEST(KvLibTicketTest, MutatedTicketsGiveAFilledRecordOrAKnownErrorAndNeverThrow) {
  const Bytes good = Ticket(StandardFields());
  // The fixed seed gives the same mutations in each run, so a round number from a failure message
  // can be replayed.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly, the lowest one merely alternating, so they
    // are shifted out before the small remainders are taken.
    return seed >> 8;
  };
  int parsed = 0;
  int refused = 0;
  for (int round = 0; round < 2000; ++round) {
    Bytes ticket = good;
    const int flips = 1 + static_cast<int>(next() % 4);
    // Two writes may hit the same byte or put back its old value, so a ticket can come through
    // unchanged and still parse.
    for (int i = 0; i < flips; ++i) ticket[next() % ticket.size()] = static_cast<std::uint8_t>(next());
    if (next() % 3 == 0) ticket.resize(next() % ticket.size());
    KvLib::AccountRecord record;
    // Starts as a failure, so a round in which ParseTicket throws is not counted as parsed.
    std::uint32_t result = 1;
    EXPECT_NO_THROW(result = KvLib::ParseTicket(ticket, record)) << "round " << round;
    if (result != 0) {
      ++refused;
      EXPECT_TRUE(result == KvLib::kErrorBadHeader || result == KvLib::kErrorShortTicket ||
                  result == KvLib::kErrorMissingItem)
          << "round " << round << ": " << std::hex << result;
      continue;
    }
    // A ticket taken in full names an account: 16 hex digits, not all zero, an online name, and
    // two-letter country and language.
    ++parsed;
    const std::string account = record.accountId.ToUtf8();
    EXPECT_EQ(16u, account.size()) << "round " << round;
    EXPECT_EQ(std::string::npos, account.find_first_not_of("0123456789abcdef")) << account;
    EXPECT_NE("0000000000000000", account) << "round " << round;
    EXPECT_FALSE(record.onlineId.ToUtf8().empty()) << "round " << round;
    EXPECT_EQ(2, record.country.GetLength()) << "round " << round;
    EXPECT_EQ(2u, record.language.ToUtf8().size()) << "round " << round;
  }
  // Both outcomes were met, so the checks above ran on each.
  EXPECT_GT(parsed, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
