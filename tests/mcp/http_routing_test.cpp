// The HTTP transport's decisions, without sockets: which answer or action a
// request head leads to, what a POST body leads to, and which session a POST
// is served in.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <utility>
#include <vector>

#include "mcp/http/routing.hpp"
#include "mcp/http/session_policy.hpp"
#include "mcp/http/session_table.hpp"
#include "mcp/server.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::mcp;
using namespace kestrova::mcp::http;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Action = Route::Action;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Stands in for a header value in a case's list. It is compared by content with a std::string, so
// it must stay a value no case wants to send; the leading control byte keeps it apart from
// ordinary header text.
constexpr const char* drop = "\x01drop";  // removes a default header
// Compared as part of whole reply texts, so the order and the bare commas count. Only the
// session-based revisions are listed: 2026-07-28 is accepted in the header, yet these refusals do
// not name it.
const std::string versions = "2025-11-25,2025-06-18,2025-03-26,2024-11-05";

// The default headers, each replaced (or, with `drop`, removed) by the extra
// headers of its name; the extras may repeat a name.
bhttp::fields headers(const Headers& extra) {
  // The defaults pass the Host and Accept checks by themselves, so a case lists only the headers
  // it is about.
  Headers h = {{"Host", "127.0.0.1:8080"}, {"Accept", "application/json, text/event-stream"}};
  // All replaced names are erased before anything is added. In a single pass, the second of two
  // extras with the same name would erase the first, and the "two Host headers" case would send
  // just one. Names are matched without regard to case, so "accept" replaces the default "Accept"
  // too.
  for (const auto& [k, v] : extra)
    std::erase_if(h, [&](const auto& kv) { return beast::iequals(kv.first, k); });
  // A `drop` extra has already had its effect in the loop above: its default is gone and nothing
  // takes its place.
  for (const auto& [k, v] : extra)
    if (v != drop) h.push_back({k, v});
  bhttp::fields f;
  // Beast's insert keeps earlier fields of the same name, where set would replace them. The cases
  // with repeated Host or Accept headers rest on this.
  for (const auto& [k, v] : h) f.insert(k, v);
  return f;
}

// The extra fields of an answer as the lines they are written as.
std::string headerLines(const std::vector<HeaderField>& fields) {
  // One string makes a single comparison cover names, values and their order, and no fields at all
  // gives "", which is what a case expects when it leaves extraHeaders out.
  std::string out;
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  return out;
}

