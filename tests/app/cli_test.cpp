#include "app/cli.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

using namespace kestrova;
using namespace kestrova::app;
using ::testing::MatchesRegex;

namespace {

// Compared byte for byte, both with helpScreen() and with what the command prints, so a change of
// column width or wording in the options has to be made here too. A usage error prints the same
// text with one more line feed.
const char* const expectedHelp =
    "NAME:\n"
    "   kestrova-mcp - MCP server for Kestrova products\n"
    "\n"
    "USAGE:\n"
    "   kestrova-mcp [global options] [command [command options]]\n"
    "\n"
    "VERSION:\n"
    "   0.1.1 (build: )\n"
    "\n"
    "COMMANDS:\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --orvalis URL             Orvalis base URL\n"
    "   --orvalis-creds string    Orvalis credentials (user:pass) [$OVUSER]\n"
    "   --brasswick URL           Brasswick base URL\n"
    "   --brasswick-creds string  Brasswick credentials (user:pass) [$BRWUSER]\n"
    "   --logfile string          log file path; defaults to stdout in HTTP mode, mcp.log in stdio mode\n"
    "   --http address            HTTP listen address (e.g. localhost:8080); omit to use stdio transport\n"
    "   --help, -h                show help\n"
    "   --version, -v             print the version\n";

// One process-log line: local date and time, a blank, the message.
std::string logLine(const std::string& msg) {
  // The result is a regular expression, so a message with special characters must go through re()
  // first. MatchesRegex has to match the whole text, which means that a second log line or a
  // missing line feed fails the test.
  return "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + msg + "\n";
}

// Escapes a literal for MatchesRegex (POSIX extended syntax).
std::string re(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Only the special characters get a backslash, since POSIX leaves a backslash before an
    // ordinary character undefined. For example, "[x]" becomes "\[x\]" while "-x" stays as it is.
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// What one command line led to. An empty `runs` means that the command ended before it tried to
// start the server.
struct Outcome {
  int status = -1;
  std::string out, err;
  std::vector<Settings> runs;  // what `run` was called with
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the command in-process inside a scratch working directory, with
// standard output and error redirected to files and OVUSER/BRWUSER cleared
// unless a test sets them.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kestrova-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldCwd_ = std::filesystem::current_path();
    // The default log file, mcp.log, is a relative name; from here it would land in the scratch
    // directory, where dirIsEmpty() notices it.
    std::filesystem::current_path(dir_);
    for (const char* name : {"OVUSER", "BRWUSER"}) {
      // The value is copied before unsetenv, after which the pointer from getenv may no longer be
      // good.
      if (const char* v = getenv(name)) savedEnv_.emplace_back(name, v);
      unsetenv(name);
    }
  }
  void TearDown() override {
    // The process leaves the scratch directory before that is deleted, so that it is not left in a
    // directory that is gone.
    std::filesystem::current_path(oldCwd_);
    std::filesystem::remove_all(dir_);
    // Both names are cleared first, since savedEnv_ holds only variables that were set: one that a
    // test added but that was unset before must end up unset again.
    unsetenv("OVUSER");
    unsetenv("BRWUSER");
    for (const auto& [name, value] : savedEnv_) setenv(name.c_str(), value.c_str(), 1);
  }

  Outcome run(std::vector<std::string> args, std::optional<base::Error> runError = std::nullopt) {
    Outcome o;
    std::vector<std::string> storage{"kestrova-mcp"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `storage`, so nothing may be added to `storage` from here
    // on.
    for (auto& s : storage) argv.push_back(s.data());
    // As for main, a null pointer ends the array and is not counted in argc, which is why the call
    // passes storage.size().
    argv.push_back(nullptr);
    RunFunction fake = [&](const Settings& s) -> base::Expected<void> {
      // Recorded before the error is returned, so a failed start also counts as one run.
      o.runs.push_back(s);
      if (runError) return base::unexpected(*runError);
      return {};
    };

    std::string outPath = dir_ + "/.stdout", errPath = dir_ + "/.stderr";
    // Text that the test framework still has buffered must go out before descriptor 1 changes, or
    // it would turn up in the captured output.
    std::fflush(stdout);
    std::fflush(stderr);
    int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int savedOut = ::dup(STDOUT_FILENO), savedErr = ::dup(STDERR_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    o.status = runCommand(static_cast<int>(storage.size()), argv.data(), fake);
    // The command's own buffered text has to reach the files while the descriptors still point
    // there.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    // Descriptors 1 and 2 stay open: dup2 made them copies of their own.
    for (int fd : {outFd, errFd, savedOut, savedErr}) ::close(fd);
    o.out = slurp(outPath);
    o.err = slurp(errPath);
    // The capture files lie in the scratch directory and must go, or dirIsEmpty() would be false
    // after each run.
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return o;
  }

  bool dirIsEmpty() const { return std::filesystem::is_empty(dir_); }

  std::string dir_;
  std::filesystem::path oldCwd_;
  std::vector<std::pair<std::string, std::string>> savedEnv_;
};

}  // namespace

// All these command lines end with status 0 and the same screen without starting the server, even
// one with a URL of "::bad".
TEST_F(CliTest, HelpScreen) {
  EXPECT_EQ(helpScreen(), expectedHelp);
  // Help comes before validation; the first positional "help" or "h" too.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                {"-h"},
                                                                {"--h"},
                                                                {"help"},
                                                                {"h"},
                                                                {"--brasswick", "::bad", "--help"},
                                                                {"--orvalis=x", "help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, expectedHelp);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.runs.empty());
  }
}

// The last command line carries the URL ":x" and still succeeds, so the version switch is also
// served ahead of validation.
TEST_F(CliTest, Version) {
  EXPECT_EQ(versionString(), "0.1.1 (build: )");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"-v"}, {"--version", "--orvalis=:x"}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "kestrova-mcp version 0.1.1 (build: )\n");
    EXPECT_EQ(o.err, "");
  }
  // The help switch wins over the version switch.
  EXPECT_EQ(run({"-v", "-h"}).out, expectedHelp);
}

