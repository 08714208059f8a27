/*
 * Remembers taken paths as hashes in an open-addressed table that never grows. Claim and Claimed
 * share one probe, which stops at the path's own hash or at the first free slot.
 */
#include "transfer/claimed_paths.h"

#include <bit>
#include <functional>

#include "platform/file.h"

namespace drovelin {
namespace {

// A table at most half full keeps the runs of occupied slots short.
size_t TableSize(size_t most) {
  // For 5 paths, 2 * 5 = 10 is rounded up to 16 slots. SlotOf relies on the power of two to wrap
  // around with a mask.
  return most == 0 ? 0 : std::bit_ceil(2 * most);
}

}  // namespace

ClaimedPaths::ClaimedPaths(size_t most, bool ignore_case)
    : slots_(TableSize(most), 0), most_(most), ignore_case_(ignore_case) {}

size_t ClaimedPaths::HashOf(const std::string& path) const {
  const size_t h = ignore_case_ ? platform::CaseBlindHash(path) : std::hash<std::string>{}(path);
  return h == 0 ? 1 : h;  // 0 marks a free slot
}

// Needs a table with slots, which both callers check first. The probe ends because Claim fills at
// most half of them, so a free one is left.
size_t ClaimedPaths::SlotOf(size_t hash) const {
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i] != 0 && slots_[i] != hash) i = (i + 1) & mask;
  return i;
}

bool ClaimedPaths::Claim(const std::string& final_path) {
  if (slots_.empty()) return true;
  const size_t hash = HashOf(final_path);
  size_t& slot = slots_[SlotOf(hash)];
  if (slot == hash) return false;
  if (count_ < most_) {
    slot = hash;
    ++count_;
  }
  return true;
}

bool ClaimedPaths::Claimed(const std::string& final_path) const {
  if (slots_.empty()) return false;
  const size_t hash = HashOf(final_path);
  return slots_[SlotOf(hash)] == hash;
}

}  // namespace drovelin
