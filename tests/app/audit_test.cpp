// The audit record's lines, read back as JSON: what a call, a refusal and
// each outcome write, the bounds on what came from the client, and the
// checks of a traceparent.

#include "app/audit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/call_log.hpp"
#include "base/strings.hpp"
#include "json/value.hpp"

namespace kestrova::app {
namespace {

using namespace std::chrono_literals;

// Feeds AuditLog hand-made calls, outcomes and refusals and checks the lines it writes, with no
// server involved. Recorded supplies a log whose writer keeps the lines in memory; toolCall
// describes the request, and toolResult gives a Ran whose out() describes how it ended.
// AuditLog::end or refused turns these into one line, which member reads back as raw JSON text.
// The descriptions hold pointers to the caller, client, outcome and answer, so those objects must
// outlive the call that uses them.
struct Recorded {
  std::vector<std::string> lines;
  // The writer captures this, so the Recorded must stay in place for as long as the log is used.
  // Passing false leaves the arguments out of the lines.
  AuditLog log(bool arguments = true) {
    return AuditLog([this](std::string line) { lines.push_back(std::move(line)); }, arguments);
  }
};

// Besides parsing, this checks that the line holds no newline, so each lookup through member
// repeats that check. A line that does not parse fails the test but yields an empty value, and the
// caller goes on.
json::Value parsed(const std::string& line) {
  auto v = json::parse(line);
  EXPECT_TRUE(v) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  return v ? std::move(*v) : json::Value{};
}

// A member's text as JSON ("null", "\"ok\"", "200").
std::string member(const std::string& line, std::string_view key) {
  json::Value v = parsed(line);
  // m points into v, so v has to live until the text has been cut out of the line by its offsets.
  const json::Value* m = v.find(key);
  return m ? line.substr(m->begin, m->end - m->begin) : "(absent)";
}

// At namespace scope because toolCall stores the addresses of both objects in the CallInfo it
// returns.
const model::Caller alice{"alice", {"sales", "emea"}, model::AuthMethod::OAuth};
const mcp::Implementation client{"vscode", "1.99"};

mcp::CallInfo toolCall(std::string_view arguments, std::string_view traceParent = {}) {
  mcp::CallInfo info{
      mcp::findMethod("tools/call"), "s-1", "ov_realtime", arguments, true, false, "ov_realtime"};
  info.caller = &alice;
  // The id is kept as JSON text, quotes included, so a string id stays distinct from a number such
  // as 3.
  info.id = "\"req-7\"";
  info.client = &client;
  info.traceParent = traceParent;
  return info;
}

// Owns the outcome and the answer that the CallOutcome from out() points to, so it must be a named
// object that outlives the use of that result. The answer's 123 bytes are what answer_bytes should
// show, and a status of 0 stands for no Orvalis answer, written as null.
struct Ran {
  mcp::Outcome outcome;
  mcp::EncodedAnswer answer{std::string(123, 'x')};
  mcp::CallOutcome out(std::chrono::nanoseconds took = 12345678ns, int status = 0) {
    mcp::CallOutcome o{took, &outcome, &answer};
    o.backendStatus = status;
    return o;
  }
};

Ran toolResult(bool isError = false, bool refused = false, bool truncated = false) {
  model::CallToolResult r = model::textResult("x", isError);
  r.refused = refused;
  r.truncated = truncated;
  return Ran{mcp::Result{std::move(r), std::nullopt}};
}

TEST(AuditRecord, AToolCallNamesWhoAskedWhatAndHowItEnded) {
  Recorded rec;
  AuditLog log = rec.log();
  // Arguments as a client may write them, over several lines.
  Ran ran = toolResult(false, false, true);
  // The spaces, tabs and line breaks between the JSON tokens must be gone in the record, or the
  // call would spread over several lines.
  log.end(toolCall("{\n  \"queues\": [\"300\"],\r\n\t\"blocks\": [\"A\"]\n}",
                   "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"),
          ran.out(12345678ns, 200));
  ASSERT_EQ(rec.lines.size(), 1u);
  const std::string& line = rec.lines[0];
  json::Value v = parsed(line);
  // Expected values are raw JSON text, so strings carry their quotes. The duration is cut, not
  // rounded: 12345678 ns is 12.345678 ms and is written as 12.345.
  const struct {
    std::string_view key, json;
  } want[] = {
      {"user", "\"alice\""},
      {"groups", "[\"sales\",\"emea\"]"},
      {"auth", "\"oauth\""},
      {"client_name", "\"vscode\""},
      {"client_version", "\"1.99\""},
      {"session", "\"s-1\""},
      {"method", "\"tools/call\""},
      {"tool", "\"ov_realtime\""},
      {"arguments", "{\"queues\":[\"300\"],\"blocks\":[\"A\"]}"},
      {"outcome", "\"ok\""},
      {"orvalis_status", "200"},
      {"answer_bytes", "123"},
      {"truncated", "true"},
      {"duration_ms", "12.345"},
      {"id", "\"req-7\""},
      {"trace_id", "\"4bf92f3577b34da6a3ce929d0e0e4736\""},
  };
  for (const auto& w : want) EXPECT_EQ(member(line, w.key), w.json) << w.key << " in " << line;
  const json::Value* time = v.find("time");
  ASSERT_TRUE(time && time->isString()) << line;
  // A date of 10 characters, the T, a time of 8, a point with 3 digits and the Z make 24.
  EXPECT_EQ(time->text.size(), 24u) << time->text;
  EXPECT_EQ(time->text.back(), 'Z');
  EXPECT_EQ(member(line, "error_code"), "(absent)");
}

TEST(AuditRecord, OutcomesAndWhatEachAdds) {
  const mcp::RpcError unknown{-32602, "unknown tool: \"nope\"", {}};
  // "(absent)" means the member is not written at all, which differs from a member written as
  // null. A policy refusal has isError set too, and the refusal must decide the outcome.
  struct Case {
    const char* name;
    Ran ran;
    std::string outcome, errorCode, reason;
  } cases[] = {
      {"ok", toolResult(), "\"ok\"", "(absent)", "(absent)"},
      {"tool error", toolResult(true), "\"tool_error\"", "(absent)", "(absent)"},
      {"policy refusal", toolResult(true, true), "\"refused\"", "(absent)", "\"policy\""},
      {"protocol error", Ran{base::unexpected(unknown)}, "\"protocol_error\"", "-32602", "(absent)"},
  };
  // Not const, because out() hands out pointers to the case's own members.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded rec;
    AuditLog log = rec.log();
    log.end(toolCall(""), c.ran.out());
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(member(rec.lines[0], "outcome"), c.outcome);
    EXPECT_EQ(member(rec.lines[0], "error_code"), c.errorCode);
    EXPECT_EQ(member(rec.lines[0], "reason"), c.reason);
    // The status of 0, the empty arguments and the missing traceparent are each written as null,
    // whatever the outcome.
    EXPECT_EQ(member(rec.lines[0], "orvalis_status"), "null");
    EXPECT_EQ(member(rec.lines[0], "arguments"), "null");
    EXPECT_EQ(member(rec.lines[0], "trace_id"), "null");
  }
}

TEST(AuditRecord, ArgumentsOffAndTheStatelessAndStdioSessions) {
  Recorded rec;
  AuditLog off = rec.log(false);
  Ran ran = toolResult();
  // toolCall fills in session "s-1", so this also checks that the stateless flag takes precedence
  // over a session id.
  mcp::CallInfo stateless = toolCall("{\"secret-ish\":1}");
  stateless.stateless = true;
  stateless.client = nullptr;
  off.end(stateless, ran.out());
  // The empty session id marks a stdio call. The method decides whether the third field is written
  // as "uri" or as "tool".
  mcp::CallInfo read{mcp::findMethod("resources/read"), "", "ov://queues", "", true, false, "ov://queues"};
  read.caller = &alice;
  read.id = "3";
  off.end(read, ran.out());
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[0].find("secret-ish"), std::string::npos) << rec.lines[0];
  EXPECT_EQ(member(rec.lines[0], "arguments"), "(absent)");
  EXPECT_EQ(member(rec.lines[0], "session"), "\"stateless\"");
  EXPECT_EQ(member(rec.lines[0], "client_name"), "null");
  EXPECT_EQ(member(rec.lines[1], "uri"), "\"ov://queues\"");
  EXPECT_EQ(member(rec.lines[1], "tool"), "(absent)");
  EXPECT_EQ(member(rec.lines[1], "id"), "3");
  // The stdio session's tag, as the log has it (unset in this test program).
  EXPECT_EQ(member(rec.lines[1], "session"), "\"" + stdioSessionID() + "\"");
}

