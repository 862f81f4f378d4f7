#pragma once

// The Orvalis analytics client, which is also the server's one provider.
// Its exchange lives in client.cpp, the statistics requests in stats.cpp, the
// editor lists in editor.cpp, the provider lists in provider.cpp and the tool
// and resource handlers in the files named after them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/url.hpp"
#include "model/provider.hpp"
#include "ov/continuation.hpp"
#include "ov/envelope.hpp"
#include "ov/http_client.hpp"
#include "ov/report_text.hpp"

namespace kestrova::ov {

// A wall-clock date and time, written back as it was read (no zone shift).
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct OvStatsParams {
  std::vector<std::string> Queues;
  DateTime From;
  DateTime To;
  std::string Filter;
  std::vector<std::string> Blocks;
  std::string Query;
};

struct OvRealtimeParams {
  std::vector<std::string> Queues;
  std::string Filter;
  std::vector<std::string> Blocks;
};

using StandaloneEditor = std::string;
using DependentEditor = std::string;

// What one GET returned: at most one of the two errors is set.
struct GetResult {
  std::string body;
  int status = 0;
  std::chrono::nanoseconds elapsed{0};
  std::optional<base::Error> exchangeError;
  std::optional<base::Error> readError;
};

class Orvalis : public model::Provider {
 public:
  std::string BaseURL;
  std::string Creds;                       // "user:pass"
  std::shared_ptr<HttpClient> HTTPClient;  // null: the process-wide default client
  ReportTextOptions Report;                // how the report tools write an envelope

  // Provider operations.
  std::vector<model::ResourceTemplateEntry> ResourceTemplates() const override;
  std::vector<model::ResourceEntry> Resources() const override;
  std::vector<model::ToolEntry> Tools() const override;

  // Every step that waits on the server starts its exchange and returns at
  // once; its result comes to `then`, exactly once, on whichever thread
  // finished the work: the HTTP client's, a decoding worker's, or the
  // caller's when nothing had to be waited for. Their errors are failures
  // inside the server ("internal error: ..."); what the server or the
  // exchange did wrong is in the envelope. The forms without `then` wait for
  // it on the calling thread, which must not be one of those that answer.

  //
  // `progress`, when the client asked for it, hears every 5 s how long the
  // exchange has waited and how much of the answer came in so far.

  // The exchange and the statistics requests.
  void doGet(std::stop_token stop, std::chrono::steady_clock::time_point start, const base::Url& url,
             Then<GetResult> then, RequestKind kind = RequestKind::Other,
             const model::Progress& progress = {}) const;
  // `kind` also names the request in the log (requestKindName).
  void fetchStatsJSON(std::stop_token stop, const base::Url& url, RequestKind kind,
                      Then<OvStatsResponse> then, const model::Progress& progress = {}) const;
  void OvStats(std::stop_token stop, const OvStatsParams& p, Then<OvStatsResponse> then,
               const model::Progress& progress = {}) const;
  void OvRealtime(std::stop_token stop, const OvRealtimeParams& p, Then<OvStatsResponse> then,
                  const model::Progress& progress = {}) const;
  OvStatsResponse OvStats(std::stop_token stop, const OvStatsParams& p) const;
  OvStatsResponse OvRealtime(std::stop_token stop, const OvRealtimeParams& p) const;

  // Editor lists and the queue directory. A directory that the server would
  // not give is an error too, "OvEditorList: <description>".
  void fetchEditorList(std::stop_token stop, std::string_view editor, int64_t parent,
                       Then<OvEditorListResponse> then, const model::Progress& progress = {}) const;
  OvEditorListResponse OvEditorList(std::stop_token stop, const StandaloneEditor& editor) const;
  OvEditorListResponse OvDependentEditorList(std::stop_token stop, const DependentEditor& editor,
                                             int64_t parent) const;
  void fetchQueues(std::stop_token stop, Then<std::vector<queueGroup>> then,
                   const model::Progress& progress = {}) const;
  base::Expected<std::vector<queueGroup>> fetchQueues(std::stop_token stop) const;

  // Tool and resource handlers, in the asynchronous form the provider
  // registers: `reply` is called once, the request is read before they
  // return.
  void listQueues(std::stop_token stop, const model::CallToolRequest& req, model::ToolReply reply) const;
  void readQueues(std::stop_token stop, const model::ReadResourceRequest& req,
                  model::ResourceReply reply) const;
  void runReport(std::stop_token stop, const model::CallToolRequest& req, model::ToolReply reply) const;
  void runRealtime(std::stop_token stop, const model::CallToolRequest& req, model::ToolReply reply) const;
  model::CallToolResult listQueues(std::stop_token stop, const model::CallToolRequest& req) const;
  model::ResourceOutcome readQueues(std::stop_token stop, const model::ReadResourceRequest& req) const;
  model::CallToolResult runReport(std::stop_token stop, const model::CallToolRequest& req) const;
  model::CallToolResult runRealtime(std::stop_token stop, const model::CallToolRequest& req) const;

 private:
  HttpClient& client() const;
};

}  // namespace kestrova::ov
