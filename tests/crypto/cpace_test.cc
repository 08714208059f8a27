// CPace between two ends in memory: equal code and channel agree; any difference, or a
// degenerate share, does not.
#include <gtest/gtest.h>

#include "crypto/cpace.h"

namespace drovelin {
namespace {

std::vector<uint8_t> Channel(uint8_t fill) {
  return std::vector<uint8_t>(32, fill);
}

struct RunResult {
  bool responder_accepts;  // the initiator's tag matched on the responder
  bool initiator_accepts;  // and the other way round
};

RunResult Exchange(const std::string& code_a, const std::vector<uint8_t>& ch_a,
                   const std::string& code_b, const std::vector<uint8_t>& ch_b) {
  auto a = CPace::Start(code_a, ch_a, CPace::Role::kInitiator);
  auto b = CPace::Start(code_b, ch_b, CPace::Role::kResponder);
  EXPECT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(a->Finish(b->OwnShare()));
  EXPECT_FALSE(b->Finish(a->OwnShare()));
  return {b->PeerTagMatches(a->OwnTag()), a->PeerTagMatches(b->OwnTag())};
}

TEST(CPace, AgreesOnlyOnTheSameCodeAndChannel) {
  struct Case {
    const char* name;
    std::string code_b;
    uint8_t channel_b;
    bool agree;
  } cases[] = {
      {"same code, same channel", "314159", 7, true},
      {"other code", "314158", 7, false},
      {"same code, other channel (a man in the middle)", "314159", 8, false},
  };
  for (const auto& c : cases) {
    RunResult r = Exchange("314159", Channel(7), c.code_b, Channel(c.channel_b));
    EXPECT_EQ(r.responder_accepts, c.agree) << c.name;
    EXPECT_EQ(r.initiator_accepts, c.agree) << c.name;
  }
}

TEST(CPace, SharesAreFreshAndTagsAreRoleBound) {
  auto a1 = CPace::Start("123456", Channel(1), CPace::Role::kInitiator);
  auto a2 = CPace::Start("123456", Channel(1), CPace::Role::kInitiator);
  ASSERT_TRUE(a1.ok() && a2.ok());
  EXPECT_NE(a1->OwnShare(), a2->OwnShare());
  auto b = CPace::Start("123456", Channel(1), CPace::Role::kResponder);
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE(a1->Finish(b->OwnShare()));
  ASSERT_FALSE(b->Finish(a1->OwnShare()));
  // A tag reflected back to its sender is not the peer's tag.
  EXPECT_FALSE(a1->PeerTagMatches(a1->OwnTag()));
  EXPECT_TRUE(a1->PeerTagMatches(b->OwnTag()));
}

TEST(CPace, DegenerateAndInvalidSharesAreRefused) {
  auto a = CPace::Start("123456", Channel(1), CPace::Role::kInitiator);
  ASSERT_TRUE(a.ok());
  ProofBody identity{};  // the neutral element: every key would be the same
  EXPECT_EQ(a->Finish(identity).message(), "code proof: degenerate peer share");
  ProofBody garbage;
  garbage.fill(0xFF);  // not a canonical encoding
  EXPECT_EQ(a->Finish(garbage).message(), "code proof: invalid peer share");
  // Without a finished exchange no tag is ever accepted.
  EXPECT_FALSE(a->PeerTagMatches(ProofBody{}));
  EXPECT_FALSE(CPace::Start("", Channel(1), CPace::Role::kInitiator).ok());
}

}  // namespace
}  // namespace drovelin
