/*
 * Accepts TCP connections and holds them open without reading or writing, on one background
 * thread. Each accept handler stores its socket, wakes waiters and queues the next accept. Callers
 * of waitForConnections look at the same list of sockets from their own thread, so a mutex guards
 * it.
 */
#include "support/silent_peer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct SilentPeer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable grew;
  std::vector<tcp::socket> held;  // guarded by mu

  void acceptNext() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;  // closed: the peer is stopping
      {
        std::lock_guard lk(mu);
        held.push_back(std::move(s));
      }
      grew.notify_all();
      acceptNext();
    });
  }
};

SilentPeer::SilentPeer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when the context has no work.
  impl_->acceptNext();
  impl_->thread = std::thread([m = impl_.get()] { m->ioc.run(); });
}

SilentPeer::~SilentPeer() {
  // Closing the acceptor fails the pending accept, which then queues no successor; run() runs out
  // of work and returns, so the join can finish.
  asio::post(impl_->ioc, [m = impl_.get()] {
    boost::system::error_code ignored;
    m->acceptor.close(ignored);
    std::lock_guard lk(m->mu);
    for (auto& s : m->held) s.close(ignored);
  });
  impl_->thread.join();
}

uint16_t SilentPeer::port() const { return impl_->port; }

bool SilentPeer::waitForConnections(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->grew.wait_for(lk, limit, [&] { return impl_->held.size() >= n; });
}

}  // namespace kestrova::testing
