#pragma once

// Best-effort operations: a send whose loss the other side makes good (it asks again, or times out), a
// teardown whose failure changes nothing.

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace velto {

namespace asio = boost::asio;

// Awaits `operation` and swallows whatever it throws. Like any await, awaiting it from a coroutine that has
// been cancelled throws (unless that coroutine turned throw_if_cancelled off).
asio::awaitable<void> quietly(asio::awaitable<void> operation);
// The same for an operation spawned detached: `owner` (the object whose member `operation` is) lives until
// the operation has ended.
asio::awaitable<void> quietly(std::shared_ptr<const void> owner, asio::awaitable<void> operation);

} // namespace velto
