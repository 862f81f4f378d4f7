/*
 * Builds two request errors: one carries the URI in a JSON object as data, the other a message
 * with data empty.
 */
#include "model/rpc_error.hpp"

#include "json/writer.hpp"

namespace kestrova::model {

RpcError resourceNotFound(std::string_view uri) {
  RpcError e{codes::resourceNotFound, "Resource not found", {}};
  json::Writer(e.data).beginObject().key("uri").string(uri).endObject();
  return e;
}

RpcError backendFailed(std::string why) { return RpcError{codes::backendFailed, std::move(why), {}}; }

}  // namespace kestrova::model
