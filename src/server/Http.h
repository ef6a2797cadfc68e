// The HTTP(S) listener: one WebSocket endpoint at an exact path, 404 elsewhere.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <string>

class Pool;

// Binds `addr` (host:port) and serves until the listener fails; returns the
// error text of that failure. With `tls` set, every connection speaks TLS.
std::string ListenAndServe(boost::asio::io_context& ioc, const std::string& addr,
                           const std::string& path, Pool& pool,
                           boost::asio::ssl::context* tls);
