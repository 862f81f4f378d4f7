#pragma once

// What the server publishes of Orvalis: five tools, three resources and two
// resource templates, their handlers asking through one Orvalis client. The
// lists live in orvalis_provider.cpp, the queue directory handlers in
// queues.cpp, the report tools in report.cpp and the documentation handlers
// in block_docs.cpp.

#include <stop_token>
#include <vector>

#include "model/provider.hpp"
#include "ov/orvalis.hpp"
#include "ov/report_text.hpp"

namespace kestrova::ov {

// Settled at construction like its client; the handlers it hands over are
// bound to this object, which must outlive the server that calls them.
class OrvalisProvider : public model::Provider {
 public:
  // `report`: how the report tools write an envelope.
  explicit OrvalisProvider(Orvalis client, ReportTextOptions report = {});

  const Orvalis& client() const { return client_; }
  const ReportTextOptions& Report() const { return report_; }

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
  Orvalis client_;
  ReportTextOptions report_;
};

}  // namespace kestrova::ov
