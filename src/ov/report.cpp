// The two report tools: decode the arguments, send one statistics request,
// hand the whole answer envelope back as text. Every failure is a tool
// result marked as an error, never a protocol error.

#include "base/strings.hpp"
#include "ov/args.hpp"
#include "ov/continuation.hpp"
#include "ov/orvalis.hpp"
#include "ov/report_text.hpp"

namespace kestrova::ov {
namespace {

srv::ToolResult invalidParameters(const base::Error& e) {
  return srv::textResult(base::cat("invalid parameters: ", e.message), true);
}

srv::ToolResult invalidDate(std::string_view which, std::string_view text) {
  return srv::textResult(
      base::cat("invalid '", which, "' date ", base::quote(text), ": use format YYYY-MM-DD.HH:MM:SS"), true);
}

// Only an exact "OK" is success: any other status the server reports, and
// every failure envelope, reaches the assistant flagged.
// An answer that could not be held to the size bound is flagged too.
srv::ToolResult envelopeResult(const OvStatsResponse& resp, const ReportTextOptions& form) {
  ReportText t = reportText(resp, form);
  return srv::textResult(std::move(t.text), !t.fits || resp.Result.Status != "OK");
}

srv::ToolOutcome failedInside(std::string text) { return srv::textResult(std::move(text), true); }

// Where the envelope is written: on a decoding worker after a decoded
// answer, which may be tens of megabytes, or right away after a failure.
Then<OvStatsResponse> replyWithEnvelope(srv::ToolReply reply, ReportTextOptions form) {
  return [done = Once<srv::ToolOutcome>(std::move(reply)), form](base::Expected<OvStatsResponse> resp) {
    atEdge(
        done,
        [&] {
          if (!resp) return done(failedInside(std::move(resp.error().message)));
          done(envelopeResult(*resp, form));
        },
        failedInside);
  };
}

}  // namespace

void Orvalis::runReport(std::stop_token stop, const srv::ToolRequest& req, srv::ToolReply reply) const {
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
  OvStats(std::move(stop), p, replyWithEnvelope(std::move(reply), Report), req.progress);
}

void Orvalis::runRealtime(std::stop_token stop, const srv::ToolRequest& req, srv::ToolReply reply) const {
  realtimeInput in;
  if (auto ok = decodeArgs(req.arguments, in); !ok) return reply(invalidParameters(ok.error()));
  OvRealtimeParams p;
  p.Queues = std::move(in.Queues);
  p.Blocks = std::move(in.Blocks);
  OvRealtime(std::move(stop), p, replyWithEnvelope(std::move(reply), Report), req.progress);
}

namespace {

srv::ToolResult resultOf(srv::ToolOutcome r) {
  return r ? std::move(*r) : srv::textResult(std::move(r.error().text), true);
}

}  // namespace

srv::ToolResult Orvalis::runReport(std::stop_token stop, const srv::ToolRequest& req) const {
  return resultOf(waitFor<srv::ToolOutcome>([&](auto done) { runReport(stop, req, done); }));
}

srv::ToolResult Orvalis::runRealtime(std::stop_token stop, const srv::ToolRequest& req) const {
  return resultOf(waitFor<srv::ToolOutcome>([&](auto done) { runRealtime(stop, req, done); }));
}

}  // namespace kestrova::ov
