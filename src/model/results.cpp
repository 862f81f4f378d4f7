/*
 * Wraps one text as a single-item result, either moving in an owned string or storing just a view
 * of it.
 */
#include "model/results.hpp"

namespace kestrova::model {

CallToolResult textResult(std::string text, bool isError) {
  CallToolResult r;
  r.content.push_back(Content{std::move(text)});
  r.isError = isError;
  return r;
}

CallToolResult lastingTextResult(std::string_view text) {
  CallToolResult r;
  r.content.push_back(Content{{}, text});
  return r;
}

}  // namespace kestrova::model
