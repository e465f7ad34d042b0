// Asio's non-template part, compiled once for the whole program (BOOST_ASIO_SEPARATE_COMPILATION)
// instead of inline in every object that includes Asio; the TLS part with it.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
