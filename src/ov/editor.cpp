// Editor lists (the server's configuration tables) and the queue directory
// built from the queue editor.

#include "base/log.hpp"
#include "base/strings.hpp"
#include "ov/orvalis.hpp"
#include "ov/request.hpp"

namespace kestrova::ov {
namespace {

// The non-empty parts of a '|'-separated list, untrimmed, in order.
void appendParts(std::vector<std::string>& out, std::string_view s) {
  size_t from = 0;
  while (from <= s.size()) {
    size_t bar = s.find('|', from);
    if (bar == std::string_view::npos) bar = s.size();
    if (bar > from) out.emplace_back(s.substr(from, bar - from));
    from = bar + 1;
  }
}

}  // namespace

OvEditorListResponse Orvalis::fetchEditorList(std::stop_token stop, std::string_view editor,
                                              int64_t parent) const {
  const auto start = std::chrono::steady_clock::now();
  OvEditorListResponse out;
  auto fail = [&](std::string description, int64_t ms) {
    out.Result.Status = statusError;
    out.Result.Description = std::move(description);
    out.Result.TimeElapsedMs = ms;
    return std::move(out);
  };
  auto base = base::parseUrl(BaseURL);
  if (!base)
    return fail(base::cat("invalid base URL: ", base.error().message),
                wholeMs(std::chrono::steady_clock::now() - start));
  base::Url url = withPathSuffix(*base, base::cat("/", editor, "/jsonEditorApi.do"));
  if (parent > 0) {
    url.rawQuery = encodeForm({{"parent", base::cat(parent)}});
    url.forceQuery = false;
  }

  GetResult g = doGet(stop, start, url);
  const int64_t ms = wholeMs(g.elapsed);
  const std::string shown = url.redacted();
  auto failure = [&](RequestFailure f) {
    base::processlog::write(f.log);
    return fail(std::move(f.description), ms);
  };
  if (auto f = exchangeFailure(g, "OvEditorList", shown, ms)) return failure(std::move(*f));

  json::RowDecoder d(std::move(g.body));
  auto rows = json::decodeWhole(d);
  if (!rows)
    return failure(decodeFailure("OvEditorList", shown, ms, "response", rows.error().message, d.source()));
  out.Result.Status = "OK";
  out.Result.TimeElapsedMs = ms;
  if (!rows->isNull()) out.Items = std::move(*rows);
  return out;
}

OvEditorListResponse Orvalis::OvEditorList(std::stop_token stop, const StandaloneEditor& editor) const {
  return fetchEditorList(stop, editor, 0);
}

OvEditorListResponse Orvalis::OvDependentEditorList(std::stop_token stop, const DependentEditor& editor,
                                                    int64_t parent) const {
  return fetchEditorList(stop, editor, parent);
}

base::Expected<std::vector<queueGroup>> Orvalis::fetchQueues(std::stop_token stop) const {
  OvEditorListResponse list = fetchEditorList(stop, "queue", 0);
  if (list.Result.Status != "OK")
    return base::unexpected(base::Error(base::cat("OvEditorList: ", list.Result.Description)));
  const json::RowList& rows = list.Items;

  // "*" stands for every queue that the other rows list, duplicates included.
  std::vector<std::string> all;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto r = rows.row(i);
    if (r.isNull()) continue;
    std::string_view comp = r.get("composizione_coda").value_or("");
    if (comp.empty() || comp == "*") continue;
    appendParts(all, comp);
  }

  std::vector<queueGroup> groups;
  groups.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto r = rows.row(i);
    queueGroup g;
    std::string_view comp;
    if (!r.isNull()) {
      g.Name = std::string(r.get("nome_coda").value_or(""));
      comp = r.get("composizione_coda").value_or("");
    }
    std::vector<std::string> queues;
    if (comp == "*")
      queues = all;
    else
      appendParts(queues, comp);
    if (!queues.empty()) g.Queues = std::move(queues);
    groups.push_back(std::move(g));
  }
  return groups;
}

}  // namespace kestrova::ov