// Each case is one request head and the whole decision expected for it. The leading numbers group
// the cases by rule, and some heads break two rules at once to pin which is checked first: "1
// before the session" has neither an Accept header nor a known session, and must get the 400 for
// Accept, not the 404.
TEST(HttpRouting, RequestHeads) {
  using enum SessionLookup;
  // With a token set, a head needs a matching Bearer Authorization header. The default policy
  // below asks for no token but still refuses a foreign Host, as the 403 cases show, since they
  // run under it.
  http::AccessPolicy guarded;
  guarded.token = "tok";
  const http::AccessPolicy open;
  // The cases fill this by position. Members from extraHeaders on have defaults, so a case may
  // stop early, but one that sets a later member must spell out those before it. A new member
  // belongs at the end, with a default, or the existing rows shift.
  struct Case {
    const char* name;
    bhttp::verb method;
    // The outcome of the session lookup is handed in directly, so a Known or Unknown case needs no
    // Mcp-Session-Id header and no session table.
    SessionLookup session;
    Headers headers;
    Action action;
    // Checked for every action, not just Reply: the cases expect 200 with ReadBody and OpenStream,
    // and 204 with CloseSession, each with an empty text.
    unsigned status;
    std::string text;
    std::string extraHeaders = {};
    bool close = false;
    // The revision text the rest of the request is handled under. It stays empty for replies and
    // for CloseSession; a head that goes on to ReadBody or OpenStream without naming a revision,
    // or with an empty header, gets "2025-03-26".
    std::string version = {};
    // Null selects the policy without a token.
    const http::AccessPolicy* access = nullptr;
    // A refused head keeps SessionBased even if its header named the stateless revision, as in
    // "stateless GET". Stateless is expected only once such a POST goes on to its body, and
    // Undecided when an unknown version comes without a session, because then the body has to
    // settle it.
    Revision revision = Revision::SessionBased;
  } cases[] = {
      // Checked first: one Host header, and the access rules.
      {"two Host headers",
       bhttp::verb::get,
       Known,
       {{"Host", "localhost"}, {"host", "localhost"}},
       Action::Reply,
       400,
       "Bad Request: multiple Host headers",
       "",
       true},
      {"foreign Host",
       bhttp::verb::post,
       NoHeader,
       {{"Host", "evil.example"}},
       Action::Reply,
       403,
       "Forbidden: Host header not allowed"},
      {"foreign Host before Accept",
       bhttp::verb::get,
       NoHeader,
       {{"Host", "evil.example"}, {"Accept", drop}},
       Action::Reply,
       403,
       "Forbidden: Host header not allowed"},
      {"no token",
       bhttp::verb::post,
       NoHeader,
       {},
       Action::Reply,
       401,
       "Unauthorized",
       "WWW-Authenticate: Bearer\r\n",
       false,
       "",
       &guarded},
      {"token",
       bhttp::verb::post,
       NoHeader,
       {{"Authorization", "Bearer tok"}},
       Action::ReadBody,
       200,
       "",
       "",
       false,
       "2025-03-26",
       &guarded},
      // 1
      {"1 GET without event-stream",
       bhttp::verb::get,
       Known,
       {{"Accept", "application/json"}},
       Action::Reply,
       400,
       "Accept must contain 'text/event-stream' for GET requests"},
      {"1 GET without Accept",
       bhttp::verb::get,
       Known,
       {{"Accept", drop}},
       Action::Reply,
       400,
       "Accept must contain 'text/event-stream' for GET requests"},
      {"1 before the session",
       bhttp::verb::get,
       Unknown,
       {{"Accept", drop}},
       Action::Reply,
       400,
       "Accept must contain 'text/event-stream' for GET requests"},
      {"1 text/* counts",
       bhttp::verb::get,
       Known,
       {{"Accept", "text/*"}},
       Action::OpenStream,
       200,
       "",
       "",
       false,
       "2025-03-26"},
      // 2
      {"2 POST accepting json only",
       bhttp::verb::post,
       Known,
       {{"Accept", "application/json"}},
       Action::Reply,
       400,
       "Accept must contain both 'application/json' and 'text/event-stream'"},
      {"2 PUT without Accept",
       bhttp::verb::put,
       NoHeader,
       {{"Accept", drop}},
       Action::Reply,
       400,
       "Accept must contain both 'application/json' and 'text/event-stream'"},
      {"2 parameters do not count",
       bhttp::verb::post,
       Known,
       {{"Accept", "application/json;q=1, text/event-stream"}},
       Action::Reply,
       400,
       "Accept must contain both 'application/json' and 'text/event-stream'"},
      {"2 split over two headers",
       bhttp::verb::post,
       Known,
       {{"Accept", "application/*"}, {"accept", " text/event-stream "}},
       Action::ReadBody,
       200,
       "",
       "",
       false,
       "2025-03-26"},
      {"2 */* counts",
       bhttp::verb::post,
       Known,
       {{"Accept", "*/*"}},
       Action::ReadBody,
       200,
       "",
       "",
       false,
       "2025-03-26"},
      {"2 not for DELETE", bhttp::verb::delete_, Known, {{"Accept", drop}}, Action::CloseSession, 204, ""},
      // 3
      {"3 unknown session", bhttp::verb::post, Unknown, {}, Action::Reply, 404, "session not found"},
      {"3 on GET", bhttp::verb::get, Unknown, {}, Action::Reply, 404, "session not found"},
      {"3 before 405", bhttp::verb::put, Unknown, {}, Action::Reply, 404, "session not found"},
      {"3 on DELETE", bhttp::verb::delete_, Unknown, {}, Action::Reply, 404, "session not found"},
      // 4, 5, 6
      {"4 DELETE", bhttp::verb::delete_, Known, {}, Action::CloseSession, 204, ""},
      {"5 DELETE without session",
       bhttp::verb::delete_,
       NoHeader,
       {},
       Action::Reply,
       400,
       "Bad Request: DELETE requires an Mcp-Session-Id header"},
      {"6 GET without session",
       bhttp::verb::get,
       NoHeader,
       {},
       Action::Reply,
       400,
       "Bad Request: GET requires an Mcp-Session-Id header"},
      // 7
      {"7 PUT",
       bhttp::verb::put,
       Known,
       {},
       Action::Reply,
       405,
       "Method Not Allowed",
       "Allow: GET, POST, DELETE\r\n"},
      {"7 unknown method",
       bhttp::verb::unknown,
       NoHeader,
       {},
       Action::Reply,
       405,
       "Method Not Allowed",
       "Allow: GET, POST, DELETE\r\n"},
      {"7 before the revision",
       bhttp::verb::patch,
       NoHeader,
       {{"Mcp-Protocol-Version", "1.0"}},
       Action::Reply,
       405,
       "Method Not Allowed",
       "Allow: GET, POST, DELETE\r\n"},
      // 8
      {"8 unknown revision",
       bhttp::verb::post,
       Known,
       {{"Mcp-Protocol-Version", "2030-01-01"}},
       Action::Reply,
       400,
       "Bad Request: Unsupported protocol version (supported versions: " + versions + ")"},
      {"8 on GET",
       bhttp::verb::get,
       Known,
       {{"Mcp-Protocol-Version", "1.0"}},
       Action::Reply,
       400,
       "Bad Request: Unsupported protocol version (supported versions: " + versions + ")"},
      {"8 empty is the default",
       bhttp::verb::post,
       Known,
       {{"Mcp-Protocol-Version", ""}},
       Action::ReadBody,
       200,
       "",
       "",
       false,
       "2025-03-26"},
      {"8 named revision",
       bhttp::verb::post,
       Known,
       {{"Mcp-Protocol-Version", "2025-11-25"}},
       Action::ReadBody,
       200,
       "",
       "",
       false,
       "2025-11-25"},
      {"8 named in another spelling",
       bhttp::verb::post,
       Known,
       {{"mcp-PROTOCOL-version", "2025-11-25"}},
       Action::ReadBody,
       200,
       "",
       "",
       false,
       "2025-11-25"},
      // 9
      {"9 POST without session",
       bhttp::verb::post,
       NoHeader,
       {},
       Action::ReadBody,
       200,
       "",
       "",
       false,
       "2025-03-26"},
      // 10
      {"10 Last-Event-ID on POST",
       bhttp::verb::post,
       Known,
       {{"Last-Event-ID", "1_1"}},
       Action::Reply,
       400,
       "can't send Last-Event-ID for POST request"},
      {"10 in another spelling",
       bhttp::verb::post,
       Known,
       {{"last-event-id", "1_1"}},
       Action::Reply,
       400,
       "can't send Last-Event-ID for POST request"},
      {"10 after the revision",
       bhttp::verb::post,
       Known,
       {{"Last-Event-ID", "1_1"}, {"Mcp-Protocol-Version", "x"}},
       Action::Reply,
       400,
       "Bad Request: Unsupported protocol version (supported versions: " + versions + ")"},
      // 18
      {"18 GET with a session",
       bhttp::verb::get,
       Known,
       {},
       Action::OpenStream,
       200,
       "",
       "",
       false,
       "2025-03-26"},
      {"18 malformed Last-Event-ID",
       bhttp::verb::get,
       Known,
       {{"Last-Event-ID", "x"}},
       Action::Reply,
       400,
       "malformed Last-Event-ID \"x\""},
      {"18 index not a number",
       bhttp::verb::get,
       Known,
       {{"Last-Event-ID", "3_1a"}},
       Action::Reply,
       400,
       "malformed Last-Event-ID \"3_1a\""},
      {"18 two underscores",
       bhttp::verb::get,
       Known,
       {{"Last-Event-ID", "3_1_2"}},
       Action::Reply,
       400,
       "malformed Last-Event-ID \"3_1_2\""},
      {"18 Last-Event-ID",
       bhttp::verb::get,
       Known,
       {{"Last-Event-ID", "0_3"}},
       Action::Reply,
       400,
       "stream replay unsupported"},
      // The stateless revision, named in the header: POST only, sessions and
      // replay not looked at; the access rules as for any request.
      {"stateless GET",
       bhttp::verb::get,
       Known,
       {{"Mcp-Protocol-Version", "2026-07-28"}},
       Action::Reply,
       405,
       "Method Not Allowed",
       "Allow: POST\r\n"},
      {"stateless DELETE",
       bhttp::verb::delete_,
       Known,
       {{"Mcp-Protocol-Version", "2026-07-28"}},
       Action::Reply,
       405,
       "Method Not Allowed",
       "Allow: POST\r\n"},
      {"stateless POST with an unknown session",
       bhttp::verb::post,
       Unknown,
       {{"Mcp-Protocol-Version", "2026-07-28"}, {"Last-Event-ID", "x"}},
       Action::ReadBody,
       200,
       "",
       "",
       false,
       "2026-07-28",
       nullptr,
       Revision::Stateless},
      {"stateless POST with a session",
       bhttp::verb::post,
       Known,
       {{"Mcp-Protocol-Version", "2026-07-28"}},
       Action::ReadBody,
       200,
       "",
       "",
       false,
       "2026-07-28",
       nullptr,
       Revision::Stateless},
      {"stateless POST accepting json only",
       bhttp::verb::post,
       NoHeader,
       {{"Mcp-Protocol-Version", "2026-07-28"}, {"Accept", "application/json"}},
       Action::Reply,
       400,
       "Accept must contain both 'application/json' and 'text/event-stream'"},
      {"stateless foreign Host",
       bhttp::verb::post,
       NoHeader,
       {{"Mcp-Protocol-Version", "2026-07-28"}, {"Host", "evil.example"}},
       Action::Reply,
       403,
       "Forbidden: Host header not allowed"},
      {"stateless without token",
       bhttp::verb::post,
       NoHeader,
       {{"Mcp-Protocol-Version", "2026-07-28"}},
       Action::Reply,
       401,
       "Unauthorized",
       "WWW-Authenticate: Bearer\r\n",
       false,
       "",
       &guarded},
      // A version no revision knows, without a session: the body decides.
      {"unknown revision without a session",
       bhttp::verb::post,
       NoHeader,
       {{"Mcp-Protocol-Version", "2030-01-01"}},
       Action::ReadBody,
       200,
       "",
       "",
       false,
       "2030-01-01",
       nullptr,
       Revision::Undecided},
  };
  // The case name goes into every failure message, as all rows share the same expectations below.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const bhttp::fields f = headers(k.headers);
    Route r = routeHead({k.method, f, true, k.session}, k.access ? *k.access : open);
    // All parts of the route are compared for every case, so a refusal that also carried a
    // version, or an accepted head with leftover reply text, would fail.
    EXPECT_EQ(r.revision, k.revision);
    EXPECT_EQ(r.action, k.action);
    EXPECT_EQ(r.reply.status, k.status);
    EXPECT_EQ(r.reply.text, k.text);
    EXPECT_EQ(headerLines(r.reply.extraHeaders), k.extraHeaders);
    EXPECT_EQ(r.reply.close, k.close);
    EXPECT_EQ(r.version, k.version);
  }
}

