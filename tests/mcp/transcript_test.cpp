// Replays every file in tests/mcp/transcripts/ as its own test over three
// transports (see transcript_harness.hpp); the file format and the way HTTP
// translates it are described in tests/mcp/transcripts/README.md.
//
// To rewrite the "<" lines from what the server sends:
//   UPDATE_TRANSCRIPTS=1 build/tests/test_mcp --gtest_filter='Transcripts/*'
// then read the diff before committing it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "mcp/server.hpp"
#include "mcp/test_features.hpp"
#include "mcp/transcript_harness.hpp"

namespace kestrova {
namespace {

namespace transcript = testing::transcript;

const std::filesystem::path dir = std::filesystem::path(KESTROVA_SOURCE_DIR) / "tests/mcp/transcripts";

// The server every transcript talks to: page size 2, one tool of each kind the
// files list and call, a fixed resource and a template.
std::shared_ptr<const mcp::Server> transcriptServer() {
  auto server = std::make_shared<mcp::Server>(
      mcp::Implementation{"test-server", "1.0"},
      mcp::ServerOptions{"Be exact.", std::make_shared<transcript::QuietLog>(), 2});
  testing::addTestFeatures(*server);
  return server;
}

TEST(Transcripts, EveryFileRunsSomewhere) { transcript::expectEveryFileRunsSomewhere(dir); }

const bool registered = transcript::registerFolder("Transcripts", dir, transcriptServer);

}  // namespace
}  // namespace kestrova
