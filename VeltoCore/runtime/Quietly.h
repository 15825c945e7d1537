#pragma once

// Best-effort operations: a send whose loss the other side makes good (it asks again, or times out), a
// teardown whose failure changes nothing.

#include <boost/asio/awaitable.hpp>

namespace velto {

namespace asio = boost::asio;

// Awaits `operation` and swallows whatever it throws. Like any await, awaiting it from a coroutine that has
// been cancelled throws (unless that coroutine turned throw_if_cancelled off).
asio::awaitable<void> quietly(asio::awaitable<void> operation);

} // namespace velto
