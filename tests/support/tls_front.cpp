/*
 * Terminates TLS in front of a plain loopback server, using coroutines on the caller's io_context.
 * The accept loop makes a pair of sockets for each client and spawns a coroutine that does the
 * handshake, connects to the inner port and starts one copy loop per direction. Each pair has its
 * own strand, while the set of open pairs and the stopping flag are shared across strands under a
 * mutex. stop() sets the flag, takes over the set and posts the closes, which makes the pending
 * operations fail and the coroutines finish.
 */
#include "support/tls_front.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <set>
#include <string>

namespace kestrova::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Makes each awaited operation return its error code in a tuple instead of throwing, so a dropped
// connection is an ordinary result here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One client connection and the plain connection it is passed on to; both
// on one strand, so closing them from stop() never races with the copying.
struct Pair {
  explicit Pair(tcp::socket s, ssl::context& ctx) : outer(std::move(s), ctx), inner(outer.get_executor()) {}
  ssl::stream<tcp::socket> outer;
  tcp::socket inner;

  void close() {
    boost::system::error_code ignored;
    outer.next_layer().close(ignored);
    inner.close(ignored);
  }
};

}  // namespace

struct TlsFront::Impl : std::enable_shared_from_this<TlsFront::Impl> {
  Impl(asio::io_context& c) : ioc(c), ctx(ssl::context::tls_server), acceptor(asio::make_strand(c)) {}

  asio::io_context& ioc;
  ssl::context ctx;
  tcp::acceptor acceptor;
  tcp::endpoint innerEndpoint;
  uint16_t port = 0;

  std::mutex mu;  // guards the two below
  bool stopping = false;
  std::set<std::shared_ptr<Pair>> open;

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(std::shared_ptr<Pair> p);
  template <class From, class To>
  asio::awaitable<void> copy(std::shared_ptr<Pair> p, From& from, To& to);
};

asio::awaitable<void> TlsFront::Impl::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
    if (ec) {
      std::lock_guard lk(mu);
      if (stopping) co_return;
      continue;
    }
    auto p = std::make_shared<Pair>(std::move(sock), ctx);
    {
      std::lock_guard lk(mu);
      // stop() may have emptied the set after this accept completed. A pair inserted now would
      // miss its close, so it is dropped instead, and its destructor closes the socket.
      if (stopping) co_return;
      open.insert(p);
    }
    asio::co_spawn(p->outer.get_executor(), serve(p), asio::detached);
  }
}

asio::awaitable<void> TlsFront::Impl::serve(std::shared_ptr<Pair> p) {
  auto self = shared_from_this();
  auto [hec] = co_await p->outer.async_handshake(ssl::stream_base::server, kTuple);
  if (!hec) {
    auto [cec] = co_await p->inner.async_connect(innerEndpoint, kTuple);
    if (!cec) {
      // Each direction on its own; whichever ends first closes both.
      asio::co_spawn(p->outer.get_executor(), copy(p, p->inner, p->outer), asio::detached);
      // This direction runs inside serve itself while the other runs as its own coroutine. The
      // copy loops do their own closing and erasing, hence the return; the lines below handle a
      // failed handshake or connect.
      co_await copy(p, p->outer, p->inner);
      co_return;
    }
  }
  p->close();
  std::lock_guard lk(mu);
  open.erase(p);
}

template <class From, class To>
asio::awaitable<void> TlsFront::Impl::copy(std::shared_ptr<Pair> p, From& from, To& to) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    // A read can deliver bytes along with an error, so the bytes are forwarded before rec is
    // checked. The next read waits for the write, so at most 16384 bytes are held per direction:
    // 40000 bytes need at least three passes.
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
      (void)w;
      if (wec) break;
    }
    if (rec) break;
  }
  p->close();
  std::lock_guard lk(mu);
  // The second direction to end, or one ending after stop() took the set, finds nothing to erase,
  // which is harmless.
  open.erase(p);
}

TlsFront::TlsFront(asio::io_context& ioc, const std::string& host, uint16_t port, uint16_t innerPort,
                   const TlsServerFiles& files)
    : impl_(std::make_shared<Impl>(ioc)) {
  Impl& m = *impl_;
  m.ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  m.ctx.use_certificate_chain_file(files.certFile);
  m.ctx.use_private_key_file(files.keyFile, ssl::context::pem);
  // With a client CA file, a client that presents no certificate, or one that does not verify
  // against it, fails the handshake. With an empty path no client certificate is requested.
  if (!files.clientCaFile.empty()) {
    m.ctx.load_verify_file(files.clientCaFile);
    m.ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  m.innerEndpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), innerPort);

  tcp::resolver resolver(ioc);
  tcp::endpoint ep =
      resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service).begin()->endpoint();
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen(asio::socket_base::max_listen_connections);
  // Read back after binding, since a requested port of 0 is replaced by the one the system picked.
  m.port = m.acceptor.local_endpoint().port();
  asio::co_spawn(m.acceptor.get_executor(), m.acceptLoop(), asio::detached);
}

TlsFront::~TlsFront() { stop(); }

uint16_t TlsFront::port() const { return impl_->port; }

void TlsFront::stop() {
  std::set<std::shared_ptr<Pair>> open;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Swapped out under the lock so that the closes are posted without holding it; a second call
    // returns above, which lets the destructor follow an explicit stop().
    open.swap(impl_->open);
  }
  asio::post(impl_->acceptor.get_executor(), [m = impl_] {
    boost::system::error_code ignored;
    m->acceptor.close(ignored);
  });
  // Each close runs on its pair's own strand, and the captured pointer keeps the pair alive until
  // then. The closes take effect only while some thread still runs the context.
  for (auto& p : open) asio::post(p->outer.get_executor(), [p] { p->close(); });
}

}  // namespace kestrova::testing
