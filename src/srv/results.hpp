#pragma once

// What a handler answers: a result, or a failure that stops the request.
//
// A tool that could not do its work still answers with a result marked
// isError, so that the assistant reads why; a Failure is for a request that
// has no result at all (the resource does not exist, or the back end behind
// it could not be read).

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::srv {

// This server's tools produce text items only.
//
// A text the provider holds for as long as the program runs (a compiled-in
// document, a listing rendered once) is passed as `lasting` instead: it is not
// copied per call, and the server may keep what it derives from it for good.
struct TextItem {
  std::string text;
  std::string_view lasting = {};  // when not empty, the item's text

  std::string_view view() const { return lasting.empty() ? std::string_view(text) : lasting; }
};

struct ToolResult {
  std::vector<TextItem> content;
  bool isError = false;
};

struct ResourceContents {
  std::string uri;
  std::string mimeType;  // optional
  std::string text;
  std::string_view lasting = {};  // when not empty, the text, as in TextItem

  std::string_view view() const { return lasting.empty() ? std::string_view(text) : lasting; }
};

struct ResourceResult {
  std::vector<ResourceContents> contents;
};

// Only the failures a provider really produces; the server turns each kind
// into the error its clients know.
enum class FailureKind {
  ResourceNotFound,  // text: the URI as the client sent it
  BackendFailed,     // text: why the back end could not answer
};

struct Failure {
  FailureKind kind;
  std::string text;
};

ToolResult textResult(std::string text, bool isError = false);
ToolResult lastingTextResult(std::string_view text);
Failure resourceNotFound(std::string uri);
Failure backendFailed(std::string why);

}  // namespace kestrova::srv
