// Which partial files a receiving session may find beside the files it places, so that the
// clean-up of a stale one costs a system call only where such a file can exist.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace drovelin {

class KnownPartialFiles {
 public:
  // Whether a file may exist at `partial_path`. Its folder is listed the first time it is asked
  // about; a folder that cannot be listed for another reason than being missing may hold any.
  bool MayExist(const std::string& partial_path);
  // A partial file this session creates, or may have created.
  void Add(const std::string& partial_path);

 private:
  struct Folder {
    bool unknown = false;                   // could not be listed: anything may be there
    std::unordered_set<std::string> names;  // partial names, lower case
  };
  Folder& Listed(const std::string& folder);

  std::unordered_map<std::string, Folder> folders_;
};

}  // namespace drovelin
