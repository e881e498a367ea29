#pragma once

#include <functional>

#include <boost/asio/io_service.hpp>

// Polls the service from the calling thread until done() holds or
// timeout_ms of real time have passed; true when done() held.
bool poll_until(boost::asio::io_service& io, const std::function<bool()>& done, int timeout_ms = 2000);
