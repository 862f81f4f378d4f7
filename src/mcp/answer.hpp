#pragma once

// What a request is answered with, as a value, and the one encoder that
// turns it into the JSON-RPC answer a transport sends. Handlers and the
// method table produce values; revision differences are applied to those
// values; observers see the value and the encoded text; nothing edits
// encoded text afterwards.

#include <optional>
#include <string>
#include <string_view>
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

// An encoded answer. `contentList` is where the content list of a tool or
// resource result lies in `text`, as that list would be written on its own:
// the call log reports its size.
struct EncodedAnswer {
  struct Span {
    size_t at = 0, length = 0;
  };
  std::string text;
  Span contentList;

  std::string_view contentListText() const {
    return std::string_view(text).substr(contentList.at, contentList.length);
  }
};

// The answer to request `id` (its canonical JSON text): a result or an
// error, compact and HTML-safe.
EncodedAnswer encodeAnswer(std::string_view id, const Outcome& outcome);

}  // namespace kestrova::mcp
