#pragma once

// How the access-token verifier reaches the authorization server for its
// metadata and keys: a client of its own, bounded as the Orvalis client is,
// so that a server that is slow, silent or huge holds nothing for long.

#include <memory>

#include "app/limits.hpp"
#include "auth/token_verifier.hpp"
#include "ov/http_client.hpp"

namespace kestrova::app {

// The Orvalis connect bound; at most 10 s for a whole exchange and 1 MiB
// for a document; the system's trusted authorities (the Orvalis TLS settings
// are Orvalis's alone).
ov::HttpClientOptions issuerClientOptions(const Limits& limits);

// A GET through `client`: a 200 answer's body, else a short error text
// ("HTTP 404", the client's own).
auth::Fetch issuerFetch(std::shared_ptr<ov::HttpClient> client);

}  // namespace kestrova::app
