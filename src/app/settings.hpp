#pragma once

// Where the program reads the KESTROVA_… settings of its environment into
// values that the libraries are handed: none of them reads the environment
// itself.

#include <functional>
#include <string>

#include "base/expected.hpp"
#include "mcp/http/access.hpp"
#include "ov/report_text.hpp"

namespace kestrova::app {

// A variable's value, or null when it is not set.
using Environment = std::function<const char*(const char* name)>;
// The process environment.
const char* processEnvironment(const char* name);

// KESTROVA_HTTP_TOKEN, the bearer token (unset or empty: none), and
// KESTROVA_ALLOWED_HOSTS, comma-separated host names (spaces around them,
// case and the brackets of an IPv6 address do not matter).
mcp::http::AccessPolicy accessPolicyFromEnvironment(const Environment& env = processEnvironment);

// KESTROVA_REPORT_TEXT, the form of the report tools' text: "json" (unset or
// empty too) or "tsv"; anything else is an error naming the variable.
base::Expected<ov::ReportForm> reportFormFromEnvironment(const Environment& env = processEnvironment);
// The admin listener's settings: KESTROVA_ADMIN_ADDR, its "host:port" (unset
// or empty: no listener; an empty host means 127.0.0.1, so that only a named
// host opens it beyond the machine), and KESTROVA_ADMIN_TOKEN (unset or
// empty: none).
struct AdminSettings {
  std::string address;
  std::string token;
};
AdminSettings adminFromEnvironment(const Environment& env = processEnvironment);

// KESTROVA_ACCESS_FILE, the path of the queue policy file (unset or empty:
// no policy, every caller sees every queue).
std::string accessFileFromEnvironment(const Environment& env = processEnvironment);
// Its name, for the errors that name it. Kept out of line: a name the
// compiler writes as immediate bytes is no longer one string in the binary,
// where the packaging check looks for every variable the program reads.
extern const char accessFileVariable[];
// The audit record: KESTROVA_AUDIT_LOG, a file path or "-" for standard
// error (unset or empty: no record), and KESTROVA_AUDIT_ARGS, "1" (unset or
// empty too) to record a call's arguments or "0" to leave them out; any
// other value is an error naming the variable.
struct AuditSettings {
  std::string path;
  bool arguments = true;
};
base::Expected<AuditSettings> auditFromEnvironment(const Environment& env = processEnvironment);

}  // namespace kestrova::app
