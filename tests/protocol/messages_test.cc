/*
 * Pins the wire format of the transfer messages by comparing written bytes with hex, then feeds
 * whole, cut and malformed bytes to the readers and compares the exact error texts. A VecWriter
 * collects messages and a MemReader consumes them in the same order, so each read has to match the
 * next message. Some readers take the type byte themselves, while others expect the caller to have
 * read it. Manifests and their acks travel as a type byte, a four-byte length and a gzip body,
 * which the later tests build, damage and unpack.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "hex_for_tests.h"
#include "protocol/gzip.h"

namespace drovelin {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Hex;
using testing::RecordingWriter;

// One message and its expected bytes. Spaces in the hex only separate fields, since Hex skips
// them.
struct ByteCase {
  const char* name;
  std::function<Error(Writer&)> write;
  std::string hex;
};

TEST(MessagesTest, PlainMessagesByteForByte) {
  // Numbers are big-endian with fixed widths. TransferComplete {3, 258, 1500} becomes type 06, a
  // four-byte 3, then 258 as eight bytes ending 01 02 and 1500 as eight bytes ending 05 dc.
  const ByteCase cases[] = {
      {"FileAck accept",
       [](Writer& w) {
         return WriteFileAck(w, {kActionAccept, 0});
       },
       "08 00 0000000000000000"},
      {"FileAck resume",
       [](Writer& w) {
         return WriteFileAck(w, {kActionResume, 4096});
       },
       "08 02 0000000000001000"},
      {"ChunkAck 16 MiB", [](Writer& w) { return WriteChunkAck(w, {16 << 20}); },
       "19 0000000001000000"},
      {"FileEnd of no data", [](Writer& w) { return WriteFileEnd(w, {0}); }, "05 00000000"},
      {"FileEnd", [](Writer& w) { return WriteFileEnd(w, {0xdeadbeef}); }, "05 deadbeef"},
      {"TransferComplete",
       [](Writer& w) {
         return WriteTransferComplete(w, {3, 258, 1500});
       },
       "06 00000003 0000000000000102 00000000000005dc"},
      {"TransferAck",
       [](Writer& w) {
         return WriteTransferAck(w, {2, 10});
       },
       "07 00000002 000000000000000a"},
      {"FileStart",
       [](Writer& w) {
         // The name carries a two-byte length, 0003 for "a/b". The mode is an octal literal, so
         // 0644 appears as hex 1a4.
         return WriteFileStart(w, {"a/b", 5, 1700000000, 0644, 1, 2});
       },
       "03 0003 612f62 0000000000000005 000000006553f100 000001a4 00000001 00000002"},
      {"Error",
       [](Writer& w) {
         return WriteError(w, {kErrorCodeCancelled, "sender cancelled"});
       },
       "0a 01 0010 73656e6465722063616e63656c6c6564"},
      {"FileData", [](Writer& w) { return WriteFileData(w, "hi", 2); }, "04 00000002 6869"},
      {"FileData empty", [](Writer& w) { return WriteFileData(w, "", 0); }, "04 00000000"},
      {"empty string", [](Writer& w) { return writeString(w, ""); }, "0000"},
      {"FileEntry",
       [](Writer& w) {
         // An entry is a part of a manifest and has no type byte of its own. The time -1 goes out
         // in two's complement as eight ff bytes.
         return writeFileEntry(w, {"d", 0, -1, 0755, true});
       },
       "0001 64 0000000000000000 ffffffffffffffff 000001ed 01"},
  };
  for (const auto& c : cases) {
    VecWriter w;
    ASSERT_FALSE(c.write(w)) << c.name;
    EXPECT_EQ(w.bytes(), Hex(c.hex)) << c.name;
  }
}

TEST(MessagesTest, PlainMessagesRoundTrip) {
  VecWriter w;
  // The values stress the encoding: a name with a multi-byte character, a negative time, and below
  // it sizes of 2^40 that a 32-bit field would lose.
  const FileStart start{"dir/ä.txt", 1 << 30, -5, 0600, 7, 9};
  ASSERT_FALSE(WriteFileStart(w, start));
  ASSERT_FALSE(WriteTransferComplete(w, {4, 1LL << 40, 12345}));
  ASSERT_FALSE(WriteTransferAck(w, {4, 1LL << 40}));
  ASSERT_FALSE(WriteFileAck(w, {kActionSkip, 0}));
  ASSERT_FALSE(WriteChunkAck(w, {99}));
  ASSERT_FALSE(WriteError(w, {kErrorCodeCancelled, "receiver cancelled"}));
  MemReader r(w.bytes());

  // FileStart, TransferComplete and Error are read after their type byte, so the caller takes it
  // first. The ack readers consume and check the type themselves; an extra ReadU8 before them
  // would shift every later field.
  EXPECT_EQ(*ReadU8(r), kMsgFileStart);
  EXPECT_EQ(*readFileStartBody(r), start);
  EXPECT_EQ(*ReadU8(r), kMsgTransferComplete);
  EXPECT_EQ(*ReadTransferComplete(r), (TransferComplete{4, 1LL << 40, 12345}));
  EXPECT_EQ(*ReadTransferAck(r), (TransferAck{4, 1LL << 40}));
  EXPECT_EQ(*ReadFileAck(r), (FileAck{kActionSkip, 0}));
  EXPECT_EQ(ReadChunkAck(r)->BytesReceived, 99);
  EXPECT_EQ(*ReadU8(r), kMsgError);
  auto err = ReadError(r);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(err->Code, kErrorCodeCancelled);
  EXPECT_EQ(err->Message, "receiver cancelled");
  // A plain EOF here shows that the readers together consumed exactly what the writers produced.
  EXPECT_EQ(ReadU8(r).error().message(), "EOF");
}

TEST(MessagesTest, FileDataHeaderAndContentAreTwoWrites) {
  RecordingWriter w;
  std::vector<uint8_t> content(1000, 7);
  ASSERT_FALSE(WriteFileData(w, content.data(), content.size()));
  // The five-byte header, with 1000 as hex 3e8, goes out apart from the content, which arrives as
  // one unbroken write.
  ASSERT_EQ(w.writes.size(), 2u);
  EXPECT_EQ(w.writes[0], Hex("04 000003e8"));
  EXPECT_EQ(w.writes[1], content);

  auto all = w.All();
  MemReader r(all);
  std::vector<uint8_t> got;
  auto type = ReadFileData(r, got);
  ASSERT_TRUE(type.ok());
  EXPECT_EQ(*type, kMsgFileData);
  EXPECT_EQ(got, content);
}

TEST(MessagesTest, ReadFileDataLeavesOtherMessagesUnread) {
  VecWriter w;
  ASSERT_FALSE(WriteFileEnd(w, {0x01020304}));
  MemReader r(w.bytes());
  std::vector<uint8_t> got{1, 2, 3};
  auto type = ReadFileData(r, got);
  ASSERT_TRUE(type.ok());
  // ReadFileData has consumed the type byte even though it isn't FileData. Only the four checksum
  // bytes remain, which is just what ReadFileEnd expects.
  EXPECT_EQ(*type, kMsgFileEnd);
  EXPECT_EQ(r.Remaining(), 4u);
  EXPECT_EQ(ReadFileEnd(r)->Checksum, 0x01020304u);
}

TEST(MessagesTest, IsDirTakesOnlyOneAsTrue) {
  for (uint8_t b : {0, 1, 2, 255}) {
    // These are an empty name, size, time and mode, 22 bytes in all; the flag appended next
    // completes the entry.
    auto bytes = Hex("0000 0000000000000000 0000000000000000 00000000");
    bytes.push_back(b);
    MemReader r(bytes);
    EXPECT_EQ(readFileEntry(r)->IsDir, b == 1) << int(b);
  }
}

// Bytes that must fail, the reader to try on them and the full error text expected.
struct ReadErrorCase {
  const char* name;
  std::string hex;
  std::function<Error(Reader&)> read;
  std::string want;
};

// This and the helpers below reduce readers with different result types to their error, so that
// one table can hold them all.
Error FileAckErr(Reader& r) {
  return ReadFileAck(r).error();
}
Error ChunkAckErr(Reader& r) {
  return ReadChunkAck(r).error();
}
Error TransferAckErr(Reader& r) {
  return ReadTransferAck(r).error();
}
Error ManifestErr(Reader& r) {
  return ReadManifest(r).error();
}
Error ManifestAckErr(Reader& r) {
  return ReadManifestAck(r).error();
}
Error FileDataErr(Reader& r) {
  std::vector<uint8_t> d;
  return ReadFileData(r, d).error();
}
Error FileStartErr(Reader& r) {
  return readFileStartBody(r).error();
}

TEST(MessagesTest, ReadErrors) {
  // An end before the type byte is a plain EOF, and after it an unexpected EOF. An Error message
  // in place of the wanted type gives the peer's own text as the error. Lengths are judged before
  // any body is read: hex 04000001 is 67108865, one over 64 MiB, and is refused although no body
  // follows.
  const ReadErrorCase cases[] = {
      {"peer cancels", "0a 01 0012 7265636569766572206361 6e63656c6c6564", FileAckErr,
       "receiver cancelled"},
      {"cut Error body", "0a 01 00", FileAckErr, "peer disconnected (failed to read details)"},
      {"wrong type", "08 00 0000000000000000", ChunkAckErr, "expected ChunkAck, got type 8"},
      {"wrong type for manifest", "02", ManifestErr, "expected Manifest, got type 2"},
      {"wrong type for ack", "01", ManifestAckErr, "expected ManifestAck, got type 1"},
      {"end before type byte", "", TransferAckErr, "EOF"},
      {"end inside message", "07 00", TransferAckErr, "unexpected EOF"},
      {"end right after type byte", "07", TransferAckErr, "unexpected EOF"},
      {"cut string", "0005 6162", FileStartErr, "unexpected EOF"},
      {"empty gzip body", "01 00000000", ManifestErr, "gzip decompress manifest: EOF"},
      {"cut gzip header", "01 00000003 1f8b08", ManifestErr,
       "gzip decompress manifest: unexpected EOF"},
      {"not gzip", "02 0000000a 00112233445566778899", ManifestAckErr,
       "gzip decompress manifest ack: gzip: invalid header"},
      {"bad deflate data", "01 0000000c 1f8b0800000000000000ffff", ManifestErr,
       "read decompressed manifest: gzip: invalid compressed data"},
      {"compressed manifest over the cap", "01 04000001", ManifestErr,
       "compressed manifest too large: 67108865 bytes"},
      {"compressed body cut", "01 00000010 1f8b", ManifestErr, "unexpected EOF"},
      {"negative FileData length", "04 ffffffff", FileDataErr, "invalid file data length: -1"},
      {"FileData over the cap", "04 01000001", FileDataErr, "file data too large: 16777217 bytes"},
      {"FileData cut", "04 00000004 6162", FileDataErr, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto bytes = Hex(c.hex);
    MemReader r(bytes);
    EXPECT_EQ(c.read(r).message(), c.want) << c.name;
  }
}

// Wraps a body the way the writers do, so that bad bodies can be tested.
std::vector<uint8_t> Gzipped(uint8_t type, const std::vector<uint8_t>& body) {
  auto packed = GzipCompress(body);
  // The four zero bytes hold the place of the packed length, which is known only after
  // compression.
  std::vector<uint8_t> out{type, 0, 0, 0, 0};
  PutU32(out.data() + 1, static_cast<uint32_t>(packed.size()));
  return Cat(out, packed);
}

TEST(MessagesTest, ManifestRoundTripAndSizes) {
  Manifest m;
  m.TotalFiles = 2;
  m.TotalSize = 12;
  m.Hostname = "host";
  m.Files = {{"d", 0, 100, 0755, true}, {"d/a", 5, 101, 0644, false}, {"b", 7, 102, 0600, false}};
  VecWriter w;
  auto sizes = WriteManifest(w, m);
  ASSERT_TRUE(sizes.ok());
  // The fixed parts are version 1, file count 4, total size 8, host name 2 + 4 and entry count 4,
  // giving 23. Each entry has 2 + 8 + 8 + 4 + 1 = 23 bytes besides its name, so three entries with
  // names of 1, 3 and 1 bytes add 74, for 97 in total.
  EXPECT_EQ(sizes->uncompressed, 1 + 4 + 8 + 2 + 4u + 4 + 3 * 23 + 1 + 3 + 1);
  EXPECT_EQ(w.bytes()[0], kMsgManifest);
  EXPECT_EQ(GetU32(w.bytes().data() + 1), sizes->compressed);
  // The 5 is the type byte and the length field, which sizes->compressed leaves out.
  EXPECT_EQ(w.bytes().size(), 5 + sizes->compressed);

  MemReader r(w.bytes());
  auto got = ReadManifest(r);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, m);
  EXPECT_EQ(got->Version, kProtocolVersion);
}

TEST(MessagesTest, EmptyManifestBody) {
  Manifest m;
  m.Hostname = "pc";
  VecWriter w;
  auto sizes = WriteManifest(w, m);
  ASSERT_TRUE(sizes.ok());
  EXPECT_EQ(sizes->uncompressed, 1 + 4 + 8 + 2 + 2 + 4u);
  std::vector<uint8_t> packed(w.bytes().begin() + 5, w.bytes().end());
  EXPECT_EQ(*GzipDecompress(packed, 1024), Hex("08 00000000 0000000000000000 0002 7063 00000000"));
}

TEST(MessagesTest, ManifestAckRoundTrip) {
  ManifestAck a;
  // The empty name checks that a zero-length string still counts as an entry and isn't dropped.
  a.NeedFiles = {"a", ""};
  a.SkippedFiles = {"b"};
  a.SkippedSize = 77;
  a.ResumeFiles = {{"c", 1024}};
  a.Hostname = "receiver-pc";
  VecWriter w;
  ASSERT_FALSE(WriteManifestAck(w, a));
  MemReader r(w.bytes());
  auto got = ReadManifestAck(r);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, a);

  VecWriter empty;
  ASSERT_FALSE(WriteManifestAck(empty, ManifestAck{}));
  std::vector<uint8_t> packed(empty.bytes().begin() + 5, empty.bytes().end());
  EXPECT_EQ(*GzipDecompress(packed, 1024), Hex("00000000 00000000 0000000000000000 00000000 0000"));
}

TEST(MessagesTest, BadManifestBodies) {
  // A valid start with version, file count, total size and an empty host name, so the bytes a case
  // appends are read as the entry count.
  const auto head = Hex("08 00000000 0000000000000000 0000");
  const struct {
    const char* name;
    uint8_t type;
    std::vector<uint8_t> body;
    std::string want;
  } cases[] = {
      {"negative count", kMsgManifest, Cat(head, Hex("ffffffff")), "invalid file count: -1"},
      // Entries that do not come end the body early.
      {"count beyond the body", kMsgManifest, Cat(head, Hex("000003e8")), "unexpected EOF"},
      {"count beyond what the body cap could hold", kMsgManifest, Cat(head, Hex("00200000")),
       "invalid file count: 2097152"},
      {"count over the entry cap", kMsgManifest, Cat(head, Hex("0007a121")),
       "manifest too large: more than 500000 entries"},
      {"short body", kMsgManifest, Hex("08 0000"), "unexpected EOF"},
      {"cut entry", kMsgManifest,
       Cat(head, Hex("00000001 000a 61 000000000000000000000000000000000000000000")),
       "unexpected EOF"},
      {"negative need count", kMsgManifestAck, Hex("80000000"),
       "invalid need files count: -2147483648"},
      {"resume count beyond the body", kMsgManifestAck,
       Hex("00000000 00000000 0000000000000000 00000002 0000 0000000000000000"), "unexpected EOF"},
      {"lists together over the entry cap", kMsgManifestAck,
       Cat(Cat(Hex("0003d090"), std::vector<uint8_t>(500000, 0)), Hex("0003d091")),
       "manifest ack too large: more than 500000 entries"},
  };
  for (const auto& c : cases) {
    // The wrapping itself is valid, so each error comes from parsing the unpacked body and not
    // from the gzip layer.
    auto bytes = Gzipped(c.type, c.body);
    MemReader r(bytes);
    Error err = c.type == kMsgManifest ? ReadManifest(r).error() : ReadManifestAck(r).error();
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

TEST(MessagesTest, GzipDecompressBounds) {
  std::vector<uint8_t> zeros(100000, 0);
  auto packed = GzipCompress(zeros);
  // The limit applies to the unpacked size and is inclusive: 100000 bytes fail at 4096 but pass at
  // exactly 100000.
  EXPECT_EQ(GzipDecompress(packed, 4096).error().message(),
            "decompressed size exceeds limit of 4096 bytes");
  EXPECT_EQ(*GzipDecompress(packed, zeros.size()), zeros);

  auto damaged = packed;
  // A gzip stream ends with its unpacked length. The data still inflates, so only comparing that
  // length can expose the damage.
  PutU32(damaged.data() + damaged.size() - 4, 0xffffffff);  // size trailer
  EXPECT_EQ(GzipDecompress(damaged, zeros.size()).error().message(),
            "gzip: invalid compressed data");
  // Two concatenated streams read as one.
  auto two = Cat(GzipCompress(Bytes("ab")), GzipCompress(Bytes("cd")));
  EXPECT_EQ(*GzipDecompress(two, 1024), Bytes("abcd"));
}

// Reads of any size, small fields or large blocks, across block and member boundaries, give
// the inflated bytes in order and leave what follows the body unread.
TEST(MessagesTest, GzipReaderServesEveryReadPattern) {
  std::vector<uint8_t> body(300000);
  // i * 7 alone would repeat every 256 bytes. Adding i / 1000 shifts the pattern along the body,
  // so a repeated or misplaced block shows up.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + i / 1000);
  const std::vector<uint8_t> tail = Bytes("next");
  const auto half = static_cast<std::ptrdiff_t>(body.size() / 2);
  // Two members of 150000 bytes each put a member boundary in the middle of the body, which the
  // reader has to cross unnoticed.
  auto packed = Cat(GzipCompress({body.begin(), body.begin() + half}),
                    GzipCompress({body.begin() + half, body.end()}));
  struct Case {
    const char* what;
    std::vector<size_t> sizes;  // read sizes, repeated until the body ends
  } cases[] = {
      {"one byte at a time", {1}},
      {"fields", {2, 8, 8, 4, 1, 13}},
      {"blocks", {65536}},
      {"mixed", {3, 70000, 1, 65535, 65537, 9}},
  };
  const std::vector<uint8_t> stream = Cat(packed, tail);
  for (const auto& c : cases) {
    MemReader src(stream);
    GzipReader gz(src, packed.size(), body.size());
    ASSERT_FALSE(gz.Open()) << c.what;
    std::vector<uint8_t> got;
    // This has to hold the largest read size in the table, 70000.
    std::vector<uint8_t> buf(70000);
    // Read may return fewer bytes than asked, so only the returned count is appended. The loop has
    // no other exit than an error, which must be the end of the body.
    for (size_t k = 0;; ++k) {
      auto n = gz.Read(buf.data(), c.sizes[k % c.sizes.size()]);
      if (!n.ok()) {
        EXPECT_TRUE(n.error().Is(ErrKind::kEof)) << c.what << ": " << n.error().message();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(got, body) << c.what;
    std::vector<uint8_t> rest(tail.size());
    // The source has to stand right behind the packed bytes. Had the reader taken more from it
    // than packed.size(), part of "next" would be missing here.
    ASSERT_FALSE(ReadFull(src, rest.data(), rest.size())) << c.what;
    EXPECT_EQ(rest, tail) << c.what;
  }
}

TEST(MessagesTest, LargeManifestLeavesTheNextMessageUnread) {
  Manifest m;
  for (int i = 0; i < 20000; ++i) {
    m.Files.push_back({"d" + std::to_string(i % 97) + "/f" + std::to_string(i), i, 1700000000 + i,
                       0644, i % 1000 == 0});
  }
  m.TotalFiles = static_cast<int32_t>(m.Files.size());
  VecWriter w;
  ASSERT_TRUE(WriteManifest(w, m).ok());
  // This message directly follows the compressed body, so it can only be read if ReadManifest
  // stops exactly at the end of that body.
  ASSERT_FALSE(WriteChunkAck(w, ChunkAck{42}));
  MemReader r(w.bytes());
  auto got = ReadManifest(r);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, m);
  auto ack = ReadChunkAck(r);
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(ack->BytesReceived, 42);
}

TEST(MessagesTest, WritersRefuseOverlongStrings) {
  // Strings carry a two-byte length, so 65535 is the longest that fits and this is one more.
  const std::string big(65536, 'x');
  const std::string want = "string too long: 65536 bytes";
  VecWriter w;
  EXPECT_EQ(WriteFileStart(w, {big, 0, 0, 0, 1, 1}).message(), want);
  EXPECT_EQ(WriteError(w, {1, big}).message(), want);
  EXPECT_EQ(writeString(w, big).message(), want);
  Manifest m;
  m.Files = {{big, 0, 0, 0, false}};
  EXPECT_EQ(WriteManifest(w, m).error().message(), want);
  ManifestAck a;
  a.Hostname = big;
  EXPECT_EQ(WriteManifestAck(w, a).message(), want);
  // All the refused writes shared this writer, so each must have checked its strings before
  // sending even a type byte; a partial message would leave the peer out of step.
  EXPECT_TRUE(w.bytes().empty());

  EXPECT_FALSE(writeString(w, std::string(65535, 'x')));
  // 65535 characters plus the two length bytes.
  EXPECT_EQ(w.bytes().size(), 65537u);
}

TEST(MessagesTest, WriteFileDataRefusesMoreThanTheCap) {
  VecWriter w;
  // One byte over the 16 MiB cap, refused before the header is written.
  std::vector<uint8_t> big(kMaxFileData + 1);
  EXPECT_EQ(WriteFileData(w, big.data(), big.size()).message(),
            "file data too large: 16777217 bytes");
  EXPECT_TRUE(w.bytes().empty());
}

TEST(MessagesTest, ChunkAckInterval) {
  // The names are matched exactly, including case. Three of them give 16 MiB between acks, and the
  // others here, with "lan" and the empty name among them, give 1 MiB.
  const std::pair<const char*, int64_t> cases[] = {
      {"LAN", 16 << 20},  {"direct", 16 << 20}, {"LAN-relay", 16 << 20},
      {"relay", 1 << 20}, {"", 1 << 20},        {"lan", 1 << 20},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(chunkAckInterval(type), want) << type;
}

}  // namespace
}  // namespace drovelin
