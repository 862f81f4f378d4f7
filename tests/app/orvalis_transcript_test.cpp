// The Orvalis tools and resources as a client sees them: every file in
// tests/app/transcripts/ is replayed (transcript_harness.hpp, format in
// tests/mcp/transcripts/README.md) against the server assembled as the
// program assembles it, its Orvalis provider talking over loopback to a fake
// Orvalis server of its own.
//
// To rewrite the "<" lines from what the server sends:
//   UPDATE_TRANSCRIPTS=1 build/tests/test_app --gtest_filter='Transcripts/Orvalis/*'
// then read the diff before committing it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "mcp/server.hpp"
#include "mcp/transcript_harness.hpp"
#include "ov/orvalis_provider.hpp"
#include "support/fake_orvalis.hpp"

namespace kestrova::app {
namespace {

namespace transcript = testing::transcript;

const std::filesystem::path dir = std::filesystem::path(KESTROVA_SOURCE_DIR) / "tests/app/transcripts";

// Asking for this block makes the fake Orvalis fail the whole statistics
// request with a server error.
constexpr const char* failingBlock = "Fake.ServerError";

testing::FakeOrvalis::Options fakeOptions() {
  testing::FakeOrvalis::Options o;
  o.blockRows = [](const std::string& block, const std::vector<std::string>& queues, const std::string& from,
                   const std::string& to) {
    if (block == failingBlock) throw std::runtime_error("the statistics engine is down");
    return testing::FakeOrvalis::sampleRows(block, queues, from, to);
  };
  return o;
}

struct OrvalisServer {
  testing::FakeOrvalis fake{fakeOptions()};
  ov::OrvalisProvider provider{ov::Orvalis(fake.baseUrl(), "robot:secret", ov::HttpClient::create({}))};
  mcp::Server server{
      mcp::Implementation{"kestrova-mcp", "test"},
      mcp::ServerOptions{"Never guess names.", std::make_shared<transcript::QuietLog>(), 1000}};
};

// The assembly: the provider pointed at the fake, with the fake's
// credentials, registered on the server as the program does it.
std::shared_ptr<const mcp::Server> orvalisServer() {
  auto s = std::make_shared<OrvalisServer>();
  auto registered = s->server.addProvider(s->provider);
  EXPECT_TRUE(registered) << registered.error().message;
  return std::shared_ptr<const mcp::Server>(s, &s->server);
}

TEST(Transcripts, EveryOrvalisFileRunsSomewhere) { transcript::expectEveryFileRunsSomewhere(dir); }

// Named under "Transcripts/" with the framework's files, so that whatever
// selects those (the ThreadSanitizer run) selects these too.
const bool registered = transcript::registerFolder("Transcripts/Orvalis", dir, orvalisServer);

}  // namespace
}  // namespace kestrova::app
