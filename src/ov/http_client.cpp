#include "ov/http_client.hpp"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "base/memory.hpp"
#include "base/strings.hpp"
#include "ov/curl_api.hpp"

namespace kestrova::ov {
namespace {

// libcurl texts can quote a proxy URL taken from the environment, which may
// carry a password: blank out the userinfo of anything shaped like a URL.
std::string scrubCredentials(std::string s) {
  size_t from = 0;
  for (;;) {
    size_t scheme = s.find("://", from);
    if (scheme == std::string::npos) return s;
    size_t start = scheme + 3;
    size_t end = s.find_first_of("/?# \t\r\n\"'", start);
    if (end == std::string::npos) end = s.size();
    size_t at = s.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      size_t colon = s.find(':', start);
      if (colon != std::string::npos && colon < at) {
        s.replace(colon + 1, at - colon - 1, "xxxxx");
        end = colon + 1 + 5 + 1;
      }
    }
    from = end;
  }
}

// The most room taken ahead on the word of a Content-Length header; a body
// beyond it grows as it arrives.
constexpr int64_t maxReserve = int64_t{1} << 30;

bool followedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One exchange at a time runs on a slot. The multi handle holds the
// connection cache, so a slot taken from the pool brings its open
// connections along; the multi interface is what lets a stop request wake a
// wait on a silent socket at once.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Slot() : multi(curlApi().multi_init()), easy(curlApi().easy_init()) {}
  ~Slot() {
    if (easy) curlApi().easy_cleanup(easy);
    if (multi) curlApi().multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// What the callbacks gather during one exchange.
struct Exchange {
  std::string body;
  long status = 0;           // of the answer whose headers are being read or were read
  bool headersDone = false;  // that answer's header block is complete
  bool hasLocation = false;
  int64_t contentLength = -1;  // as announced; -1 when not

  // The final answer is in hand: its headers are complete and it is not a
  // redirect that is about to be followed.
  bool answered() const { return headersDone && status >= 200 && !(hasLocation && followedRedirect(status)); }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer: an interim one, a redirect, or the final one.
    x->status = 0;
    x->headersDone = false;
    x->hasLocation = false;
    x->contentLength = -1;
    x->body.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && i < sp + 4; ++i)
        code = code * 10 + (line[i] - '0');
      x->status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    x->headersDone = true;
  } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    x->hasLocation = true;
  } else if (line.size() >= 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
    int64_t v = 0;
    size_t i = 15;
    while (i < line.size() && line[i] == ' ') ++i;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && v < maxReserve; ++i)
      v = v * 10 + (line[i] - '0');
    x->contentLength = v;
  }
  return len;
}

// Large bodies grow in big steps, on memory advised for huge pages: reading
// tens of megabytes otherwise spends more time in page faults than in I/O.
void makeRoom(std::string& body, size_t want) {
  if (want <= body.capacity()) return;
  body.reserve(std::max(want, body.capacity() * 2));
  if (body.capacity() >= 4 * base::hugePageSize) base::adviseHugePages(body.data(), body.capacity());
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (x->body.empty() && x->contentLength > 0)
    makeRoom(x->body, static_cast<size_t>(std::min<int64_t>(x->contentLength, maxReserve)));
  makeRoom(x->body, x->body.size() + size * n);
  x->body.append(data, size * n);
  return size * n;
}

class CurlClient final : public HttpClient {
 public:
  void start(std::stop_token stop, HttpRequest req, Done done) override { done(exchange(stop, req)); }

 private:
  base::Expected<HttpResponse> exchange(std::stop_token stop, const HttpRequest& req) {
    if (const std::string& why = curlApi().error; !why.empty()) return base::unexpected(base::Error(why));
    std::unique_ptr<Slot> slot = acquire();
    if (!slot->multi || !slot->easy) return base::unexpected(base::Error("cannot create an HTTP transfer"));
    auto result = run(*slot, stop, req);
    release(std::move(slot));
    return result;
  }

  static constexpr size_t maxIdle = 64;

