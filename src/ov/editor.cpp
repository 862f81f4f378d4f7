// Editor lists (the server's configuration tables) and the queue directory
// built from the queue editor.

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/worker_pool.hpp"
#include "ov/continuation.hpp"
#include "ov/orvalis.hpp"
#include "ov/request.hpp"

namespace kestrova::ov {
namespace {

// The non-empty parts of a '|'-separated list, untrimmed, in order.
void appendParts(std::vector<std::string>& out, std::string_view s) {
  // Runs once more when `from` equals the size, which is harmless: the part found there is empty
  // and is dropped. "12||7|" gives "12" from 0 to 2, nothing at 3, "7" from 4 to 5 and nothing at
  // 6; then `from` is 7 and the loop ends.
  size_t from = 0;
  while (from <= s.size()) {
    size_t bar = s.find('|', from);
    // Without another bar the end of the text closes the last part, and `from` then passes the
    // size, which ends the loop.
    if (bar == std::string_view::npos) bar = s.size();
    if (bar > from) out.emplace_back(s.substr(from, bar - from));
    from = bar + 1;
  }
}

}  // namespace

namespace {

// Decodes an editor list that arrived whole with status 200; run on a
// worker, as a list can be long.
OvEditorListResponse decodeEditorList(std::string body, std::string_view shown, int64_t ms) {
  json::RowDecoder d(std::move(body));
  auto rows = json::decodeWhole(d);
  if (!rows) {
    // One failure yields two texts: the log line is written here, the description goes to the
    // caller inside an envelope, not as an error.
    RequestFailure f = decodeFailure("OvEditorList", shown, ms, "response", rows.error().message, d.source());
    base::processlog::write(f.log);
    return errorEnvelope<OvEditorListResponse>(std::move(f.description), ms);
  }
  OvEditorListResponse out;
  out.Result.Status = "OK";
  out.Result.TimeElapsedMs = ms;
  // A null answer counts as a success: Items stays as it was built and the status is still "OK".
  if (!rows->isNull()) out.Items = std::move(*rows);
  return out;
}

}  // namespace

void Orvalis::OvEditorList(std::stop_token stop, const StandaloneEditor& editor,
                           Then<OvEditorListResponse> then, const model::Progress& progress) const {
  // A parent of 0 is not positive, so the request goes out without a "parent" parameter.
  OvDependentEditorList(std::move(stop), editor, 0, std::move(then), progress);
}

void Orvalis::OvDependentEditorList(std::stop_token stop, const DependentEditor& editor, int64_t parent,
                                    Then<OvEditorListResponse> then, const model::Progress& progress) const {
  // Taken before the URL is built, so that a URL failure reports its time too; doGet gets the same
  // starting point.
  const auto start = std::chrono::steady_clock::now();
  // Editor "queue" with parent 12 gives the path "/queue/jsonEditorApi.do" and the parameter
  // parent=12; a zero or negative parent adds none.
  auto url = requestUrl(baseURL_, base::cat("/", editor, "/jsonEditorApi.do"),
                        parent > 0 ? QueryParams{{"parent", base::cat(parent)}} : QueryParams{});
  // Nothing has been sent yet, so the answer goes to `then` on the calling thread, before this
  // method returns.
  if (!url)
    return then(errorEnvelope<OvEditorListResponse>(std::move(url.error().message),
                                                    wholeMs(std::chrono::steady_clock::now() - start)));

  Once<base::Expected<OvEditorListResponse>> done(std::move(then));
  // Runs after this method may have returned, so it owns what it needs: `done` and the redacted
  // URL text, the form used in failure reports.
  auto arrived = [done, shown = url->redacted()](base::Expected<GetResult> g) {
    atStepEdge(
        done,
        [&] {
          // An error at this level is passed on as an error; what went wrong in the exchange
          // itself is handled below and ends in an envelope.
          if (!g) return done(base::unexpected(std::move(g.error())));
          const int64_t ms = wholeMs(g->elapsed);
          if (auto f = exchangeFailure(*g, requestKindName(RequestKind::EditorList), shown, ms)) {
            base::processlog::write(f->log);
            return done(errorEnvelope<OvEditorListResponse>(std::move(f->description), ms));
          }
          // This step may run on the HTTP client's only thread, where a long decode would hold up
          // every other exchange, so the body moves to a worker. Its memory share moves along, to
          // stay counted while the body is in use.
          base::WorkerPool::shared().post(
              [done, shown, ms, body = std::move(g->body), memory = std::move(g->answerMemory)]() mutable {
                atStepEdge(
                    done, [&] { done(decodeEditorList(std::move(body), shown, ms)); },
                    failedWith<OvEditorListResponse>);
                // Dropped only after `done` has returned: until then the list made from the body
                // is still being handed on and must count against the bound on answer memory.
                memory.reset();
              });
        },
        failedWith<OvEditorListResponse>);
  };
  doGet(std::move(stop), start, *url, std::move(arrived), RequestKind::EditorList, progress);
}

namespace {

// The directory from the queue editor's rows: a name and the queues it
// groups, in the editor's order.
std::vector<queueGroup> queueGroups(const json::RowList& rows) {
  // "*" stands for every queue that the other rows list, duplicates included.
  std::vector<std::string> all;
  // A pass of its own, because a "*" row may come before rows that it covers. Rows "1|2", "*" and
  // "2|3" give `all` = 1, 2, 2, 3, and the second group gets those four.
  for (size_t i = 0; i < rows.size(); ++i) {
    auto r = rows.row(i);
    if (r.isNull()) continue;
    std::string_view comp = r.get("composizione_coda").value_or("");
    if (comp.empty() || comp == "*") continue;
    appendParts(all, comp);
  }

  std::vector<queueGroup> groups;
  groups.reserve(rows.size());
  // Makes one group for each row, in the same position. A null row gives a group with an empty
  // name and no queues.
  for (size_t i = 0; i < rows.size(); ++i) {
    auto r = rows.row(i);
    queueGroup g;
    std::string_view comp;
    if (!r.isNull()) {
      g.Name = std::string(r.get("nome_coda").value_or(""));
      comp = r.get("composizione_coda").value_or("");
    }
    std::vector<std::string> queues;
    // Only a value that is exactly "*" is the wildcard; "*|5" is split like any other list, into
    // "*" and "5".
    if (comp == "*")
      queues = all;
    else
      appendParts(queues, comp);
    // Without identifiers Queues stays absent rather than becoming an empty list, and queuesToJSON
    // then writes null. A "*" row ends up so as well when no other row lists a queue.
    if (!queues.empty()) g.Queues = std::move(queues);
    groups.push_back(std::move(g));
  }
  return groups;
}

}  // namespace

void Orvalis::fetchQueues(std::stop_token stop, Then<std::vector<queueGroup>> then,
                          const model::Progress& progress) const {
  Once<base::Expected<std::vector<queueGroup>>> done(std::move(then));
  OvEditorList(
      std::move(stop), "queue",
      [done](base::Expected<OvEditorListResponse> list) {
        atStepEdge(
            done,
            [&] {
              if (!list) return done(base::unexpected(std::move(list.error())));
              // Must come before Items is read: a failure envelope has no items and would
              // otherwise pass for an empty directory. Here the envelope's failure turns into an
              // error, since a plain vector has no place for a status.
              if (list->Result.Status != "OK")
                return done(
                    base::unexpected(base::Error(base::cat("OvEditorList: ", list->Result.Description))));
              // The groups hold their own copies of names and identifiers, so they do not depend
              // on the list after this call.
              done(queueGroups(list->Items));
            },
            failedWith<std::vector<queueGroup>>);
      },
      progress);
}

}  // namespace kestrova::ov