// The headers that say what a request is, given twice in any spelling of
// the name, whatever the method and revision: refused as a repeated Host is,
// but only once access is granted.
TEST(HttpRouting, RepeatedRequestHeaders) {
  // A token is required here so that the test can tell apart a repeat refused after access is
  // granted and one that never gets that far.
  http::AccessPolicy guarded;
  guarded.token = "tok";
  // The expected text uses these spellings, not the request's. For MCP-Protocol-Version the header
  // is in fact sent three times, as the stateless version added below has the same name in another
  // case.
  for (const char* name : {"Mcp-Method", "Mcp-Name", "MCP-Protocol-Version", "Mcp-Session-Id"}) {
    // A GET naming the stateless revision is otherwise a 405, as the table above shows. Expecting
    // 400 for it here puts the check for repeats ahead of the one for the method.
    for (bhttp::verb method : {bhttp::verb::post, bhttp::verb::get}) {
      SCOPED_TRACE(name);
      std::string lower(name);
      // The cast matters because std::tolower is undefined for negative values, which a plain char
      // may hold.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The token is right and the default Host stays, so the repeated header is the first thing
      // there is to refuse. The two values differ as well, so neither could be picked as the
      // request's meaning.
      const bhttp::fields f = headers({{"Mcp-Protocol-Version", "2026-07-28"},
                                       {"Authorization", "Bearer tok"},
                                       {name, "2026-07-28"},
                                       {lower, "2025-11-25"}});
      Route r = routeHead({method, f, true, SessionLookup::Known}, guarded);
      EXPECT_EQ(r.action, Action::Reply);
      EXPECT_EQ(r.reply.status, 400u);
      EXPECT_EQ(r.reply.text, std::string("Bad Request: multiple ") + name + " headers");
      // The connection ends with this answer, as it does for two Host headers, whereas most of the
      // other refusals of a head keep it.
      EXPECT_TRUE(r.reply.close);

      // The same repeat without an Authorization header must give 401: a client without access
      // learns nothing about the rest of its head.
      const bhttp::fields unauthenticated = headers({{name, "a"}, {lower, "b"}});
      EXPECT_EQ(routeHead({method, unauthenticated, true, SessionLookup::Known}, guarded).reply.status, 401u);
    }
  }
}

