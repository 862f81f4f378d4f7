/*
 * Turns argv into a Settings value and hands it to the run callback, answering help and version
 * requests itself. Parsing keeps a value that was not given apart from an empty one, so that an
 * environment variable fills in just for the former. The order then matters: screens come before
 * validation, so they work without any URL configured, and the log default comes after the values
 * are copied. One option table drives parsing, environment lookup, help rows and the copy into
 * Settings.
 */
#include "app/cli.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"

#ifndef KESTROVA_MCP_BUILD
#define KESTROVA_MCP_BUILD ""
#endif

namespace kestrova::app {
namespace {

using base::cat;

constexpr std::string_view commandName = "kestrova-mcp";
constexpr std::string_view commandUsage = "MCP server for Kestrova products";
constexpr std::string_view programVersion = "0.1.1";

constexpr std::string_view helpCommand = "help";
constexpr std::string_view helpCommandAlias = "h";
constexpr std::string_view helpCommandUsage = "Shows a list of commands or help for one command";

struct ValueOption {
  std::string_view name;
  std::string_view usage;  // a `word` in backquotes names the value in the help screen
  const char* envVar;      // fallback when the option is not given; nullptr for none
  std::string Settings::*field;
};

// A row's index here is also its index in Parsed::values, and the row order is the order of the
// help screen. A new option needs a row and a larger array size.
const std::array<ValueOption, 6> valueOptions = {{
    {"orvalis", "Orvalis base `URL`", nullptr, &Settings::orvalisURL},
    {"orvalis-creds", "Orvalis credentials (user:pass)", "OVUSER", &Settings::orvalisCreds},
    {"brasswick", "Brasswick base `URL`", nullptr, &Settings::brasswickURL},
    {"brasswick-creds", "Brasswick credentials (user:pass)", "BRWUSER", &Settings::brasswickCreds},
    {"logfile", "log file path; defaults to stdout in HTTP mode, mcp.log in stdio mode", nullptr,
     &Settings::logFile},
    {"http", "HTTP listen `address` (e.g. localhost:8080); omit to use stdio transport", nullptr,
     &Settings::httpAddress},
}};

enum class SwitchKind { Help, Version };

struct Switch {
  std::string_view name;
  std::string_view alias;
  std::string_view usage;
  SwitchKind kind;
};

const std::array<Switch, 2> switches = {{
    {"help", "h", "show help", SwitchKind::Help},
    {"version", "v", "print the version", SwitchKind::Version},
}};

// What the arguments said. A value option that was not given stays empty so
// that its environment fallback can apply.
struct Parsed {
  std::array<std::optional<std::string>, valueOptions.size()> values;
  bool help = false;
  bool version = false;
  std::vector<std::string> positional;
};

// A write may take part of the text, so the loop goes on with the rest; an interrupted write is
// tried again, while other errors drop what remains.
void writeFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Bytes of multi-byte UTF-8 characters count as letters, so a mistyped
// non-ASCII option name is reported rather than silently taken as an argument.
bool startsLikeName(char c) {
  // Where char is signed, a lead byte such as 0xC3 would be negative and fail the test against
  // 0x80, hence the cast.
  auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b >= 0x80;
}

// Accepts exactly these spellings; "yes" or "tRUE" gives no value, which parseArgs turns into a
// usage error.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

base::Unexpected<base::Error> usageError(std::string msg) {
  return base::unexpected(base::Error(std::move(msg)));
}

void appendRest(std::vector<std::string>& out, const std::vector<std::string_view>& args, size_t from) {
  for (size_t i = from; i < args.size(); ++i) out.emplace_back(args[i]);
}

// Options and plain arguments may be mixed: in "x --http :80" the option still counts. A repeated
// option overwrites its earlier value. The first error ends the parse, and nothing gathered so far
// is returned.
base::Expected<Parsed> parseArgs(const std::vector<std::string_view>& args) {
  Parsed p;
  for (size_t i = 0; i < args.size();) {
    // The trimmed form serves to recognize options and plain arguments. An inline value is cut
    // from it and so loses trailing blanks, whereas a value in the next argument is taken from the
    // untrimmed args[i].
    std::string_view s = base::trimWhiteSpace(args[i]);
    if (s.empty()) break;  // an empty argument ends the command line
    if (s == "--") {
      appendRest(p.positional, args, i + 1);
      break;
    }
    if (s[0] != '-' || s.size() == 1) {
      p.positional.emplace_back(s);
      // Parsing stops here, so "help --version" asks for the topic "--version" instead of printing
      // the version.
      if (s == helpCommand || s == helpCommandAlias) {
        appendRest(p.positional, args, i + 1);  // the help command's own arguments
        break;
      }
      ++i;
      continue;
    }
    // One dash and two mean the same: "-http" and "--http" both yield the name "http". A lone "-"
    // was already taken as a plain argument above.
    size_t dashes = s[1] == '-' ? 2 : 1;
    if (dashes == 1 && !startsLikeName(s[1])) {
      // "-1" and the like are arguments, and so is everything after them.
      p.positional.emplace_back(s);
      appendRest(p.positional, args, i + 1);
      break;
    }
    std::string_view name = s.substr(dashes);
    // Refuses "---x" (name "-x"), "--=x" (name "=x") and the like before any table is searched.
    if (name.empty() || name[0] == '-' || name[0] == '=') return usageError(cat("bad flag syntax: ", s));
    std::optional<std::string_view> inlineValue;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Steps past the option itself, so that args[i] below is the argument that may hold its value.
    ++i;

    bool matched = false;
    for (size_t k = 0; k < valueOptions.size() && !matched; ++k) {
      if (valueOptions[k].name != name) continue;
      matched = true;
      if (inlineValue) {
        // "--logfile=" is refused, but an empty argument after "--logfile" is accepted and stored.
        // It then counts as given, which matters for options with an environment fallback.
        if (inlineValue->empty()) return usageError(cat("flag needs an argument: ", s));
        p.values[k] = std::string(*inlineValue);
      } else {
        // The next argument is the value whatever it looks like, kept exactly.
        if (i >= args.size()) return usageError(cat("flag needs an argument: ", s));
        p.values[k] = std::string(args[i]);
        ++i;
      }
    }
    for (size_t k = 0; k < switches.size() && !matched; ++k) {
      const Switch& sw = switches[k];
      if (sw.name != name && sw.alias != name) continue;
      matched = true;
      bool on = true;
      if (inlineValue) {
        auto b = parseBool(*inlineValue);
        if (!b)
          return usageError(
              cat("invalid boolean value ", base::quote(*inlineValue), " for -", name, ": parse error"));
        // "--help=false" switches the screen off again; with repeats the last one wins.
        on = *b;
      }
      (sw.kind == SwitchKind::Help ? p.help : p.version) = on;
    }
    if (!matched) return usageError(cat("flag provided but not defined: -", name));
  }
  return p;
}

// The placeholder of an option value: the word in backquotes of its usage
// text, which is shown without the backquotes.
struct UsageParts {
  std::string placeholder;
  std::string text;
};

// "Orvalis base `URL`" gives the placeholder "URL" and the text "Orvalis base URL". Without a
// closed pair of backquotes the placeholder is "string" and the text stays unchanged.
UsageParts splitUsage(std::string_view usage) {
  size_t open = usage.find('`');
  if (open != std::string_view::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string_view::npos) {
      std::string_view word = usage.substr(open + 1, close - open - 1);
      return {std::string(word), cat(usage.substr(0, open), word, usage.substr(close + 1))};
    }
  }
  return {"string", std::string(usage)};
}

std::string helpCommandScreen() {
  return cat("NAME:\n   ", commandName, " ", helpCommand, " - ", helpCommandUsage, "\n\nUSAGE:\n   ",
             commandName, " ", helpCommand, " [command]\n");
}

// Gives the exit status for parse, validation and run errors alike, after a blank line on standard
// output and the message in the process log.
int fail(const base::Error& err) {
  writeFd(STDOUT_FILENO, "\n");
  base::processlog::write(err.message);
  return 1;
}

}  // namespace

