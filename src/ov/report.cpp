// The two report tools: decode the arguments, check them against the
// caller's scope, send one statistics request, hand the whole answer
// envelope back as text. Every failure is a tool
// result marked as an error, never a protocol error.

#include "base/memory.hpp"
#include "base/strings.hpp"
#include "ov/args.hpp"
#include "ov/continuation.hpp"
#include "ov/orvalis_provider.hpp"
#include "ov/report_text.hpp"

namespace kestrova::ov {
namespace {

constexpr size_t largeText = size_t{16} << 20;

model::CallToolResult invalidParameters(const base::Error& e) {
  return model::textResult(base::cat("invalid parameters: ", e.message), true);
}

model::CallToolResult invalidDate(std::string_view which, std::string_view text) {
  return model::textResult(
      base::cat("invalid '", which, "' date ", base::quote(text), ": use format YYYY-MM-DD.HH:MM:SS"), true);
}

// Only an exact "OK" is success: any other status the server reports, and
// every failure envelope, reaches the assistant flagged.
// An answer that could not be held to the size bound is flagged too.
// The envelope is given up: its rows and the answer text they point into
// are let go before the text is handed on, which encodes it once more.
model::CallToolResult envelopeResult(OvStatsResponse resp, const ReportTextOptions& form) {
  const bool ok = resp.Result.Status == "OK";
  ReportText t = reportText(std::move(resp), form);
  // The rows of a large answer leave tens of megabytes free in the heap,
  // where the server otherwise keeps freed memory for the next calls
  // (base::keepFreedMemory): handed back now, they are not held beside the
  // encoded answer, nor after it.
  if (t.text.size() >= largeText) base::releaseFreedMemory();
  model::CallToolResult result = model::textResult(std::move(t.text), !t.fits || !ok);
  result.truncated = t.truncated;
  return result;
}

model::ToolOutcome failedInside(std::string text) { return model::textResult(std::move(text), true); }

// Where the envelope is written: on a decoding worker after a decoded
// answer, which may be tens of megabytes, or right away after a failure.
Then<OvStatsResponse> replyWithEnvelope(model::ToolReply reply, ReportTextOptions form) {
  return [done = Once<model::ToolOutcome>(std::move(reply)), form](base::Expected<OvStatsResponse> resp) {
    atStepEdge(
        done,
        [&] {
          if (!resp) return done(failedInside(std::move(resp.error().message)));
          // A statement of its own: the envelope taken in is gone before
          // `done` runs, not at the end of a call around it.
          model::CallToolResult result = envelopeResult(std::move(*resp), form);
          done(std::move(result));
        },
        failedInside);
  };
}

}  // namespace

void OrvalisProvider::runReport(std::stop_token stop, const model::CallToolRequest& req,
                                model::ToolReply reply) const {
  runReportInput in;
  if (auto ok = decodeArgs(req.arguments, in); !ok) return reply(invalidParameters(ok.error()));
  auto from = parseReportDate(in.From);
  if (!from) return reply(invalidDate("from", in.From));
  auto to = parseReportDate(in.To);
  if (!to) return reply(invalidDate("to", in.To));

  // Nothing else is checked here (period order, empty lists, unknown blocks):
  // the server is the judge, and its answer goes back as it is.
  OvStatsParams p;
  p.Queues = std::move(in.Queues);
  p.From = *from;
  p.To = *to;
  p.Blocks = std::move(in.Blocks);
  p.Query = std::move(in.Query);
  if (!policy_)
    return client_.OvStats(std::move(stop), p, replyWithEnvelope(std::move(reply), report_), req.progress());
  std::vector<std::string> queues = p.Queues;
  withinScope(
      std::move(stop), req, std::move(queues), std::move(reply),
      [this, p = std::move(p), progress = req.progress()](std::stop_token stop, model::ToolReply reply) {
        client_.OvStats(std::move(stop), p, replyWithEnvelope(std::move(reply), report_), progress);
      });
}

void OrvalisProvider::runRealtime(std::stop_token stop, const model::CallToolRequest& req,
                                  model::ToolReply reply) const {
  realtimeInput in;
  if (auto ok = decodeArgs(req.arguments, in); !ok) return reply(invalidParameters(ok.error()));
  OvRealtimeParams p;
  p.Queues = std::move(in.Queues);
  p.Blocks = std::move(in.Blocks);
  if (!policy_)
    return client_.OvRealtime(std::move(stop), p, replyWithEnvelope(std::move(reply), report_),
                              req.progress());
  std::vector<std::string> queues = p.Queues;
  withinScope(
      std::move(stop), req, std::move(queues), std::move(reply),
      [this, p = std::move(p), progress = req.progress()](std::stop_token stop, model::ToolReply reply) {
        client_.OvRealtime(std::move(stop), p, replyWithEnvelope(std::move(reply), report_), progress);
      });
}

}  // namespace kestrova::ov
