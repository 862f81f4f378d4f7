/*
 * Each reader turns variables into plain values through the lookup it is given, so the source need
 * not be the process environment. Null and empty lead to the same default. Values from a fixed set
 * are trimmed and otherwise refused with an error; tokens, paths and the admin address are taken
 * untrimmed, so one made of blanks counts as set.
 */
#include "app/settings.hpp"

#include <cstdlib>
#include <string_view>

#include "base/strings.hpp"

namespace kestrova::app {
const char* processEnvironment(const char* name) { return std::getenv(name); }

mcp::http::AccessPolicy accessPolicyFromEnvironment(const Environment& env) {
  mcp::http::AccessPolicy p;
  if (const char* t = env("KESTROVA_HTTP_TOKEN")) p.token = t;
  if (const char* h = env("KESTROVA_ALLOWED_HOSTS")) {
    std::string_view rest = h;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // Blanks go before the brackets are tested: " [::1] , Example.COM," yields "::1" and
      // "example.com", and empty items are dropped.
      std::string_view item = base::trimBlanks(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.size() >= 2 && item.front() == '[' && item.back() == ']')
        item = item.substr(1, item.size() - 2);
      if (!item.empty()) p.allowedHosts.push_back(base::asciiLower(item));
    }
  }
  return p;
}

base::Expected<ov::ReportForm> reportFormFromEnvironment(const Environment& env) {
  const char* raw = env("KESTROVA_REPORT_TEXT");
  std::string_view v = raw ? base::trimBlanks(raw) : std::string_view();
  if (v.empty() || v == "json") return ov::ReportForm::Json;
  if (v == "tsv") return ov::ReportForm::Tsv;
  // A null raw cannot get here, since it gives an empty v and returns Json above; the error quotes
  // the text untrimmed.
  return base::unexpected(base::Error(
      base::cat("KESTROVA_REPORT_TEXT: invalid value ", base::quote(raw), ": expected json or tsv")));
}

AdminSettings adminFromEnvironment(const Environment& env) {
  AdminSettings a;
  if (const char* addr = env("KESTROVA_ADMIN_ADDR"); addr && *addr) {
    a.address = addr;
    if (a.address.front() == ':') a.address.insert(0, "127.0.0.1");
  }
  if (const char* t = env("KESTROVA_ADMIN_TOKEN")) a.token = t;
  return a;
}

const char accessFileVariable[] = "KESTROVA_ACCESS_FILE";

std::string accessFileFromEnvironment(const Environment& env) {
  const char* path = env(accessFileVariable);
  return path ? path : "";
}

base::Expected<AuditSettings> auditFromEnvironment(const Environment& env) {
  AuditSettings a;
  if (const char* p = env("KESTROVA_AUDIT_LOG")) a.path = p;
  const char* raw = env("KESTROVA_AUDIT_ARGS");
  std::string_view v = raw ? base::trimBlanks(raw) : std::string_view();
  // Unset, blank and "1" pass both tests and leave the default of true.
  if (v == "0")
    a.arguments = false;
  else if (!v.empty() && v != "1")
    return base::unexpected(
        base::Error(base::cat("KESTROVA_AUDIT_ARGS: invalid value ", base::quote(raw), ": expected 0 or 1")));
  return a;
}

}  // namespace kestrova::app
