#pragma once

// A tool as clients list it: the texts an assistant reads to choose it, and
// what calling it does to the world it reaches.

#include <optional>
#include <string>

namespace kestrova::model {

// Hints about a tool's effects, for clients deciding whether a call needs
// the user's approval; an unset hint says nothing either way and is left out
// of the list.
struct ToolAnnotations {
  std::optional<bool> readOnlyHint;
  std::optional<bool> destructiveHint;
  std::optional<bool> idempotentHint;
  std::optional<bool> openWorldHint;  // it reaches beyond the program (a remote server)
};

// Empty text stands for an absent optional field.
struct Tool {
  std::string name;
  std::string title;  // optional
  std::string description;
  std::string inputSchema;   // JSON text of an object schema, sent as written
  std::string outputSchema;  // optional JSON text
  std::optional<ToolAnnotations> annotations = std::nullopt;
};

}  // namespace kestrova::model
