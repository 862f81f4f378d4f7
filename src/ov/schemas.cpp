/*
 * Renders the JSON Schema text for the tools' inputs and holds it until the process exits. The
 * field tables in the Schemas constructor pass through objectSchema, which writes each one out as
 * a string. The four strings live in one function-local static, so whichever comes first,
 * initSchemas or an accessor, builds them together, and later calls only hand out references.
 */
#include "ov/schemas.hpp"

#include <initializer_list>
#include <string_view>

#include "json/writer.hpp"

namespace kestrova::ov {
namespace {

enum class FieldType { String, StringList };

// The views point at the string literals in the tables below; objectSchema copies their text into
// its output, so no Field has to outlive that call.
struct Field {
  std::string_view key;
  FieldType type;
  bool optional;
  std::string_view description;
};

// One object schema per argument record. A list may also arrive as null,
// which the decoder treats as an empty list, so the schema admits null too.
std::string objectSchema(std::initializer_list<Field> fields) {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("type").string("object");
  if (fields.size() > 0) {
    w.key("properties").beginObject();
    // Properties, and later the required names, come out in table order.
    for (const Field& f : fields) {
      w.key(f.key).beginObject();
      if (f.type == FieldType::String) {
        w.key("type").string("string");
      } else {
        w.key("type").beginArray().string("null").string("array").endArray();
        w.key("items").beginObject().key("type").string("string").endObject();
      }
      w.key("description").string(f.description).endObject();
    }
    w.endObject();
  }
  // `required` is written only when it has an entry, because JSON Schema draft 4 forbids an empty
  // array there. listReports, whose one field is optional, gets `properties` but no `required`;
  // `empty` gets neither.
  bool anyRequired = false;
  for (const Field& f : fields) anyRequired = anyRequired || !f.optional;
  if (anyRequired) {
    w.key("required").beginArray();
    for (const Field& f : fields)
      if (!f.optional) w.string(f.key);
    w.endArray();
  }
  // Closes the object to unlisted names: a client that checks its arguments against the schema
  // refuses them, so a new argument needs a Field here too.
  w.key("additionalProperties").boolean(false).endObject();
  return out;
}

struct Schemas {
  std::string runReport, realtime, empty, listReports;

  Schemas() {
    runReport = objectSchema({
        {"queues", FieldType::StringList, false,
         "Queue IDs to include in the analysis. Get the available IDs by calling the "
         "ov_list_available_queues tool first."},
        {"from", FieldType::String, false,
         "Start of the reporting period, format YYYY-MM-DD.HH:MM:SS (e.g. 2024-01-01.00:00:00)."},
        {"to", FieldType::String, false,
         "End of the reporting period, format YYYY-MM-DD.HH:MM:SS (e.g. 2024-12-31.23:59:59)."},
        {"blocks", FieldType::StringList, false,
         "Data block names to return. Navigate the ov://datablocks resource tree to find available block "
         "names. Requesting all needed blocks in one call is far more efficient than multiple calls."},
        {"query", FieldType::String, true, "Optional dynamic call filter query (OV 19+)."},
    });
    // The example names a real family (RealTimeDO) and the real-time catalog:
    // an assistant told never to guess copies both literally.
    realtime = objectSchema({
        {"queues", FieldType::StringList, false,
         "Queue IDs to query. Get the available IDs by calling the ov_list_available_queues tool first."},
        {"blocks", FieldType::StringList, false,
         "Real-time data block names to return (e.g. RealTimeDO.RtAgentsRaw). Navigate the "
         "ov://datablocks-rt resource tree to find available block names."},
    });
    empty = objectSchema({});
    listReports = objectSchema({
        {"block", FieldType::String, true,
         "Block code to look up (e.g. OkDO.AgentsOnQueue). When empty, returns all block families with "
         "their descriptions."},
    });
  }
};

const Schemas& schemas() {
  // C++ initialises a local static once even if several threads arrive together, and it is const
  // afterwards, so the references can be read without a lock.
  static const Schemas s;
  return s;
}

}  // namespace

void initSchemas() { schemas(); }

const std::string& runReportInputSchema() { return schemas().runReport; }
const std::string& realtimeInputSchema() { return schemas().realtime; }
const std::string& emptyInputSchema() { return schemas().empty; }
const std::string& listReportsInputSchema() { return schemas().listReports; }

}  // namespace kestrova::ov
