// The compiled part of Asio's TLS layer (the fake server's TLS mode), once:
// with separate compilation it is not inline in the units that use it, and
// only this library links OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>
