#pragma once

// What the server publishes of Orvalis: five tools, three resources and two
// resource templates, their handlers asking through one Orvalis client. The
// lists live in orvalis_provider.cpp, the queue directory handlers in
// queues.cpp, the report tools in report.cpp and the documentation handlers
// in block_docs.cpp, the checks of a queue policy in scope_check.cpp.

#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "model/provider.hpp"
#include "ov/orvalis.hpp"
#include "ov/queue_directory_cache.hpp"
#include "ov/queue_policy.hpp"
#include "ov/report_text.hpp"

namespace kestrova::ov {

// Settled at construction like its client; the handlers it hands over are
// bound to this object, which must outlive the server that calls them.
class OrvalisProvider : public model::Provider {
 public:
  // `report`: how the report tools write an envelope. `policy`, when given,
  // is asked on every queue and report call which queues the caller may
  // see; without one, or while it holds none, every caller sees them all.
  explicit OrvalisProvider(Orvalis client, ReportTextOptions report = {},
                           std::shared_ptr<const QueuePolicyHolder> policy = nullptr);

  const Orvalis& client() const { return client_; }
  const ReportTextOptions& Report() const { return report_; }
  const std::shared_ptr<const QueuePolicyHolder>& Policy() const { return policy_; }

  // Empty when the client has no base URL: without one no call could work.
  std::vector<model::ResourceTemplateEntry> ResourceTemplates() const override;
  std::vector<model::ResourceEntry> Resources() const override;
  std::vector<model::ToolEntry> Tools() const override;

  // Tool and resource handlers, in the asynchronous form the provider
  // registers: `reply` is called once, the request is read before they
  // return.
  void listQueues(std::stop_token stop, const model::CallToolRequest& req, model::ToolReply reply) const;
  void readQueues(std::stop_token stop, const model::ReadResourceRequest& req,
                  model::ResourceReply reply) const;
  void runReport(std::stop_token stop, const model::CallToolRequest& req, model::ToolReply reply) const;
  void runRealtime(std::stop_token stop, const model::CallToolRequest& req, model::ToolReply reply) const;

 private:
  // What `caller` may see under the policy in force; null when none is.
  std::shared_ptr<const QueueScope> scopeOf(const model::Caller& caller) const;
  // The directory's JSON text as the scope shows it (all of it without one).
  std::string directoryText(const QueueScope* scope, const std::vector<queueGroup>& groups) const;
  // Calls `go` when the caller may have Orvalis report on `queues`; replies
  // with the refusal otherwise, and Orvalis is not asked for the report.
  void withinScope(std::stop_token stop, const model::CallToolRequest& req, std::vector<std::string> queues,
                   model::ToolReply reply, std::function<void(std::stop_token, model::ToolReply)> go) const;

  Orvalis client_;
  ReportTextOptions report_;
  std::shared_ptr<const QueuePolicyHolder> policy_;
  std::shared_ptr<QueueDirectoryCache> directory_;
};

}  // namespace kestrova::ov
