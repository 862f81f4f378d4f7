#pragma once

// What a request is answered with, as a value, and the one encoder that
// turns it into the JSON-RPC answer a transport sends. Handlers and the
// method table produce values; revision differences are applied to those
// values; observers see the value and the encoded text; nothing edits
// encoded text afterwards.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/expected.hpp"
#include "model/resource.hpp"
#include "model/results.hpp"
#include "model/rpc_error.hpp"

namespace kestrova::mcp {

struct Implementation {
  std::string name;
  std::string version;
};

// What a result of the stateless revision carries beyond a session-based
// one's: "resultType":"complete", the cache hint when there is one, and the
// server's identity in "_meta".
struct StatelessFields {
  std::optional<model::CacheHint> cache;
  const Implementation* server = nullptr;
};

struct Result {
  // Results the framework writes itself (initialize, the lists) come as the
  // members of their object, JSON text without the braces; a handler's
  // result comes as it returned it.
  std::variant<std::string, model::CallToolResult, model::ReadResourceResult> body;
  std::optional<StatelessFields> stateless;
};

using Outcome = base::Expected<Result, model::RpcError>;

// An encoded answer. The first lasting text of a result (model::Content)
// is not copied in: its JSON string, kept for the program's life, is
// `lasting`, and the answer is `text`, then `lasting`, then `rest`. A
// transport that writes from several buffers sends the three as they are;
// the listing clients ask for most is tens of kilobytes of such text, and
// copying it into every answer is a measurable part of a call. Without a
// lasting text the answer is `text` alone.
// `contentList` is where the content list of a tool or resource result
// lies in the whole answer, as that list would be written on its own: the
// call log reports its size.
struct EncodedAnswer {
  struct Span {
    size_t at = 0, length = 0;
  };
  EncodedAnswer() = default;
  // An answer that is one text.
  explicit EncodedAnswer(std::string whole) : text(std::move(whole)) {}

  std::string text;
  std::string_view lasting;
  std::string rest;
  Span contentList;

  size_t size() const { return text.size() + lasting.size() + rest.size(); }
  // The whole answer as one text.
  std::string joined() &&;
  std::string contentListText() const;
};

// The answer to request `id` (its canonical JSON text): a result or an
// error, compact and HTML-safe.
EncodedAnswer encodeAnswer(std::string_view id, const Outcome& outcome);

// The same answer, giving up the outcome's large texts as they are written
// (they are left empty, the rest of the outcome as it was): a report's text
// of a hundred megabytes and its escaped copy in the answer are then never
// held whole at once.
EncodedAnswer encodeAnswerGivingUp(std::string_view id, Outcome& outcome);

}  // namespace kestrova::mcp
