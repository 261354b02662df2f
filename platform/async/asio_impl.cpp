// The one translation unit that holds the compiled parts of Asio, Asio's TLS
// layer and Beast (BOOST_ASIO_SEPARATE_COMPILATION,
// BOOST_BEAST_SEPARATE_COMPILATION): the other sources only instantiate
// templates, which keeps their build fast.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