std::string versionString() {
  static const std::string version = cat(programVersion, " (build: ", KESTROVA_MCP_BUILD, ")");
  return version;
}

std::string helpScreen() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const ValueOption& o : valueOptions) {
    UsageParts u = splitUsage(o.usage);
    std::string text = std::move(u.text);
    // This host's shell writes variables as $NAME.
    if (o.envVar) text += cat(" [$", o.envVar, "]");
    rows.emplace_back(cat("--", o.name, " ", u.placeholder), std::move(text));
  }
  for (const Switch& sw : switches)
    rows.emplace_back(cat("--", sw.name, ", -", sw.alias), std::string(sw.usage));
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());

  std::string out = cat("NAME:\n   ", commandName, " - ", commandUsage, "\n\n");
  out += cat("USAGE:\n   ", commandName, " [global options] [command [command options]]\n\n");
  out += cat("VERSION:\n   ", versionString(), "\n\n");
  out += cat("COMMANDS:\n   ", helpCommand, ", ", helpCommandAlias, "  ", helpCommandUsage, "\n\n");
  out += "GLOBAL OPTIONS:\n";
  for (const auto& [names, text] : rows) {
    out += "   ";
    out += names;
    // Pads to two columns past the longest left part. That is "--brasswick-creds string" with 24
    // bytes, so "--http address" with 14 gets 12 spaces. As width is the maximum, the subtraction
    // cannot wrap below zero.
    out.append(width - names.size() + 2, ' ');
    out += text;
    out += '\n';
  }
  return out;
}

