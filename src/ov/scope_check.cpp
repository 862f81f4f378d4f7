// What a queue policy changes in the provider: the directory cut to the
// caller's scope, and report calls refused before Orvalis is asked.

#include "base/strings.hpp"
#include "ov/continuation.hpp"
#include "ov/orvalis_provider.hpp"

namespace kestrova::ov {

std::shared_ptr<const QueueScope> OrvalisProvider::scopeOf(const model::Caller& caller) const {
  // Taken once: a call decides with one policy even if a new one comes in
  // while it runs.
  auto policy = policy_ ? policy_->current() : nullptr;
  return policy ? policy->scopeOf(caller) : nullptr;
}

std::string OrvalisProvider::directoryText(const QueueScope* scope,
                                           const std::vector<queueGroup>& groups) const {
  if (!scope) return queuesToJSON(groups);
  std::shared_ptr<const QueueDirectoryIndex> index;
  if (scope->needsDirectory()) {
    index = std::make_shared<const QueueDirectoryIndex>(groups);
    directory_->remember(index);
  }
  return queuesToJSON(scope->visible(groups, index.get()));
}

void OrvalisProvider::withinScope(std::stop_token stop, const model::CallToolRequest& req,
                                  std::vector<std::string> queues, model::ToolReply reply,
                                  std::function<void(std::stop_token, model::ToolReply)> go) const {
  auto scope = scopeOf(*req.caller);
  if (!scope) return go(std::move(stop), std::move(reply));
  auto refuse = [](const model::ToolReply& reply, std::string why) {
    model::CallToolResult r = model::textResult(std::move(why), true);
    r.refused = true;
    reply(std::move(r));
  };
  // Most calls are decided by the queue ids alone; only a queue the caller
  // may see through its group needs the directory, which is kept.
  std::shared_ptr<const QueueDirectoryIndex> kept;
  if (scope->needsDirectory()) kept = directory_->fresh();
  const bool decidable = kept || !scope->needsDirectory() || namedQueues(queues).empty() ||
                         refusal(*scope, queues, nullptr).empty();
  if (decidable) {
    std::string why = refusal(*scope, queues, kept.get());
    if (why.empty()) return go(std::move(stop), std::move(reply));
    return refuse(reply, std::move(why));
  }

  Once<model::ToolOutcome> done(std::move(reply));
  client_.fetchQueues(
      stop,
      [this, done, stop, scope, refuse, queues = std::move(queues),
       go = std::move(go)](base::Expected<std::vector<queueGroup>> groups) {
        atStepEdge(
            done,
            [&] {
              if (!groups)
                return done(model::textResult(
                    base::cat("Could not check the queues in your scope: ", groups.error().message), true));
              auto index = std::make_shared<const QueueDirectoryIndex>(*groups);
              directory_->remember(index);
              model::ToolReply reply = [done](model::ToolOutcome r) { done(std::move(r)); };
              std::string why = refusal(*scope, queues, index.get());
              if (!why.empty()) return refuse(reply, std::move(why));
              go(stop, std::move(reply));
            },
            [](std::string text) -> model::ToolOutcome { return model::textResult(std::move(text), true); });
      },
      req.progress());
}

}  // namespace kestrova::ov