// Whatever the client sent, a line stays one line of valid JSON, and each of
// its values is held to the log's bound.
TEST(AuditRecord, ClientTextIsBoundedAndStaysOnOneLine) {
  const size_t limit = base::logValueLimit;
  const std::string hugeArgs = "{\"a\":\"" + std::string(3 * limit, 'q') + "\"}";
  // Mixes a line feed, a carriage return, an escape sequence, two bytes that are not valid UTF-8,
  // and U+2028, then runs past the limit.
  const std::string oddUri =
      std::string("ov://x/\n\r\x1b[2J\xff\xfe\xe2\x80\xa8") + std::string(2 * limit, 'u');
  Recorded rec;
  AuditLog log = rec.log();
  Ran ran = toolResult();
  log.end(toolCall(hugeArgs), ran.out());
  mcp::CallInfo read{mcp::findMethod("resources/read"), "s", oddUri, "", false, false, ""};
  read.caller = &alice;
  read.id = "1";
  log.end(read, ran.out());
  ASSERT_EQ(rec.lines.size(), 2u);
  for (const auto& line : rec.lines) {
    // One value per line is oversized; once it is cut to the limit, the other members have to fit
    // in the remaining 1024 bytes.
    EXPECT_LT(line.size(), limit + 1024);
    json::Value v = parsed(line);
    // unsigned char matters here: where plain char is signed, bytes from 0x80 up would be negative
    // and fail the comparison.
    for (unsigned char c : line) EXPECT_GE(c, 0x20) << "a control byte in the line";
  }
  json::Value args = parsed(rec.lines[0]);
  const json::Value* a = args.find("arguments");
  // A cut object would no longer be valid JSON, so oversized arguments are written as a string
  // that ends by telling how many bytes were left out.
  ASSERT_TRUE(a && a->isString());
  EXPECT_NE(a->text.find("more bytes)"), std::string::npos);
}

