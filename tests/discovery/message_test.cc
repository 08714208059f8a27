/*
 * Pins down the JSON form of a discovery message: which keys are written and in what order, and
 * which bodies the decoders accept. DecodeMulticastMessage takes a body only if the whole of it is
 * one value, while DecodeMulticastMessageStream reads the first value and leaves the rest. The
 * tests go from encoding through a round trip to odd and refused input, and share no state.
 */
#include "discovery/message.h"

#include <gtest/gtest.h>

namespace drovelin {
namespace {

TEST(MulticastMessage, EncodesKeysInOrderAndOmitsEmptyOnes) {
  MulticastMessage m;
  m.Alias = "box";
  m.Fingerprint = "FP";
  // Fields still at their defaults leave no key behind, so a reader cannot tell an unset port from
  // a port of 0.
  EXPECT_EQ(EncodeMulticastMessage(m), R"({"alias":"box","fingerprint":"FP"})");

  m.Version = "1.0";
  m.DeviceModel = "PC";
  m.DeviceType = "desktop";
  m.Port = 23000;
  m.Protocol = "https";
  m.Download = true;
  m.Announce = true;
  m.Type = "invite";
  m.LocalCode = "012345";
  m.Addresses = {"tcp://10.0.0.2:23000"};
  m.TotalFiles = 2;
  // Larger than 4294967295, so a size squeezed through 32 bits would show up here.
  m.TotalSize = 5000000000;
  EXPECT_EQ(
      EncodeMulticastMessage(m),
      R"({"alias":"box","version":"1.0","deviceModel":"PC","deviceType":"desktop","fingerprint":"FP",)"
      R"("port":23000,"protocol":"https","download":true,"announce":true,"type":"invite",)"
      R"("localCode":"012345","addresses":["tcp://10.0.0.2:23000"],"totalFiles":2,"totalSize":5000000000})");
}

TEST(MulticastMessage, RoundTrips) {
  MulticastMessage m;
  m.Alias = "a";
  m.Fingerprint = "F";
  m.Port = 7;
  m.Announce = true;
  m.LocalCode = "000001";
  m.Addresses = {"tcp://1.2.3.4:7", "tcp://5.6.7.8:7"};
  // The ll suffix matters: shifting a plain int by 40 bits is undefined.
  m.TotalSize = 1ll << 40;
  auto back = DecodeMulticastMessage(EncodeMulticastMessage(m));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Alias, "a");
  EXPECT_EQ(back->Port, 7);
  EXPECT_TRUE(back->Announce);
  EXPECT_EQ(back->Addresses, m.Addresses);
  EXPECT_EQ(back->TotalSize, 1ll << 40);
}

TEST(MulticastMessage, ReadsKeysInAnyCaseAndIgnoresUnknownOnes) {
  // localcode2 comes after LocalCode on purpose: a reader matching keys by prefix would replace
  // "9" with "no".
  auto m = DecodeMulticastMessage(
      R"({"ALIAS":"x","LocalCode":"9","localcode2":"no","PORT":5,"Type":"invite"})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Alias, "x");
  EXPECT_EQ(m->LocalCode, "9");
  EXPECT_EQ(m->Port, 5);
  EXPECT_TRUE(m->IsInvite());
}

TEST(MulticastMessage, NullReadsAsEmpty) {
  auto bare = DecodeMulticastMessage("null");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->Fingerprint, "");
  auto fields =
      DecodeMulticastMessage(R"({"alias":null,"port":null,"addresses":null,"announce":null})");
  ASSERT_TRUE(fields.ok());
  EXPECT_EQ(fields->Alias, "");
  EXPECT_EQ(fields->Port, 0);
}

TEST(MulticastMessage, DropsBodiesOfTheWrongShape) {
  // The large totalSize is 2^64 - 1, more than a signed 64-bit number holds. It must be refused,
  // not wrapped to -1.
  for (const char* body : {
           "[]",
           "\"text\"",
           "42",
           "{",
           "",
           "{\"alias\":1}",
           "{\"port\":\"1\"}",
           "{\"port\":1.5}",
           "{\"announce\":\"true\"}",
           "{\"addresses\":\"tcp://x\"}",
           "{\"addresses\":[1]}",
           "{\"totalSize\":18446744073709551615}",
           "{\"alias\":\"a\"} trailing",
       }) {
    EXPECT_FALSE(DecodeMulticastMessage(body).ok()) << body;
  }
}

TEST(MulticastMessage, HttpBodiesReadTheFirstValue) {
  auto m = DecodeMulticastMessageStream("{\"alias\":\"a\"}\n{\"alias\":\"b\"}");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Alias, "a");
  EXPECT_FALSE(DecodeMulticastMessageStream("{").ok());
  EXPECT_FALSE(DecodeMulticastMessageStream("").ok());
}

// Keys match in any case, but this value does not: a capital letter or a trailing space is enough
// to make it something else.
TEST(MulticastMessage, InviteNeedsTheExactWord) {
  for (const char* type : {"", "Invite", "invite ", "other"}) {
    MulticastMessage m;
    m.Type = type;
    EXPECT_FALSE(m.IsInvite()) << type;
  }
}

}  // namespace
}  // namespace drovelin
