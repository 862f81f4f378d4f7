/*
 * Loads a queue access policy from a file and swaps in a newer one on request. Opening and
 * reloading share one read-and-parse step, whose errors start with the path. A failed open returns
 * an error, whereas a failed reload is only logged and leaves the current policy in place.
 */
#include "app/access_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/settings.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace kestrova::app {
namespace {

base::Expected<std::shared_ptr<const ov::QueuePolicy>> readPolicy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::unexpected(base::Error(base::cat(path, ": ", std::strerror(errno))));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::unexpected(base::Error(base::cat(path, ": ", std::strerror(errno))));
  auto policy = ov::QueuePolicy::parse(text.str());
  if (!policy) return base::unexpected(base::Error(base::cat(path, ": ", policy.error().message)));
  return policy;
}

}  // namespace

std::string policySummary(const ov::QueuePolicy& policy) {
  const size_t n = policy.rules().size();
  // One rule without a fallback gives "1 rule and no default"; zero rules take the plural, "0
  // rules".
  return base::cat(n, n == 1 ? " rule" : " rules", policy.fallback() ? " and a default" : " and no default");
}

AccessFile::AccessFile(std::string path, std::shared_ptr<const ov::QueuePolicy> policy)
    : path_(std::move(path)), holder_(std::make_shared<ov::QueuePolicyHolder>(std::move(policy))) {}

base::Expected<std::unique_ptr<AccessFile>> AccessFile::open(std::string path) {
  // An empty path succeeds with a null pointer, so callers must test the pointer as well as the
  // Expected.
  if (path.empty()) return std::unique_ptr<AccessFile>();
  auto policy = readPolicy(path);
  if (!policy) return base::unexpected(base::Error::wrap(accessFileVariable, policy.error()));
  base::processlog::write(base::cat("access policy loaded from ", path, ": ", policySummary(**policy)));
  return std::unique_ptr<AccessFile>(new AccessFile(std::move(path), std::move(*policy)));
}

void AccessFile::reload() {
  auto policy = readPolicy(path_);
  if (!policy) {
    base::processlog::write(
        base::cat("access policy not reloaded, the one in force stays: ", policy.error().message));
    return;
  }
  // Built before the move below, which leaves nothing in policy to summarize.
  const std::string summary = policySummary(**policy);
  holder_->replace(std::move(*policy));
  base::processlog::write(base::cat("access policy reloaded from ", path_, ": ", summary));
}

}  // namespace kestrova::app