// Reports the first problem found and skips empty values: one product URL is enough, and an empty
// HTTP address means stdio.
base::Expected<void> validate(const Settings& s) {
  if (s.orvalisURL.empty() && s.brasswickURL.empty()) {
    return base::unexpected(base::Error("at least one of --orvalis or --brasswick must be specified"));
  }
  if (!s.orvalisURL.empty()) {
    if (auto u = base::parseRequestUri(s.orvalisURL); !u)
      return base::unexpected(base::Error::wrap("invalid --orvalis URL", u.error()));
  }
  if (!s.brasswickURL.empty()) {
    if (auto u = base::parseRequestUri(s.brasswickURL); !u)
      return base::unexpected(base::Error::wrap("invalid --brasswick URL", u.error()));
  }
  if (!s.httpAddress.empty()) {
    if (auto a = base::splitHostPort(s.httpAddress); !a)
      return base::unexpected(
          base::Error::wrap(cat("invalid --http address ", base::quote(s.httpAddress)), a.error()));
  }
  return {};
}

int runCommand(int argc, char** argv, const RunFunction& run) {
  std::vector<std::string_view> args;
  // A null entry becomes an empty argument, which ends the command line in parseArgs.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");

  auto parsed = parseArgs(args);
  if (!parsed) {
    writeFd(STDERR_FILENO, cat("Incorrect Usage: ", parsed.error().message, "\n\n"));
    writeFd(STDOUT_FILENO, helpScreen());
    return fail(parsed.error());
  }
  Parsed& p = *parsed;
  for (size_t k = 0; k < valueOptions.size(); ++k) {
    const char* env = valueOptions[k].envVar ? std::getenv(valueOptions[k].envVar) : nullptr;
    // A value from the command line wins over the environment, even when it is empty.
    if (!p.values[k] && env) p.values[k] = env;
  }

  // Help is tested first, so "--help --version" shows the help screen.
  if (p.help) {
    writeFd(STDOUT_FILENO, helpScreen());
    return 0;
  }
  if (p.version) {
    writeFd(STDOUT_FILENO, cat(commandName, " version ", versionString(), "\n"));
    return 0;
  }
  // The command must be the first plain argument. "help" alone shows the full screen, "help h" the
  // screen of the help command itself, and "help foo" ends with status 3.
  if (!p.positional.empty() && (p.positional[0] == helpCommand || p.positional[0] == helpCommandAlias)) {
    std::string_view topic =
        p.positional.size() > 1 ? base::trimWhiteSpace(p.positional[1]) : std::string_view();
    if (topic.empty()) {
      writeFd(STDOUT_FILENO, helpScreen());
      return 0;
    }
    if (topic == helpCommand || topic == helpCommandAlias) {
      writeFd(STDOUT_FILENO, helpCommandScreen());
      return 0;
    }
    writeFd(STDERR_FILENO, cat("No help topic for '", topic, "'\n"));
    return 3;
  }

  Settings s;
  for (size_t k = 0; k < valueOptions.size(); ++k) {
    // Values still unset leave their Settings field empty, which the log default and validate read
    // as not configured.
    if (p.values[k]) s.*valueOptions[k].field = std::move(*p.values[k]);
  }
  // stdio mode always keeps a log, since standard output is the protocol
  // channel; HTTP mode logs to standard error unless told otherwise.
  if (s.httpAddress.empty() && s.logFile.empty()) s.logFile = "mcp.log";
  if (auto v = validate(s); !v) return fail(v.error());
  if (auto r = run(s); !r) return fail(r.error());
  return 0;
}

}  // namespace kestrova::app
