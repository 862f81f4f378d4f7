#pragma once

#include <string>
#include <vector>

namespace kestrova::mcp {

enum class Level { Debug, Info, Warn, Error };

struct LogAttr {
  std::string key;
  std::string value;
};

// A structured log record of the framework: a fixed message plus attributes
// (such as "session_id"). What becomes of it is the application's business.
struct LogRecord {
  Level level = Level::Info;
  std::string message;
  std::vector<LogAttr> attrs;
  // The message is a whole line of the process log as it stands, with no
  // session to tag it with (a refused notification, which no answer
  // reports).
  bool plain = false;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool enabled(Level) const { return true; }
  virtual void handle(const LogRecord& record) = 0;
};

}  // namespace kestrova::mcp
