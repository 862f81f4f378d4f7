// The command line: the exit status is 0, 1 or 3; the server runs only with
// settings that validate (and a log file in stdio mode), and its failure is
// status 1; help asked for first never runs it; and nothing the command
// writes shows a credential or a URL's password given on the line.
//
// Input: the arguments, separated by NUL bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "fuzz_check.hpp"

using namespace kestrova;
using kestrova::fuzz::check;

namespace {

// What the command writes to standard output, standard error and the
// process log, caught in a memory file.
class Capture {
 public:
  Capture() : fd_(::memfd_create("cli-fuzz", 0)) {
    if (fd_ < 0) kestrova::fuzz::fail("memfd_create failed");
  }
  void begin() {
    ::ftruncate(fd_, 0);
    ::lseek(fd_, 0, SEEK_SET);
    savedOut_ = ::dup(STDOUT_FILENO);
    savedErr_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
    ::dup2(fd_, STDERR_FILENO);
    base::processlog::setDestination(fd_);
  }
  std::string end() {
    base::processlog::setDestination(-1);
    ::dup2(savedOut_, STDOUT_FILENO);
    ::dup2(savedErr_, STDERR_FILENO);
    ::close(savedOut_);
    ::close(savedErr_);
    std::string out;
    char buf[4096];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
  int savedOut_ = -1, savedErr_ = -1;
};

// A secret worth looking for: long enough and odd enough to mean something,
// and given only once.
bool distinctive(std::string_view secret, std::string_view allArgs) {
  if (secret.size() < 8 || allArgs.find(secret) != allArgs.rfind(secret)) return false;
  for (unsigned char c : secret)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '-')) return true;
  return false;
}

// The secret with each letter and digit moved on by one within its class
// (hex digits among hex digits, so percent escapes stay escapes) and every
// other byte kept: a value the command parses exactly as the original, but
// one no fixed text of the command holds, and one that lines up with no
// other argument the command may echo.
std::string standIn(std::string_view secret) {
  static constexpr std::string_view classes[] = {"0123456789", "abcdef", "ghijklmnopqrstuvwxyz", "ABCDEF",
                                                 "GHIJKLMNOPQRSTUVWXYZ"};
  std::string out(secret);
  for (char& c : out)
    for (std::string_view cls : classes)
      if (size_t at = cls.find(c); at != std::string_view::npos) {
        c = cls[(at + 1) % cls.size()];
        break;
      }
  return out;
}

// The password of a URL as typed: from the userinfo's ':' to the
// authority's last '@'.
std::optional<std::string_view> typedPassword(std::string_view text) {
  auto u = base::parseUrl(text);
  if (!u || !u->password) return std::nullopt;
  size_t start = text.find("//") + 2;
  size_t authEnd = text.find_first_of("/?#", start);
  std::string_view auth = text.substr(start, authEnd == std::string_view::npos ? text.npos : authEnd - start);
  size_t at = auth.rfind('@'), colon = auth.find(':');
  if (at == std::string_view::npos || colon > at) return std::nullopt;
  return auth.substr(colon + 1, at - colon - 1);
}

// The values given to the credential options, and the passwords in the
// values of the URL options ("--name value" or "--name=value", one or two
// dashes). A value the parser takes for something else (an unknown flag that
// happens to hold a URL) is echoed as the usage error requires.
std::vector<std::string_view> secretsIn(const std::vector<std::string>& args) {
  std::vector<std::string_view> out;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a.front() != '-') continue;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    size_t eq = a.find('=');
    std::string_view name = a.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos)
      value = a.substr(eq + 1);
    else if (i + 1 < args.size())
      value = args[i + 1];
    if (!value) continue;
    if (name == "orvalis-creds" || name == "brasswick-creds") out.push_back(*value);
    if (name == "orvalis" || name == "brasswick")
      if (auto pw = typedPassword(*value)) out.push_back(*pw);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::unsetenv("OVUSER");
  ::unsetenv("BRWUSER");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"kestrova-mcp"};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty() && args.size() < 16) {
    size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  static Capture capture;
  int runs = 0;
  bool settingsValid = true, logFileSet = true;
  const bool runFails = size % 2 == 1;
  auto runOn = [&](std::vector<std::string> argsGiven, std::string& output) {
    std::vector<char*> argv;
    for (auto& a : argsGiven) argv.push_back(a.data());
    argv.push_back(nullptr);
    capture.begin();
    int status = app::runCommand(static_cast<int>(argsGiven.size()), argv.data(), [&](const app::Settings& s) {
      ++runs;
      settingsValid = app::validate(s).has_value();
      logFileSet = !s.httpAddress.empty() || !s.logFile.empty();
      return runFails ? base::Expected<void>(base::unexpected(base::Error("run failed")))
                      : base::Expected<void>();
    });
    output = capture.end();
    return status;
  };
  std::string output;
  int status = runOn(args, output);

  check(status == 0 || status == 1 || status == 3, "an exit status other than 0, 1 and 3",
        std::to_string(status));
  check(runs <= 1, "the server ran twice");
  if (runs == 1) {
    check(settingsValid, "the server ran with settings that do not validate");
    check(logFileSet, "the server ran in stdio mode without a log file");
    check(status == (runFails ? 1 : 0), "the server's outcome is not the exit status");
    if (args.size() > 1) {
      std::string_view first = args[1];
      check(first != "--help" && first != "-h" && first != "--version" && first != "-v" && first != "help",
            "the server ran although help or the version came first", first);
    }
  }
  // A secret the output must not show: the same command with the secret
  // replaced by its stand-in must not show the stand-in. Looking for the
  // secret itself would take a secret cut from a fixed text, or from fixed
  // text and an echoed flag together, for a leak.
  std::string all;
  for (const auto& a : args) all += a + '\n';
  for (auto secret : secretsIn(args)) {
    if (!distinctive(secret, all)) continue;
    std::string marker = standIn(secret);
    if (all.find(marker) != std::string::npos) continue;
    std::vector<std::string> marked = args;
    bool replaced = false;
    for (auto& a : marked)
      if (size_t at = a.find(secret); at != std::string::npos) {
        a.replace(at, secret.size(), marker);
        replaced = true;
        break;
      }
    if (!replaced) continue;  // the secret spans two arguments
    std::string markedOutput;
    runOn(std::move(marked), markedOutput);
    check(markedOutput.find(marker) == std::string::npos, "the output shows a secret", secret);
  }
  return 0;
}