  std::unique_ptr<Slot> acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    return std::make_unique<Slot>();
  }

  void release(std::unique_ptr<Slot> s) {
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle) idle_.push_back(std::move(s));
  }

  static base::Expected<HttpResponse> run(Slot& slot, std::stop_token stop, const HttpRequest& req) {
    CURL* e = slot.easy;
    curlApi().easy_reset(e);  // keeps the connections, drops the previous call's options
    Exchange x;
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';

    struct curl_slist* headers = nullptr;
    for (const auto& [name, value] : req.headers) {
      std::string h = name + ": " + value;
      headers = curlApi().slist_append(headers, h.c_str());
    }
    struct HeaderList {
      curl_slist* l;
      ~HeaderList() { curlApi().slist_free_all(l); }
    } headerGuard{headers};

    curlApi().easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curlApi().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curlApi().easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curlApi().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curlApi().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curlApi().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curlApi().easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curlApi().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curlApi().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curlApi().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curlApi().easy_setopt(e, CURLOPT_USERAGENT, "kestrova-mcp");
    curlApi().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curlApi().easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curlApi().easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curlApi().easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curlApi().easy_setopt(e, CURLOPT_WRITEDATA, &x);

    if (curlApi().multi_add_handle(slot.multi, e) != CURLM_OK)
      return base::unexpected(base::Error("cannot start the HTTP transfer"));

    bool cancelled = false;
    CURLcode code = CURLE_OK;
    {
      // Wakes the wait below at once when the caller gives up; destroyed
      // (and so finished) before the slot can go back to the pool.
      std::stop_callback wake(stop, [m = slot.multi] { curlApi().multi_wakeup(m); });
      for (;;) {
        int running = 0;
        CURLMcode mc = curlApi().multi_perform(slot.multi, &running);
        if (mc != CURLM_OK) {
          code = CURLE_FAILED_INIT;
          std::snprintf(errbuf, sizeof errbuf, "%s", curlApi().multi_strerror(mc));
          break;
        }
        if (running == 0) {
          int left = 0;
          while (CURLMsg* msg = curlApi().multi_info_read(slot.multi, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
          break;
        }
        if (stop.stop_requested()) {
          cancelled = true;
          break;
        }
        mc = curlApi().multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
        if (stop.stop_requested()) {
          cancelled = true;
          break;
        }
        if (mc != CURLM_OK) {
          code = CURLE_FAILED_INIT;
          std::snprintf(errbuf, sizeof errbuf, "%s", curlApi().multi_strerror(mc));
          break;
        }
      }
    }
    long status = 0;
    curlApi().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // Removing an unfinished transfer closes its connection.
    curlApi().multi_remove_handle(slot.multi, e);
    bool answered = x.answered();

    std::string failure;
    if (cancelled) {
      failure = "context canceled";
    } else if (code != CURLE_OK) {
      failure = errbuf[0] ? errbuf : curlApi().easy_strerror(code);
      failure = scrubCredentials(std::move(failure));
    }
    if (!answered) {
      if (failure.empty()) failure = "no answer from the server";
      return base::unexpected(base::Error(std::move(failure)));
    }
    HttpResponse r;
    r.status = static_cast<int>(x.status ? x.status : status);
    r.body = std::move(x.body);
    if (!failure.empty()) r.readError = base::Error(std::move(failure));
    return r;
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

}  // namespace

base::Expected<HttpResponse> HttpClient::get(std::stop_token stop, const HttpRequest& req) {
  std::promise<base::Expected<HttpResponse>> answer;
  auto future = answer.get_future();
  start(std::move(stop), req, [&answer](base::Expected<HttpResponse> r) { answer.set_value(std::move(r)); });
  return future.get();
}

void HttpClient::setDefaultOptions(const HttpClientOptions&) {}

std::shared_ptr<HttpClient> HttpClient::defaultClient() {
  static const std::shared_ptr<HttpClient> client = std::make_shared<CurlClient>();
  return client;
}

}  // namespace kestrova::ov
