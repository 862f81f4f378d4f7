#pragma once

// The libcurl client behind HttpClient::defaultClient and HttpClient::create.

#include <memory>

#include "ov/http_client.hpp"

namespace kestrova::ov {

// One thread, started on the first exchange, drives every exchange of the
// client through one libcurl multi handle: a waiting exchange costs memory,
// not a thread. The multi handle is the connection cache, so connections are
// kept alive between exchanges. `done` runs on that thread and must be short;
// it must not wait on the same client (get() there would never return).
std::shared_ptr<HttpClient> makeCurlClient(const HttpClientOptions& opts);

}  // namespace kestrova::ov
