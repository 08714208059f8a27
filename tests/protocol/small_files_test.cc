/*
 * Checks the byte layout and the error texts of the small-file query, its ack and the batch
 * message, writing and reading. Writers fill a VecWriter whose bytes are compared with hex or fed
 * back through a MemReader. The query and batch readers start after the type byte, so their input
 * goes through Body first, while the ack reader takes the type byte itself. Batch builds the
 * envelope without the writer under test, so malformed entries can carry a valid checksum and
 * still reach the entry parser.
 */
#include "protocol/small_files.h"

#include <gtest/gtest.h>

#include "core/strings.h"
#include "hex_for_tests.h"
#include "protocol/crc32.h"
#include "protocol/messages.h"

namespace drovelin {
namespace {

using testing::Cat;
using testing::Hex;
using testing::RecordingWriter;

// A batch message around `body` (count and entries), with a correct checksum.
std::vector<uint8_t> Batch(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> payload = body;
  payload.resize(body.size() + 4);
  // The checksum covers the body alone, not the type byte or the length. The length written below
  // does count the checksum: an empty batch has 2 bytes of count plus 4 of checksum, so it says 6.
  PutU32(payload.data() + body.size(), Crc32Update(0, body.data(), body.size()));
  std::vector<uint8_t> head(5);
  head[0] = kMsgSmallFileBatch;
  PutU32(head.data() + 1, static_cast<uint32_t>(payload.size()));
  return Cat(head, payload);
}

// Everything after the type byte, for the readers that expect it consumed.
std::vector<uint8_t> Body(const std::vector<uint8_t>& message) {
  return {message.begin() + 1, message.end()};
}

TEST(SmallFilesTest, BytesOfEmptyMessages) {
  VecWriter ack;
  ASSERT_FALSE(WriteSmallFileQueryAck(ack, {}));
  EXPECT_EQ(ack.bytes(), Hex("20 0000"));

  RecordingWriter batch;
  ASSERT_FALSE(WriteSmallFileBatch(batch, {}));
  // Header and payload in one write: nothing can come between them.
  ASSERT_EQ(batch.writes.size(), 1u);
  EXPECT_EQ(batch.writes[0], Hex("1e 00000006 0000 41d912ff"));
}

TEST(SmallFilesTest, QueryAndAckBytes) {
  VecWriter w;
  ASSERT_FALSE(WriteSmallFileQuery(w, {{"a", 3, 16}}));
  EXPECT_EQ(w.bytes(), Hex("1f 0001 0001 61 0000000000000003 0000000000000010"));
  VecWriter ack;
  ASSERT_FALSE(WriteSmallFileQueryAck(ack, {0, 2, 300}));
  EXPECT_EQ(ack.bytes(), Hex("20 0003 0000 0002 012c"));
}

TEST(SmallFilesTest, RoundTrips) {
  // The second entry takes the edge values: an empty path and a modification time of -1, which has
  // to keep its sign through eight raw bytes.
  const std::vector<SmallFileQueryEntry> query = {{"a/b", 10, 1700000000}, {"", 0, -1}};
  VecWriter qw;
  ASSERT_FALSE(WriteSmallFileQuery(qw, query));
  auto qbody = Body(qw.bytes());
  MemReader qr(qbody);
  EXPECT_EQ(*ReadSmallFileQuery(qr), query);

  VecWriter aw;
  ASSERT_FALSE(WriteSmallFileQueryAck(aw, {1, 65535}));
  MemReader ar(aw.bytes());
  EXPECT_EQ(*ReadSmallFileQueryAck(ar), (std::vector<uint16_t>{1, 65535}));

  // The empty file sits between two others on purpose: if its missing data shifted the reader by
  // even a byte, "y" would be parsed from the wrong offset.
  const std::vector<SmallFileBatchEntry> batch = {
      {"x.txt", 3, 5, 0644, {'a', 'b', 'c'}},
      {"empty", 0, 6, 0600, {}},
      {"y", 1, 7, 0755, {'z'}},
  };
  VecWriter bw;
  ASSERT_FALSE(WriteSmallFileBatch(bw, batch));
  auto bbody = Body(bw.bytes());
  MemReader br(bbody);
  EXPECT_EQ(*ReadSmallFileBatch(br), batch);
}

TEST(SmallFilesTest, LargeBatchRoundTrip) {
  std::vector<SmallFileBatchEntry> batch;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> data(300000 + i);
    // The multiplier 7 is odd, so the pattern runs through 256 different bytes before it repeats,
    // and i makes each file start differently. Shifted or swapped data would fail the comparison.
    for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<uint8_t>(j * 7 + i);
    batch.push_back({"f" + std::to_string(i), static_cast<int64_t>(data.size()), i, 0644, data});
  }
  VecWriter w;
  ASSERT_FALSE(WriteSmallFileBatch(w, batch));
  auto body = Body(w.bytes());
  MemReader r(body);
  EXPECT_EQ(*ReadSmallFileBatch(r), batch);
}

TEST(SmallFilesTest, SizeZeroEntryCarriesNoData) {
  VecWriter w;
  ASSERT_FALSE(WriteSmallFileBatch(w, {{"e", 0, 0, 0, {}}, {"f", 1, 0, 0, {'q'}}}));
  // After the zero perms of "e" the next two bytes are already the path length of "f"; nothing
  // marks the empty data.
  const auto want =
      Batch(Hex("0002 0001 65 0000000000000000 0000000000000000 00000000"
                "0001 66 0000000000000001 0000000000000000 00000000 71"));
  EXPECT_EQ(w.bytes(), want);
}

TEST(SmallFilesTest, BatchWriterTakesOnlySizeBytes) {
  VecWriter w;
  // The declared size decides how much is sent. Surplus data is dropped, as here, while too little
  // data is an error found before a single byte goes out, as the second half shows.
  ASSERT_FALSE(WriteSmallFileBatch(w, {{"e", 1, 0, 0, {'a', 'b'}}}));
  auto body = Body(w.bytes());
  MemReader r(body);
  EXPECT_EQ((*ReadSmallFileBatch(r))[0].Data, (std::vector<uint8_t>{'a'}));

  VecWriter refused;
  EXPECT_EQ(WriteSmallFileBatch(refused, {{"e", 3, 0, 0, {'a'}}}).message(),
            "batch file[0] has 1 bytes of data for size 3");
  EXPECT_TRUE(refused.bytes().empty());
}

TEST(SmallFilesTest, ReadErrors) {
  auto damaged = Batch(Hex("0001 0001 61 0000000000000001 0000000000000000 00000000 41"));
  // The checksum fills the last four bytes, so size - 5 is the last byte of the body; 0x41 becomes
  // 0x40.
  damaged[damaged.size() - 5] ^= 1;  // the one data byte
  const auto payload_crc = GetU32(damaged.data() + damaged.size() - 4);
  // Skips the 5 header bytes and leaves out the 4 checksum bytes, hence size - 9: of 35 bytes in
  // all, the 26 of the body are summed.
  const auto damaged_crc = Crc32Update(0, damaged.data() + 5, damaged.size() - 9);
  // The size field says 2^40 bytes but three follow. The checksum is right, so the reader gets as
  // far as the size and must fail on the missing data.
  const auto hostile_size =
      Batch(Hex("0001 0001 61 0000010000000000 0000000000000000 00000000 414243"));

  // The cap case holds nothing but a length, 0x04000001, one more than 64 MiB; its error shows
  // that the length is judged before the payload is read.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;  // without the type byte
    std::string want;
  } cases[] = {
      {"payload length 5", Hex("00000005 0000000000"), "batch payload too small: 5"},
      {"payload length cut", Hex("0000"), "read batch payload length: unexpected EOF"},
      {"payload over the cap", Hex("04000001"), "batch payload too large: 67108865 bytes"},
      {"payload cut", Hex("00000010 0000"), "read batch payload: unexpected EOF"},
      {"damaged data byte", Body(damaged),
       Sprintf("batch CRC mismatch: expected %08x, got %08x", payload_crc, damaged_crc)},
      {"size beyond the payload", Body(hostile_size), "read batch file[0] data: unexpected EOF"},
      {"cut path", Body(Batch(Hex("0002 0000 0000000000000000 0000000000000000 00000000 00"))),
       "read batch file[1] path: unexpected EOF"},
      {"cut size", Body(Batch(Hex("0001 0000 00000000"))),
       "read batch file[0] size: unexpected EOF"},
      {"cut modtime", Body(Batch(Hex("0001 0000 0000000000000000"))),
       "read batch file[0] modtime: unexpected EOF"},
      {"cut perms", Body(Batch(Hex("0001 0000 0000000000000000 0000000000000000 00"))),
       "read batch file[0] perms: unexpected EOF"},
  };
  for (const auto& c : cases) {
    MemReader r(c.bytes);
    EXPECT_EQ(ReadSmallFileBatch(r).error().message(), c.want) << c.name;
  }
}

