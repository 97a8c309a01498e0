// Asio's TLS parts, compiled once (see base/boost_compiled.cpp); only the live WebSocket
// client speaks TLS, and this library links OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>
