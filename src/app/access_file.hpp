#pragma once

// KESTROVA_ACCESS_FILE: the queue policy read from its file at start, and
// read again on SIGHUP. The provider asks the holder; a file read again
// replaces the policy whole, or, when it does not parse, leaves the one in
// force as it was.

#include <memory>
#include <string>

#include "base/expected.hpp"
#include "ov/queue_policy.hpp"

namespace kestrova::app {

class AccessFile {
 public:
  // Reads and parses `path` (an empty path: no policy, and null). A file
  // that cannot be read or parsed is an error naming the path and, for a
  // fault in its text, the line: the start stops on it.
  static base::Expected<std::unique_ptr<AccessFile>> open(std::string path);

  const std::shared_ptr<ov::QueuePolicyHolder>& holder() const { return holder_; }

  // Reads the file again and puts the new policy in force, logging what it
  // holds; a file that cannot be read or parsed is logged and changes
  // nothing. Not to be called from two threads at once.
  void reload();

 private:
  AccessFile(std::string path, std::shared_ptr<const ov::QueuePolicy> policy);

  std::string path_;
  std::shared_ptr<ov::QueuePolicyHolder> holder_;
};

// "3 rules and a default", "1 rule and no default": what a log line says of
// a policy.
std::string policySummary(const ov::QueuePolicy& policy);

}  // namespace kestrova::app
