#pragma once

// What results carry: text items of a tool result, and the contents of a
// resource read. This server produces text only.

#include <string>
#include <string_view>

namespace kestrova::model {

// A text the provider holds for as long as the program runs (a compiled-in
// document) is passed as `lasting` instead of `text`: it is not copied per
// call, and the encoder keeps its JSON form for good, since the documents
// clients ask for most run to tens of kilobytes.
struct Content {
  std::string text;
  std::string_view lasting = {};  // when not empty, the item's text

  std::string_view view() const { return lasting.empty() ? std::string_view(text) : lasting; }
};

struct ResourceContents {
  std::string uri;
  std::string mimeType;  // optional
  std::string text;
  std::string_view lasting = {};  // as in Content

  std::string_view view() const { return lasting.empty() ? std::string_view(text) : lasting; }
};

}  // namespace kestrova::model
