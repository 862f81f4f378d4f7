#pragma once

// What a provider says about each thing it offers, before anyone calls it:
// the texts a client lists and reads to choose a tool or a resource.

#include <optional>
#include <string>

namespace kestrova::srv {

// What calling a tool does to the world it reaches; an unset hint says
// nothing either way.
struct ToolHints {
  std::optional<bool> readOnly;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
  std::optional<bool> openWorld;  // it reaches beyond the program (a remote server)
};

// Empty text stands for an absent optional field throughout.
struct ToolDescriptor {
  std::string name;
  std::string title;  // optional
  std::string description;
  std::string inputSchema;   // JSON text of an object schema, sent as written
  std::string outputSchema;  // optional JSON text
  std::optional<ToolHints> hints = std::nullopt;
};

// How long what a read returns stays good, and for whom. Clients and the
// caches between them are told so.
enum class Freshness {
  // The same for every caller while the process runs (compiled-in text).
  Lasting,
  // Fetched from the back end with the caller's credentials: it may change
  // any time and may differ between callers, so it is kept briefly and by
  // the caller alone.
  PerCaller,
};

struct ResourceDescriptor {
  std::string uri;
  std::string name;
  std::string title;        // optional
  std::string description;  // optional
  std::string mimeType;     // optional
  Freshness freshness = Freshness::Lasting;
};

// uriTemplate is a URI template such as "ov://datablocks/{block}".
struct ResourceTemplateDescriptor {
  std::string uriTemplate;
  std::string name;
  std::string title;        // optional
  std::string description;  // optional
  std::string mimeType;     // optional
  Freshness freshness = Freshness::Lasting;
};

}  // namespace kestrova::srv