TEST(SmallFilesTest, LeftoverPayloadBytesAreIgnored) {
  // The count is 0, so the four bytes after it belong to no entry. They are covered by the
  // checksum, and the reader accepts them.
  auto bytes = Body(Batch(Hex("0000 deadbeef")));
  MemReader r(bytes);
  auto got = ReadSmallFileBatch(r);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST(SmallFilesTest, QueryReadErrors) {
  // A query has no payload length or checksum, so a cut shows up at the field being read. Even
  // empty input is an unexpected EOF here, because the type byte has already started the message.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected EOF"},
      {"0002 0000 0000000000000000 0000000000000000 0000 00000000",
       "read query entry[1] size: unexpected EOF"},
      {"0001 0003 61", "read query entry[0] path: unexpected EOF"},
      {"0001 0000 0000000000000000 00", "read query entry[0] modtime: unexpected EOF"},
  };
  for (const auto& [hex, want] : cases) {
    auto bytes = Hex(hex);
    MemReader r(bytes);
    EXPECT_EQ(ReadSmallFileQuery(r).error().message(), want) << hex;
  }
}

TEST(SmallFilesTest, QueryAckErrors) {
  // With the type byte still unread, empty input is a plain EOF. A cancel message arriving in
  // place of the ack turns into an error with its own text, whose length 0x0012 is the 18
  // characters of "receiver cancelled".
  const std::pair<std::string, std::string> cases[] = {
      {"0a 01 0012 7265636569766572206361 6e63656c6c6564", "receiver cancelled"},
      {"08", "expected SmallFileQueryAck, got type 8"},
      {"", "EOF"},
      {"20 0002 0001", "unexpected EOF"},
  };
  for (const auto& [hex, want] : cases) {
    auto bytes = Hex(hex);
    MemReader r(bytes);
    EXPECT_EQ(ReadSmallFileQueryAck(r).error().message(), want) << hex;
  }
}

TEST(SmallFilesTest, WritersRefuseTooManyEntries) {
  VecWriter w;
  // The count field has 16 bits, so 65535 entries is the most it can hold and 65536 would wrap to
  // 0. Both writers share w, so the last check covers both.
  EXPECT_EQ(WriteSmallFileQueryAck(w, std::vector<uint16_t>(65536)).message(),
            "too many entries: 65536");
  EXPECT_EQ(WriteSmallFileQuery(w, std::vector<SmallFileQueryEntry>(65536)).message(),
            "too many entries: 65536");
  EXPECT_TRUE(w.bytes().empty());
}

}  // namespace
}  // namespace drovelin
