// The fake Orvalis server as a program of its own, for the demo and for
// process-level tests:
//   fake-orvalis [--port N] [--host 127.0.0.1] [--user U] [--password P] [--base-path /p]
// Prints "fake-orvalis listening on <base URL>" once it accepts connections
// and serves until it is killed.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "support/fake_orvalis.hpp"

namespace {

int usage(const char* why) {
  std::fprintf(
      stderr,
      "fake-orvalis: %s\n"
      "usage: fake-orvalis [--port N] [--host 127.0.0.1] [--user U] [--password P] [--base-path /p]\n",
      why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::testing::FakeOrvalis::Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage("a stand-in Orvalis server for tests and demos");
      return 0;
    }
    std::string value;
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
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }

  try {
    kestrova::testing::FakeOrvalis server(opt);
    std::printf("fake-orvalis listening on %s\n", server.baseUrl().c_str());
    std::fflush(stdout);
    for (;;) pause();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-orvalis: %s\n", e.what());
    return 1;
  }
}
