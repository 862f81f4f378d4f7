/*
 * Gives each request kind a fixed name; Other and any value outside the enum end up as "other".
 */
#include "ov/exchange_observer.hpp"

namespace kestrova::ov {

std::string_view requestKindName(RequestKind k) {
  switch (k) {
    case RequestKind::Stats: return "OvStats";
    case RequestKind::Realtime: return "OvRealtime";
    case RequestKind::EditorList: return "OvEditorList";
    case RequestKind::Other: break;
  }
  return "other";
}

}  // namespace kestrova::ov