// Two small mappings to replies: what claiming a stream on a session came to, and how reading a
// request failed. In both, an empty result means there is no answer to send.
TEST(HttpRouting, ClaimsAndReadFailures) {
  EXPECT_FALSE(replyToClaim(HttpSession::Claim::Ok));
  auto conflict = replyToClaim(HttpSession::Claim::Conflict);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->status, 409u);
  EXPECT_EQ(conflict->text, "stream ID conflicts with ongoing stream");
  // A session closed before the claim is answered exactly as an unknown identifier is in the
  // head's rules, so the client sees one kind of missing session.
  auto closed = replyToClaim(HttpSession::Claim::Closed);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 404u);
  EXPECT_EQ(closed->text, "session not found");

  struct Case {
    const char* name;
    beast::error_code ec;
    // Whether the failure came while reading the body. It changes the answer for the same error:
    // partial_message in a head just closes the connection, but in a body it is a 400. For
    // body_limit it makes no difference, since a declared length can already be too large when
    // only the head has been read.
    bool body;
    unsigned status;  // 0: the connection just closes
    std::string text;
  } cases[] = {
      {"header too large", bhttp::error::header_limit, false, 431, "request header too large"},
      {"declared body too large", bhttp::error::body_limit, false, 413, "request body too large"},
      {"body too large", bhttp::error::body_limit, true, 413, "request body too large"},
      {"bad request line", bhttp::error::bad_method, false, 400, "malformed HTTP request"},
      {"bad header", bhttp::error::bad_field, false, 400, "malformed HTTP request"},
      {"client gone before a request", bhttp::error::end_of_stream, false, 0, ""},
      {"client gone in a head", bhttp::error::partial_message, false, 0, ""},
      {"socket end", boost::asio::error::eof, false, 0, ""},
      {"socket failure", boost::asio::error::connection_reset, false, 0, ""},
      {"client gone in a body", bhttp::error::partial_message, true, 400, "failed to read body"},
      {"bad chunk", bhttp::error::bad_chunk, true, 400, "failed to read body"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = replyToReadError(k.ec, k.body);
    // A missing reply counts as 0, so one comparison covers both whether there is an answer and
    // which one.
    EXPECT_EQ(r ? r->status : 0u, k.status);
    if (r) {
      EXPECT_EQ(r->text, k.text);
      // After a failed read it is not known where the next request would begin, so no such reply
      // may leave the connection open.
      EXPECT_TRUE(r->close);
    }
  }
}

