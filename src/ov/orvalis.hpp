#pragma once

// The Orvalis analytics client: where the server is, who asks, and the
// asynchronous requests it answers. Its exchange lives in client.cpp, the
// statistics requests in stats.cpp and the editor lists in editor.cpp; the
// provider that offers its tools and resources is in orvalis_provider.hpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/url.hpp"
#include "model/request_channel.hpp"
#include "ov/continuation.hpp"
#include "ov/envelope.hpp"
#include "ov/http_client.hpp"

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
  // The answer's part of the bound on answer memory (HttpResponse::
  // answerMemory): kept until what is made of the body has been handed on.
  std::shared_ptr<void> answerMemory;
};

// Settled once at construction and only read afterwards, so that one
// object serves every call at once without a lock.
class Orvalis {
 public:
  // `creds` is "user:pass"; a null `httpClient` sends through the
  // process-wide default client.
  Orvalis(std::string baseURL, std::string creds, std::shared_ptr<HttpClient> httpClient = nullptr);

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& Creds() const { return creds_; }
  const std::shared_ptr<HttpClient>& HTTPClient() const { return httpClient_; }

  // Every step that waits on the server starts its exchange and returns at
  // once; its result comes to `then`, exactly once, on whichever thread
  // finished the work: the HTTP client's, a decoding worker's, or the
  // caller's when nothing had to be waited for. Their errors are failures
  // inside the server ("internal error: ..."); what the server or the
  // exchange did wrong is in the envelope.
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

  // Editor lists and the queue directory. A directory that the server would
  // not give is an error too, "OvEditorList: <description>".
  void OvEditorList(std::stop_token stop, const StandaloneEditor& editor, Then<OvEditorListResponse> then,
                    const model::Progress& progress = {}) const;
  // `parent` is sent only when positive.
  void OvDependentEditorList(std::stop_token stop, const DependentEditor& editor, int64_t parent,
                             Then<OvEditorListResponse> then, const model::Progress& progress = {}) const;
  void fetchQueues(std::stop_token stop, Then<std::vector<queueGroup>> then,
                   const model::Progress& progress = {}) const;

 private:
  HttpClient& client() const;

  std::string baseURL_;
  std::string creds_;
  std::shared_ptr<HttpClient> httpClient_;
};

}  // namespace kestrova::ov
