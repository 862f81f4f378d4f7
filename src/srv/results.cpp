/*
 * Small builders for the results and failures that handlers return.
 */
#include "srv/results.hpp"

namespace kestrova::srv {

ToolResult textResult(std::string text, bool isError) {
  ToolResult r;
  r.content.push_back(TextItem{std::move(text)});
  r.isError = isError;
  return r;
}

ToolResult lastingTextResult(std::string_view text) {
  ToolResult r;
  // Only the view is stored, so the characters behind `text` must stay in place for as long as the
  // program runs.
  r.content.push_back(TextItem{{}, text});
  return r;
}

Failure resourceNotFound(std::string uri) { return Failure{FailureKind::ResourceNotFound, std::move(uri)}; }

Failure backendFailed(std::string why) { return Failure{FailureKind::BackendFailed, std::move(why)}; }

}  // namespace kestrova::srv