// Puts the text together without escaping, so `method` must need none and `params` must already be
// JSON. Empty params leave the key out altogether, which "15 missing params" depends on:
// request(7, "ping") gives {"jsonrpc":"2.0","id":7,"method":"ping"}.
std::string request(int id, std::string_view method, std::string_view params = "") {
  std::string out =
      "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) + "\"";
  if (!params.empty()) out += ",\"params\":" + std::string(params);
  return out + "}";
}

// The order of the body's checks is pinned by bodies that break two rules. "[]" on 2025-06-18 is
// an empty batch before it is a forbidden one, and a batch holding an unknown method on that
// revision is refused for being a batch.
TEST(HttpRouting, PostBodies) {
  const std::string ping = request(7, "ping");
  // The revision asked for in these params does not decide how the body is judged: the same text
  // is served inside a batch when the version given is 2024-11-05.
  const std::string init = request(1, "initialize", R"({"protocolVersion":"2025-06-18"})");
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  struct Case {
    const char* name;
    std::string body;
    // Takes the place of the version that routeHead settles on. It alone decides whether a batch
    // is allowed: the same kind of batch gets as far as its methods on 2025-03-26 and is refused
    // whole on 2025-06-18.
    std::string version;
    unsigned status;  // 0: served
    std::string text;
    // Both hold for the body as a whole, so one fitting message in a batch is enough. A
    // notification or a response does not count as a request.
    bool initializes = false, hasRequest = false;
    // Counts every message, notifications included: the batch of `note` and `init` gives 2.
    size_t messages = 0;
  } cases[] = {
      {"12 empty body", "", "2025-03-26", 400, "POST requires a non-empty body"},
      {"13 not JSON", "{", "2025-03-26", 400, "malformed payload: unexpected end of JSON input"},
      {"13 not a message", R"({"id":1})", "2025-03-26", 400,
       "malformed payload: invalid message version tag (missing); expected \"2.0\""},
      {"13 empty batch", "[]", "2025-03-26", 400, "malformed payload: empty batch"},
      {"13 empty batch before the batch rule", "[]", "2025-06-18", 400, "malformed payload: empty batch"},
      {"14 batch on 2025-06-18", "[" + ping + "]", "2025-06-18", 400,
       "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-06-18)"},
      {"14 batch on 2025-11-25", "[" + ping + "]", "2025-11-25", 400,
       "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-11-25)"},
      {"14 batch rule before the method check", "[" + request(1, "nope") + "]", "2025-06-18", 400,
       "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-06-18)"},
      {"15 unknown method", request(1, "nope"), "2025-03-26", 400, "method not found: \"nope\""},
      {"15 in a batch", "[" + ping + "," + request(2, "nope") + "]", "2025-03-26", 400,
       "method not found: \"nope\""},
      {"15 notification with an id", request(1, "notifications/initialized"), "2025-03-26", 400,
       "invalid request: notification \"notifications/initialized\" has an ID"},
      {"15 missing params", request(1, "tools/call"), "2025-03-26", 400,
       "invalid params: method \"tools/call\" requires params"},
      {"16 a request", ping, "2025-06-18", 0, "", false, true, 1},
      {"16 initialize", init, "2025-06-18", 0, "", true, true, 1},
      {"16 batch on 2024-11-05", "[" + note + "," + init + "]", "2024-11-05", 0, "", true, true, 2},
      {"17 notification only", note, "2025-06-18", 0, "", false, false, 1},
      {"17 response only", R"({"jsonrpc":"2.0","id":5,"result":{}})", "2025-06-18", 0, "", false, false, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto plan = routeBody(k.body, k.version);
    // Fatal on purpose: the lines below read either the error or the plan, and with an unexpected
    // outcome they would read the one that is not there. It also ends the test, so the later cases
    // do not run.
    ASSERT_EQ(plan ? 0u : plan.error().status, k.status) << (plan ? "" : plan.error().text);
    if (!plan) {
      EXPECT_EQ(plan.error().text, k.text);
      // The body was read whole and only its content is refused, so the connection can carry
      // another request.
      EXPECT_FALSE(plan.error().close);
      continue;
    }
    EXPECT_EQ(plan->initializes, k.initializes);
    EXPECT_EQ(plan->hasRequest, k.hasRequest);
    EXPECT_EQ(plan->frame.messages.size(), k.messages);
  }
}

// Has no braces around it, so it can stand alone in a params object or follow other members, as it
// does after "name" in `call` below.
const std::string meta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// A POST whose header names the stateless revision: one message, its
// headers agreeing with its body, judged as a request of that revision.
TEST(HttpRouting, StatelessBodies) {
  const std::string list = request(1, "tools/list", "{" + meta + "}");
  // The name has a space so that both spellings of Mcp-Name can be tried. The bytes of "a b" are
  // 61 20 62, in base64 "YSBi", so "=?base64?YSBi?=" and the plain "a b" both agree with this
  // body. With the marker in capitals the value is not decoded and no longer matches.
  const std::string call = request(2, "tools/call", R"({"name":"a b",)" + meta + "}");
  struct Case {
    const char* name;
    std::string body;
    Headers headers;
    unsigned status;        // 0: served
    std::string code = {};  // the error's code, as the body has it
    // A request is answered as a stream only where its _meta asks for something that may come
    // before the result: here a log level or a progress token.
    bool hasRequest = true, stream = false;
  } cases[] = {
      {"list", list, {{"Mcp-Method", "tools/list"}}, 0},
      {"a name outside the header's characters, encoded",
       call,
       {{"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?base64?YSBi?="}},
       0},
      {"the encoded form is case-sensitive",
       call,
       {{"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?BASE64?YSBi?="}},
       400,
       "-32020"},
      {"a plain name", call, {{"Mcp-Method", "tools/call"}, {"Mcp-Name", "a b"}}, 0},
      {"log level asked: a stream",
       request(
           3, "tools/list",
           R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/logLevel":"info"}})"),
       {{"Mcp-Method", "tools/list"}},
       0,
       "",
       true,
       true},
      {"progress asked: a stream",
       request(
           3, "tools/list",
           R"({"_meta":{"progressToken":1,"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}})"),
       {{"Mcp-Method", "tools/list"}},
       0,
       "",
       true,
       true},
      {"notification",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
       {},
       0,
       "",
       false},
      {"method header missing", list, {}, 400, "-32020"},
      {"method header differs", list, {{"Mcp-Method", "tools/call"}}, 400, "-32020"},
      {"name header missing", call, {{"Mcp-Method", "tools/call"}}, 400, "-32020"},
      {"name header differs", call, {{"Mcp-Method", "tools/call"}, {"Mcp-Name", "a"}}, 400, "-32020"},
      {"version header differs from the body",
       request(
           4, "tools/list",
           R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}})"),
       {{"Mcp-Method", "tools/list"}},
       400,
       "-32020"},
      {"body names no revision", request(5, "tools/list"), {{"Mcp-Method", "tools/list"}}, 400, "-32602"},
      {"unknown method", request(6, "ping", "{" + meta + "}"), {{"Mcp-Method", "ping"}}, 404, "-32601"},
      {"batch", "[" + list + "]", {}, 400, "-32600"},
      {"not JSON", "{", {}, 400, "-32700"},
      {"empty", "", {}, 400, "-32600"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Headers h = k.headers;
    // Added to every case, so the lists above hold only the other headers. A case about a
    // differing version has to change the body instead.
    h.push_back({"Mcp-Protocol-Version", "2026-07-28"});
    auto plan = routeStatelessBody(k.body, headers(h));
    ASSERT_EQ(plan ? 0u : plan.error().status, k.status) << (plan ? "" : plan.error().text);
    if (!plan) {
      // Refusals under this revision carry a JSON-RPC error as their body, unlike the plain texts
      // of the session-based rules.
      EXPECT_TRUE(plan.error().json);
      // The comma closes the number, so a longer code that merely begins with the same digits
      // cannot match.
      EXPECT_NE(plan.error().text.find("\"code\":" + k.code + ","), std::string::npos) << plan.error().text;
      continue;
    }
    EXPECT_EQ(plan->hasRequest, k.hasRequest);
    EXPECT_EQ(plan->stream, k.stream);
  }
}

