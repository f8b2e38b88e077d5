// Asio is compiled separately (support/src/asio_impl.cpp); its TLS layer is
// compiled here, for the publish gateway's https upstreams only, so the static
// terminal agent that links the support library does not carry it.
#include <boost/asio/ssl/impl/src.hpp>
