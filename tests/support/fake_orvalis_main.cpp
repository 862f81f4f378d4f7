// The fake Orvalis server as a program of its own, for the demo and for
// process-level tests. Prints "fake-orvalis listening on <base URL>" once it
// accepts connections and serves until it is killed. See --help for the
// options; by default every documented data block answers with sample rows
// read off its document.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "support/fake_orvalis.hpp"
#include "support/sample_data.hpp"

namespace {

const char* const kUsage =
    "usage: fake-orvalis [--port N] [--host 127.0.0.1] [--user U] [--password P] [--base-path /p]\n"
    "                    [--slow-ms N [--slow-block B]]\n"
    "  --port N         port to listen on; 0 (the default) lets the system pick one\n"
    "  --host H         address to listen on (default 127.0.0.1)\n"
    "  --user U         user name that passes Basic authorization (default robot)\n"
    "  --password P     password that passes Basic authorization (default secret);\n"
    "                   any other credentials get 401 Unauthorized\n"
    "  --base-path /p   path prefix of every Orvalis page (default none)\n"
    "  --slow-ms N      wait N milliseconds before answering each statistics request\n"
    "  --slow-block B   wait only before answering statistics requests that ask for block B\n"
    "Every data block that the documents compiled into kestrova-mcp describe answers\n"
    "with sample rows keyed by the fields its document lists. A statistics request\n"
    "for a block that no document describes gets a 200 answer\n"
    "whose result has Status \"KO\" and Description \"Unknown data block <name>\".\n";

// Prints the reason and the whole usage text to stderr and returns 2 for main to exit with, so a
// wrong command line can be told from a server that failed to start, which exits with 1.
int usage(const char* why) {
  std::fprintf(stderr, "fake-orvalis: %s\n%s", why, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::testing::FakeOrvalis::Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::printf("fake-orvalis: a stand-in Orvalis server for tests and demos\n%s", kUsage);
      return 0;
    }
    std::string value;
    // Both `--port=8080` and `--port 8080` are accepted. The split is at the first `=`, so
    // `--password=a=b` gives the value `a=b`. A last argument with no value is refused before its
    // name is checked.
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage(("missing value for " + arg).c_str());
    }
    if (arg == "--port") {
      char* end = nullptr;
      long p = std::strtol(value.c_str(), &end, 10);
      // The empty check is needed because strtol stops at the terminator there and would pass 0.
      // The range check comes before the cast, which would turn 65536 into port 0.
      if (value.empty() || *end != '\0' || p < 0 || p > 65535) return usage(("bad port " + value).c_str());
      opt.port = static_cast<uint16_t>(p);
    } else if (arg == "--host") {
      opt.host = value;
    } else if (arg == "--user") {
      opt.user = value;
    } else if (arg == "--password") {
      opt.password = value;
    } else if (arg == "--base-path") {
      opt.basePath = value;
    } else if (arg == "--slow-ms") {
      char* end = nullptr;
      long ms = std::strtol(value.c_str(), &end, 10);
      // At most ten minutes, which also fits the int it is stored in.
      if (value.empty() || *end != '\0' || ms < 0 || ms > 600000)
        return usage(("bad --slow-ms " + value).c_str());
      opt.statsDelayMs = static_cast<int>(ms);
    } else if (arg == "--slow-block") {
      opt.slowBlock = value;
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }

  // Replaces the generic rows. This function throws UnknownBlock for a name it has no document
  // for, which the server turns into the "KO" answer the usage text promises.
  opt.blockRows = kestrova::testing::documentedSampleRows;

  try {
    kestrova::testing::FakeOrvalis server(opt);
    std::printf("fake-orvalis listening on %s\n", server.baseUrl().c_str());
    // Without the flush a redirected stdout would hold the line in its buffer, and a parent
    // process waiting for the URL would not see it.
    std::fflush(stdout);
    // pause returns once a signal handler has run, so the loop goes back to sleep; the server's
    // own threads do the work.
    for (;;) pause();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-orvalis: %s\n", e.what());
    return 1;
  }
}