// A POST routed by the earlier revisions' rules is answered differently only
// when its body is one request of the stateless revision.
TEST(HttpRouting, StrayStatelessBodies) {
  const std::string list = request(1, "tools/list", "{" + meta + "}");
  // Names the same unknown version in its body as the header does in its case, so nothing
  // disagrees and the refusal is about the version itself, -32022. `list` under that same header
  // names 2026-07-28 and fails earlier, on the mismatch, with -32020.
  const std::string future = request(
      1, "tools/list",
      R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2030-01-01","io.modelcontextprotocol/clientCapabilities":{}}})");
  struct Case {
    const char* name;
    std::string body;
    Headers headers;
    // The empty cases are bodies left to the session-based rules. One has the version key's text
    // only as a tool's name, so finding that text somewhere in the body must not be enough to
    // refuse it.
    std::string code;  // empty: not refused here
  } cases[] = {
      {"no version header", list, {}, "-32020"},
      {"a session-based version header", list, {{"Mcp-Protocol-Version", "2025-11-25"}}, "-32020"},
      {"unknown version in both", future, {{"Mcp-Protocol-Version", "2030-01-01"}}, "-32022"},
      {"unknown version, different body", list, {{"Mcp-Protocol-Version", "2030-01-01"}}, "-32020"},
      {"a session-based request", request(1, "tools/list"), {}, ""},
      {"initialize", request(1, "initialize", R"({"protocolVersion":"2025-11-25"})"), {}, ""},
      {"the key only in a string",
       request(1, "tools/call", R"({"name":"io.modelcontextprotocol/protocolVersion"})"),
       {},
       ""},
      {"a batch", "[" + list + "]", {}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = refuseStrayStateless(k.body, headers(k.headers));
    ASSERT_EQ(r.has_value(), !k.code.empty()) << (r ? r->text : "");
    if (!r) continue;
    EXPECT_EQ(r->status, 400u);
    EXPECT_TRUE(r->json);
    EXPECT_NE(r->text.find("\"code\":" + k.code + ","), std::string::npos) << r->text;
  }
  // The same text as rule 8 gives for a head, so a client sees no difference in where its version
  // was turned down.
  EXPECT_EQ(sessionVersionRefusal().text,
            "Bad Request: Unsupported protocol version (supported versions: " + versions + ")");
}

// A POST without a session identifier gets a new session, which lasts only
// as long as that POST unless the POST initializes it.
TEST(HttpRouting, SessionOfAPost) {
  // Declared before the table that is built on it, so it is destroyed after it.
  Server server(Implementation{"kestrova-mcp", "test"}, ServerOptions{});
  SessionTable table(server);

  // Null means the POST named no session, and true that its body initializes one. Such a session
  // is not transient and stays in the table for later requests.
  auto made = sessionForPost(table, nullptr, true);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->transient, nullptr);
  EXPECT_EQ(table.find(made->session->id()), made->session);  // its client learns the identifier

  // Without an initialize the new session is handed back as transient too and cannot be found by
  // its identifier, so no other request can join it.
  auto once = sessionForPost(table, nullptr, false);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->transient, once->session);
  EXPECT_EQ(table.find(once->session->id()), nullptr);
  EXPECT_NE(once->session->id(), made->session->id());

  // A session that was already found is used as it is, and is not marked transient although this
  // POST does not initialize it.
  auto same = sessionForPost(table, made->session, false);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->session, made->session);
  EXPECT_EQ(same->transient, nullptr);

  // Plays out a session that is closed after the head's lookup found it but before the POST is
  // served. The pointer is still held, so the closing has to be noticed here, and its text differs
  // from the one for an unknown identifier.
  table.close(made->session);
  auto closing = sessionForPost(table, made->session, false);
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error().status, 404u);
  EXPECT_EQ(closing.error().text, "session is closing");
}

}  // namespace
