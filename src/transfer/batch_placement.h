// How the writers of a small-file batch place its files: each is filled without a name (or
// under a temporary one) and named only when whole, so an existing file stays as it was until
// the new one replaces it whole, and stays as it was on any failure.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/file.h"
#include "protocol/small_files.h"

namespace drovelin {

// A folder that files of a batch go into, held open while the writers place them there.
class BatchFolder {
 public:
  // `path` is a long path. With `hold` false, or where folders cannot be held, the files are
  // placed by their paths.
  BatchFolder(std::string path, bool hold);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.fd(); }
  // Files created here get their mode less the umask and nothing else changes it.
  bool applies_umask() const { return applies_umask_; }

 private:
  std::string path_;
  File fd_;
  bool applies_umask_ = false;
};

// Places one batch file, already covered by the batch's checksum, at `final_path` (a long path
// in `folder`), with exactly the entry's permission bits and modification time. `umask` is the
// process's: where the create mode gives the wanted bits already, they are not set again.
Error PlaceBatchFile(const BatchFolder& folder, const std::string& final_path,
                     const SmallFileBatchEntry& e, uint32_t umask);

}  // namespace drovelin