TEST(AuditRecord, ARefusalSaysWhyAndNeverTheToken) {
  Recorded rec;
  AuditLog log = rec.log();
  auto scoped = std::make_shared<const model::Caller>(alice);
  // The first refusal has no caller, so its user is null; the second has one that lacks the scope,
  // so it is named. An empty detail or session is written as null as well.
  const mcp::http::Refusal refusals[] = {
      {mcp::http::Refusal::Reason::InvalidToken, 401, nullptr, "expired", "POST", "/mcp", ""},
      {mcp::http::Refusal::Reason::InsufficientScope, 403, scoped, "", "GET", "/mcp", "sess-9"},
  };
  for (const auto& r : refusals) log.refused(r);
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(member(rec.lines[0], "outcome"), "\"refused\"");
  EXPECT_EQ(member(rec.lines[0], "reason"), "\"invalid_token\"");
  EXPECT_EQ(member(rec.lines[0], "http_status"), "401");
  EXPECT_EQ(member(rec.lines[0], "detail"), "\"expired\"");
  EXPECT_EQ(member(rec.lines[0], "user"), "null");
  EXPECT_EQ(member(rec.lines[0], "session"), "null");
  EXPECT_EQ(member(rec.lines[0], "http_method"), "\"POST\"");
  EXPECT_EQ(member(rec.lines[1], "reason"), "\"insufficient_scope\"");
  EXPECT_EQ(member(rec.lines[1], "user"), "\"alice\"");
  EXPECT_EQ(member(rec.lines[1], "auth"), "\"oauth\"");
  EXPECT_EQ(member(rec.lines[1], "session"), "\"sess-9\"");
  EXPECT_EQ(member(rec.lines[1], "detail"), "null");
}

TEST(AuditRecord, TraceParent) {
  // The parts have fixed widths: 2 digits of version, 32 of trace id, 16 of parent id and 2 of
  // flags, 55 characters with the dashes.
  const std::string id = "4bf92f3577b34da6a3ce929d0e0e4736", parent = "00f067aa0ba902b7";
  struct {
    std::string value;
    bool valid;
  } cases[] = {
      {"00-" + id + "-" + parent + "-01", true},
      {"00-" + id + "-" + parent + "-00", true},
      {"01-" + id + "-" + parent + "-01-later", true},   // a later version may add fields
      {"00-" + id + "-" + parent + "-01-later", false},  // version 00 has none
      {"ff-" + id + "-" + parent + "-01", false},
      {"00-" + std::string(32, '0') + "-" + parent + "-01", false},
      {"00-" + id + "-" + std::string(16, '0') + "-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + parent + "-01", false},
      {"00-" + id + "-" + parent + "-0g", false},
      {"00_" + id + "_" + parent + "_01", false},
      {"00-" + id.substr(1) + "-" + parent + "-01", false},
      {"", false},
  };
  // A refused value gives an empty string, not a partial id. All-zero ids, upper-case hex, version
  // ff, other separators and a trace id one digit short are refused.
  for (const auto& c : cases) EXPECT_EQ(traceIdOf(c.value), c.valid ? id : "") << c.value;
}

TEST(AuditRecord, TimeIsUtcWithMilliseconds) {
  using namespace std::chrono;
  const system_clock::time_point t = sys_days{year{2027} / 1 / 4} + 4h + 30min + 58s + 7ms;
  EXPECT_EQ(auditTime(t), "2027-01-04T04:30:58.007Z");
  // One millisecond before the epoch must round down to the previous second. Cutting toward zero
  // would give second 0 and a millisecond part of -1.
  EXPECT_EQ(auditTime(system_clock::time_point{} - 1ms), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace kestrova::app
