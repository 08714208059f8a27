// Time limits of the session steps and the bounds of a batch of small files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/context.h"

namespace drovelin {

// Time limits of one session step.
inline constexpr Duration kStepTimeout = seconds(180);
inline constexpr Duration kManifestAckTimeout = seconds(300);
inline constexpr Duration kManifestReadTimeout = seconds(300);
inline constexpr Duration kTransferAckTimeout = seconds(120);
inline constexpr Duration kNoticeTimeout = seconds(2);
inline constexpr Duration kLingerTimeout = seconds(2);
inline constexpr Duration kPendingNoticeTimeout = seconds(1);

inline constexpr double kMiB = 1048576.0;

// Small files travel in batches; these bound one run of them.
inline constexpr int64_t kSmallFileLimit = 65536;
inline constexpr size_t kMaxBatchEntries = 500;
inline constexpr int64_t kMaxBatchBytes = 4 << 20;

}  // namespace drovelin