// An unknown topic has a status of its own, 3 where other failures give 1, and its message goes to
// standard error without the date and time of a log line.
TEST_F(CliTest, HelpTopics) {
  Outcome o = run({"help", "orvalis", "--brasswick=b:1"});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "No help topic for 'orvalis'\n");
  EXPECT_TRUE(o.runs.empty());

  o = run({"h", "help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "NAME:\n   kestrova-mcp help - Shows a list of commands or help for one command\n\n"
            "USAGE:\n   kestrova-mcp help [command]\n");

  // Only the first positional argument can be the help command.
  o = run({"serve", "help", "--port"});
  // The message is the one from validation with status 1: "help" behind "serve" is no command, and
  // the undefined --port after it draws no usage error.
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, MatchesRegex(logLine("at least one of --orvalis or --brasswick must be specified")));
}

TEST_F(CliTest, ArgumentSyntax) {
  struct Case {
    // A value is split off at the first '=', so "--brasswick-creds=x=y" gives "x=y". A separate
    // value is taken whatever it looks like: "--orvalis" after --orvalis-creds becomes the
    // credentials.
    std::vector<std::string> args;
    // Filled by position: Orvalis URL and credentials, Brasswick URL and credentials, log file,
    // HTTP address. All are given as strings, so a new field order in Settings would still compile
    // and shift the values.
    Settings want;
  } cases[] = {
      {{"--orvalis", "http://a"}, {"http://a", "", "", "", "mcp.log", ""}},
      {{"-orvalis", "http://a"}, {"http://a", "", "", "", "mcp.log", ""}},
      {{"--orvalis=http://a"}, {"http://a", "", "", "", "mcp.log", ""}},
      {{"-orvalis=http://a"}, {"http://a", "", "", "", "mcp.log", ""}},
      // The last occurrence wins.
      {{"--orvalis=http://a", "--orvalis", "http://b"}, {"http://b", "", "", "", "mcp.log", ""}},
      // Arguments are trimmed, a separate value is kept exactly.
      {{"  --orvalis=http://a  ", " --orvalis-creds", "  u:p  "},
       {"http://a", "  u:p  ", "", "", "mcp.log", ""}},
      {{"--brasswick=b:1", "--orvalis-creds", "--orvalis"}, {"", "--orvalis", "b:1", "", "mcp.log", ""}},
      {{"--brasswick=b:1", "--brasswick-creds=x=y"}, {"", "", "b:1", "x=y", "mcp.log", ""}},
      // An empty argument ends the command line.
      {{"--brasswick=b:1", "", "--port"}, {"", "", "b:1", "", "mcp.log", ""}},
      {{"--brasswick=b:1", "  ", "--port"}, {"", "", "b:1", "", "mcp.log", ""}},
      // "--" and "-<non-letter>" end option parsing, a lone "-" does not.
      {{"--brasswick=b:1", "--", "--port"}, {"", "", "b:1", "", "mcp.log", ""}},
      {{"--brasswick=b:1", "-5", "--port"}, {"", "", "b:1", "", "mcp.log", ""}},
      {{"--brasswick=b:1", "-", "--orvalis=o:1"}, {"o:1", "", "b:1", "", "mcp.log", ""}},
      // Positional words are ignored and options may follow them.
      {{"serve", "now", "--brasswick=b:1"}, {"", "", "b:1", "", "mcp.log", ""}},
      {{"--brasswick=b:1", "--help=false"}, {"", "", "b:1", "", "mcp.log", ""}},
      // The log-file default applies only in stdio mode without --logfile.
      {{"--brasswick=b:1", "--http", ":0"}, {"", "", "b:1", "", "", ":0"}},
      {{"--brasswick=b:1", "--http", ":0", "--logfile", "x.log"}, {"", "", "b:1", "", "x.log", ":0"}},
      {{"--brasswick=b:1", "--logfile", "x.log"}, {"", "", "b:1", "", "x.log", ""}},
      {{"--brasswick=b:1", "--logfile", ""}, {"", "", "b:1", "", "mcp.log", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    // Ends the test if the server was not started, as runs[0] below would then be out of range.
    ASSERT_EQ(o.runs.size(), 1u);
    const Settings& s = o.runs[0];
    EXPECT_EQ(s.orvalisURL, c.want.orvalisURL);
    EXPECT_EQ(s.orvalisCreds, c.want.orvalisCreds);
    EXPECT_EQ(s.brasswickURL, c.want.brasswickURL);
    EXPECT_EQ(s.brasswickCreds, c.want.brasswickCreds);
    EXPECT_EQ(s.logFile, c.want.logFile);
    EXPECT_EQ(s.httpAddress, c.want.httpAddress);
  }
}

TEST_F(CliTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    // An undefined option is reported with one dash however it was typed ("--port=80" gives
    // "-port"), but one that lacks its argument is repeated as typed ("--orvalis=").
    std::string msg;
  } cases[] = {
      {{"--port=80"}, "flag provided but not defined: -port"},
      {{"--brasswick=b:1", "-x"}, "flag provided but not defined: -x"},
      {{"--orvalis"}, "flag needs an argument: --orvalis"},
      {{"--orvalis="}, "flag needs an argument: --orvalis="},
      {{"--help", "--http"}, "flag needs an argument: --http"},  // parsing comes before help
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-h=maybe"}, "invalid boolean value \"maybe\" for -h: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, std::string(expectedHelp) + "\n");
    // Standard error gets the message twice: after "Incorrect Usage: " with a blank line behind
    // it, then as a dated log line. Only the fixed text goes through re(); logLine adds a pattern
    // of its own.
    EXPECT_THAT(o.err, MatchesRegex(re("Incorrect Usage: " + c.msg + "\n\n") + logLine(re(c.msg))));
    EXPECT_TRUE(o.runs.empty());
  }
}

TEST_F(CliTest, EnvironmentFallback) {
  // Set after SetUp has cleared both names; TearDown puts back what the caller had.
  setenv("OVUSER", "env-ov:p", 1);
  setenv("BRWUSER", "env-brw:p", 1);
  Outcome o = run({"--orvalis=http://a"});
  ASSERT_EQ(o.runs.size(), 1u);
  EXPECT_EQ(o.runs[0].orvalisCreds, "env-ov:p");
  // Brasswick credentials are taken from the environment even though no Brasswick URL is given.
  EXPECT_EQ(o.runs[0].brasswickCreds, "env-brw:p");

  // The command line wins, also with an empty value.
  o = run({"--orvalis=http://a", "--orvalis-creds", "cli:p", "--brasswick-creds", ""});
  ASSERT_EQ(o.runs.size(), 1u);
  EXPECT_EQ(o.runs[0].orvalisCreds, "cli:p");
  EXPECT_EQ(o.runs[0].brasswickCreds, "");

  // Other options have no fallback.
  setenv("OVUSER", "", 1);
  o = run({"--brasswick=b:1"});
  ASSERT_EQ(o.runs.size(), 1u);
  EXPECT_EQ(o.runs[0].orvalisCreds, "");
  EXPECT_EQ(o.runs[0].orvalisURL, "");
}

// Calls validate() directly, so neither option parsing nor the environment plays a part. The
// expected texts also fix two details: a password in a URL is shown as "xxxxx", and a control byte
// as the four characters \x01.
TEST_F(CliTest, Validate) {
  struct Case {
    Settings s;
    const char* err;  // nullptr: valid
  } cases[] = {
      {{"", "", "", "", "", ""}, "at least one of --orvalis or --brasswick must be specified"},
      {{"", "u:p", "", "u:p", "mcp.log", ":80"},
       "at least one of --orvalis or --brasswick must be specified"},
      {{"http://ov.example:8080/base", "", "", "", "", ""}, nullptr},
      {{"ov.example:8080", "", "", "", "", ""}, nullptr},  // scheme "ov.example", opaque "8080"
      {{"/orvalis", "", "", "", "", ""}, nullptr},
      {{"", "", "brasswick.example:1", "", "", ""}, nullptr},
      {{"ov.example/base", "", "", "", "", ""},
       R"(invalid --orvalis URL: parse "ov.example/base": invalid URI for request)"},
      {{":8080", "", "", "", "", ""}, R"(invalid --orvalis URL: parse ":8080": missing protocol scheme)"},
      {{"http://h:x/", "", "", "", "", ""},
       R"(invalid --orvalis URL: parse "http://h:x/": invalid port ":x" after host)"},
      {{"http://u:secret@h/%zz", "", "", "", "", ""},
       R"(invalid --orvalis URL: parse "http://u:xxxxx@h/%zz": invalid URL escape "%zz")"},
      {{"http://h/\x01", "", "", "", "", ""},
       R"(invalid --orvalis URL: parse "http://h/\x01": net/url: invalid control character in URL)"},
      {{"http://ok/", "", "brasswick", "", "", ""},
       R"(invalid --brasswick URL: parse "brasswick": invalid URI for request)"},
      {{"", "", "b:1", "", "", ":0"}, nullptr},
      {{"", "", "b:1", "", "", "localhost:"}, nullptr},
      {{"", "", "b:1", "", "", "[::1]:8080"}, nullptr},
      {{"", "", "b:1", "", "", "localhost"},
       R"(invalid --http address "localhost": address localhost: missing port in address)"},
      {{"", "", "b:1", "", "", "::1"},
       R"(invalid --http address "::1": address ::1: too many colons in address)"},
      // The Orvalis URL is checked before the Brasswick URL and the address.
      {{"x", "", "y", "", "", "z"}, R"(invalid --orvalis URL: parse "x": invalid URI for request)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s.orvalisURL + " | " + c.s.brasswickURL + " | " + c.s.httpAddress);
    auto r = validate(c.s);
    if (c.err) {
      // Must stop here on a success, since the next line reads the error.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.err);
    } else {
      // The streamed message is evaluated only if the check fails, so error() is not read on a
      // valid result.
      EXPECT_TRUE(r) << r.error().message;
    }
  }
}

TEST_F(CliTest, ValidationFailureReportsAndOpensNothing) {
  Outcome o = run({});
  EXPECT_EQ(o.status, 1);
  // Unlike a usage error, a validation error prints no help, just an empty line.
  EXPECT_EQ(o.out, "\n");
  EXPECT_THAT(o.err, MatchesRegex(logLine("at least one of --orvalis or --brasswick must be specified")));
  EXPECT_TRUE(o.runs.empty());
  EXPECT_TRUE(dirIsEmpty()) << "no log file, not even mcp.log";

  // --http takes "--logfile" as its address, which leaves "x.log" as an ignored positional word;
  // the address is then refused for want of a port.
  o = run({"--brasswick=b:1", "--http", "--logfile", "x.log"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err,
              MatchesRegex(logLine(
                  re(R"(invalid --http address "--logfile": address --logfile: missing port in address)"))));
  EXPECT_TRUE(o.runs.empty());
  EXPECT_TRUE(dirIsEmpty());
}

TEST_F(CliTest, RunResult) {
  Outcome o = run({"--brasswick=b:1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.runs.size(), 1u);

  o = run({"--brasswick=b:1", "--logfile=/nonexistent/x.log"},
          base::Error("opening log file: no such directory"));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "\n");
  EXPECT_THAT(o.err, MatchesRegex(logLine("opening log file: no such directory")));
  EXPECT_EQ(o.runs.size(), 1u);
}
