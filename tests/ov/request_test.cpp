// The two texts of a failed request: the log line, which shows at most the
// first 64 KiB of any value that can run long, and the description for the
// client, which stays whole.

#include "ov/request.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "ov/orvalis.hpp"

using namespace kestrova;

namespace {

// Expected texts are built from the logger's own limit, so they follow it if it changes; the
// leftover counts (40, 7, 64, 15) depend only on the fixed text around the filler.
const size_t limit = base::logValueLimit;

// Leaves exchangeError and readError unset, so a test sets those itself when it needs them.
ov::GetResult status(int code, std::string body) {
  ov::GetResult g;
  g.status = code;
  g.body = std::move(body);
  return g;
}

TEST(RequestFailure, LogLinesCutLongValuesAndDescriptionsDoNot) {
  const std::string url = "http://o/OvStats/jsonStatsApi.do?queues=" + std::string(limit, '1');  // over by 40
  // The note on the cut comes on top of the limit, so a shortened value ends up slightly longer
  // than limit.
  const std::string shownUrl = url.substr(0, limit) + "\u2026 (40 more bytes)";
  const std::string fits = std::string(limit, 'b'), over = std::string(limit + 7, 'b');
  const std::string overShown = fits + "\u2026 (7 more bytes)";

  // A body of exactly limit bytes is still shown whole.
  auto f = ov::exchangeFailure(status(500, fits), "OvStats", "http://o/x", 3);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->log, "OvStats: GET http://o/x returned HTTP 500 after 3ms; body: " + fits);
  // URL and body are each cut against their own limit, not a shared one.
  f = ov::exchangeFailure(status(502, over), "OvStats", url, 3);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->log, "OvStats: GET " + shownUrl + " returned HTTP 502 after 3ms; body: " + overShown);
  EXPECT_EQ(f->description, "unexpected HTTP status 502");

  // The exchange's error quotes the URL too; the client gets it whole.
  ov::GetResult failed;
  failed.exchangeError = base::Error("Get \"" + url + "\": context canceled");
  f = ov::exchangeFailure(failed, "OvStats", url, 9);
  ASSERT_TRUE(f);
  // The 5 bytes of Get and its opening quote use up part of the limit; 5 + 40 + 19 bytes of tail
  // leave 64 over.
  EXPECT_EQ(f->log, "OvStats: GET " + shownUrl + " failed after 9ms: Get \"" + url.substr(0, limit - 5) +
                        "\u2026 (64 more bytes)");
  EXPECT_EQ(f->description, failed.exchangeError->message);

  // A read error makes even a 200 fail, and the partial body stays out of the log.
  ov::GetResult cut = status(200, over);
  cut.readError = base::Error("transfer closed");
  f = ov::exchangeFailure(cut, "OvEditorList", url, 1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->log, "OvEditorList: GET " + shownUrl + " body read failed after 1ms: transfer closed");

  auto d = ov::decodeFailure("OvStats", url, 4, "response", "invalid character", over);
  EXPECT_EQ(d.log, "OvStats: GET " + shownUrl +
                       " response decode failed after 4ms: invalid character\nbody: " + overShown);
  EXPECT_EQ(d.description, "decoding response: invalid character");
  // The block label is cut as one value: 7 bytes before the name, 7 over, 1 closing quote, so 15.
  d = ov::decodeFailure("OvStats", "http://o/x", 4, "block \"" + over + "\"", "bad row", fits);
  EXPECT_EQ(d.log, "OvStats: GET http://o/x block \"" + std::string(limit - 7, 'b') +
                       "\u2026 (15 more bytes) decode failed after 4ms: "
                       "bad row\nbody: " +
                       fits);
  EXPECT_EQ(d.description, "decoding block \"" + over + "\": bad row");
}

}  // namespace
