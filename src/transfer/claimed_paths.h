// The final paths a receiving session has given to files, so that a second file of the
// manifest that lands on one of them is refused instead of written over the first.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace drovelin {

class ClaimedPaths {
 public:
  // Records at most `most` paths, the files the manifest announced: a peer that sends more
  // gets no more memory for them (they are still checked against the recorded ones).
  // `ignore_case`: the save folder takes names that differ only in case for one.
  explicit ClaimedPaths(size_t most = 0, bool ignore_case = false);
  // False when `final_path`, or a path naming the same file here, was claimed before.
  bool Claim(const std::string& final_path);
  bool Claimed(const std::string& final_path) const;

 private:
  // Paths are kept as hashes (platform::CaseBlindHash where case is ignored) in one table of fixed
  // size with linear probing: a check touches a slot or a few neighbours and nothing is allocated
  // per file. Two paths of one hash only ever refuse a file, never replace one.
  size_t HashOf(const std::string& path) const;
  size_t SlotOf(size_t hash) const;

  std::vector<size_t> slots_;  // 0 marks a free slot
  size_t count_ = 0;
  size_t most_ = 0;
  bool ignore_case_ = false;
};

}  // namespace drovelin
