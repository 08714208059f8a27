/*
 * Runs one end of the code proof on libsodium and holds its secrets. Start hashes the code and
 * channel into a generator and computes this end's share; Finish combines the peer's share with
 * the secret scalar into isk_, which keys both confirmation tags. The calls must go Start, Finish,
 * then the tags, and OwnTag may be used only after Finish has succeeded. The two ends reach the
 * same key only with equal codes, equal channels and opposite roles.
 */
#include "crypto/cpace.h"

#include <sodium.h>

#include <cstring>

namespace drovelin {
namespace {

constexpr const char* kGeneratorDomain = "CPaceRistretto255";
constexpr const char* kKeyDomain = "CPaceRistretto255_ISK";
// The labels differ by role, so a tag sent back to its sender does not pass as the peer's.
constexpr const char* kInitiatorTagLabel = "drovelin code proof: initiator confirms";
constexpr const char* kResponderTagLabel = "drovelin code proof: responder confirms";
// SHA-512's input block: the code and domain are padded to fill it, as CPace does.
constexpr size_t kHashBlock = 128;

// A length-prefixed field; every field here is shorter than 128 bytes, so one length byte.
void AppendField(std::vector<uint8_t>& out, const void* data, size_t len) {
  // The prefix keeps field borders in the hash: "ab","c" becomes 2ab1c, but "a","bc" becomes
  // 1a2bc.
  out.push_back(static_cast<uint8_t>(len));
  auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + len);
}

void AppendField(std::vector<uint8_t>& out, const std::string& s) {
  AppendField(out, s.data(), s.size());
}

}  // namespace

Result<CPace> CPace::Start(const std::string& code, const std::vector<uint8_t>& channel,
                           Role role) {
  if (sodium_init() < 0) return Errorf("code proof: cannot initialise libsodium");
  if (code.empty() || code.size() > 64 || channel.size() > 64) {
    return Errorf("code proof: bad input sizes");
  }
  CPace p(role, channel);
  std::vector<uint8_t> in;
  AppendField(in, kGeneratorDomain);
  AppendField(in, code);
  // The extra 1 is the padding's own length byte. A 6-character code gives 18 + 7 = 25 bytes, so
  // used is 26 and 102 zeros follow, which makes 25 + 1 + 102 = 128 and starts the channel on a
  // new block.
  size_t used = in.size() + 1;
  std::vector<uint8_t> zeros(used < kHashBlock ? kHashBlock - used : 0, 0);
  AppendField(in, zeros.data(), zeros.size());
  AppendField(in, channel.data(), channel.size());
  uint8_t hash[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(hash, in.data(), in.size());
  uint8_t generator[crypto_core_ristretto255_BYTES];
  crypto_core_ristretto255_from_hash(generator, hash);
  sodium_memzero(hash, sizeof hash);
  crypto_core_ristretto255_scalar_random(p.scalar_.data());
  // A fresh scalar makes the share differ on each run, even for the same code. The call fails if
  // the result is the identity element.
  if (crypto_scalarmult_ristretto255(p.own_share_.data(), p.scalar_.data(), generator) != 0) {
    return Errorf("code proof: degenerate share");
  }
  sodium_memzero(generator, sizeof generator);
  return p;
}

// Moving a std::array copies its bytes, so the source's secrets are wiped to leave them in one
// object only.
CPace::CPace(CPace&& other) noexcept
    : role_(other.role_),
      channel_(std::move(other.channel_)),
      scalar_(other.scalar_),
      own_share_(other.own_share_),
      isk_(other.isk_),
      finished_(other.finished_) {
  sodium_memzero(other.scalar_.data(), other.scalar_.size());
  sodium_memzero(other.isk_.data(), other.isk_.size());
}

CPace::~CPace() {
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(isk_.data(), isk_.size());
}

Error CPace::Finish(const ProofBody& peer_share) {
  if (crypto_core_ristretto255_is_valid_point(peer_share.data()) != 1) {
    return Errorf("code proof: invalid peer share");
  }
  uint8_t k[crypto_scalarmult_ristretto255_BYTES];
  // Fails when the product is the identity, which would not depend on this end's scalar.
  if (crypto_scalarmult_ristretto255(k, scalar_.data(), peer_share.data()) != 0) {
    return Errorf("code proof: degenerate peer share");
  }
  // Ordered by role rather than by own and peer, so that both ends hash the same bytes.
  const ProofBody& first = role_ == Role::kInitiator ? own_share_ : peer_share;
  const ProofBody& second = role_ == Role::kInitiator ? peer_share : own_share_;
  std::vector<uint8_t> in;
  AppendField(in, kKeyDomain);
  AppendField(in, channel_.data(), channel_.size());
  AppendField(in, k, sizeof k);
  AppendField(in, first.data(), first.size());
  AppendField(in, second.data(), second.size());
  crypto_hash_sha512(isk_.data(), in.data(), in.size());
  sodium_memzero(k, sizeof k);
  // The hash input contains a copy of k, so it is wiped too.
  sodium_memzero(in.data(), in.size());
  finished_ = true;
  return {};
}

ProofBody CPace::TagOf(Role sender) const {
  const char* label = sender == Role::kInitiator ? kInitiatorTagLabel : kResponderTagLabel;
  ProofBody tag{};
  crypto_generichash(tag.data(), tag.size(), reinterpret_cast<const uint8_t*>(label),
                     std::strlen(label), isk_.data(), isk_.size());
  return tag;
}

ProofBody CPace::OwnTag() const {
  return TagOf(role_);
}

bool CPace::PeerTagMatches(const ProofBody& tag) const {
  // Before Finish succeeds there is no session key to check a tag against.
  if (!finished_) return false;
  ProofBody want = TagOf(role_ == Role::kInitiator ? Role::kResponder : Role::kInitiator);
  // Compares in constant time, so timing does not show how many bytes matched.
  return sodium_memcmp(want.data(), tag.data(), tag.size()) == 0;
}

}  // namespace drovelin
