#pragma once

// How the access-token verifier fetches the authorization server's metadata
// and keys: through a libcurl client of its own, bounded in time like the
// Orvalis client's exchanges but tighter, since the documents are small.

#include <memory>

#include "auth/token_verifier.hpp"
#include "ov/http_client.hpp"

namespace kestrova::app {

// The bounds of the key fetches, from those of the Orvalis client: its
// connect and stall bounds, a whole exchange of at most 30 s (less when the
// Orvalis bound is less), at most 1 MiB of body, a few connections, and the
// system's trusted authorities (the Orvalis TLS files are for Orvalis).
ov::HttpClientOptions keyFetchOptions(const ov::HttpClientOptions& orvalis);

// A Fetch over `client`: a 200 answer's body, else an error text such as
// "status 404" or the client's own ("Timeout was reached", ...).
auth::Fetch keyFetch(std::shared_ptr<ov::HttpClient> client);

}  // namespace kestrova::app
