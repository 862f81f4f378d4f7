#include "ov/http_client.hpp"

#include <future>
#include <mutex>

#include "ov/curl_client.hpp"

namespace kestrova::ov {
namespace {

std::mutex defaultsMu;
HttpClientOptions defaults;  // guarded by defaultsMu

}  // namespace

base::Expected<HttpResponse> HttpClient::get(std::stop_token stop, const HttpRequest& req) {
  std::promise<base::Expected<HttpResponse>> answer;
  auto future = answer.get_future();
  start(std::move(stop), req, [&answer](base::Expected<HttpResponse> r) { answer.set_value(std::move(r)); });
  return future.get();
}

void HttpClient::setDefaultOptions(const HttpClientOptions& opts) {
  std::lock_guard lock(defaultsMu);
  defaults = opts;
}

std::shared_ptr<HttpClient> HttpClient::create(const HttpClientOptions& opts) { return makeCurlClient(opts); }

std::shared_ptr<HttpClient> HttpClient::defaultClient() {
  // Never destroyed: at exit its loop thread idles in its wait, where it can
  // do no harm, while stopping it among the static destructors could run
  // callbacks into objects already gone.
  static const auto* client = new std::shared_ptr<HttpClient>([] {
    std::lock_guard lock(defaultsMu);
    return create(defaults);
  }());
  return *client;
}

}  // namespace kestrova::ov
