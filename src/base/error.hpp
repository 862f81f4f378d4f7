#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kestrova::base {

// An error is a value that carries its text. Context is added in front of the
// cause, separated by ": ", so the cause's text always ends the message.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  static Error wrap(std::string_view context, const Error& cause) {
    std::string m(context);
    m += ": ";
    m += cause.message;
    return Error(std::move(m));
  }
};

}  // namespace kestrova::base
