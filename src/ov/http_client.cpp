#include "ov/http_client.hpp"

// Not written yet.

namespace kestrova::ov {

std::shared_ptr<HttpClient> HttpClient::defaultClient() { return nullptr; }

}  // namespace kestrova::ov
