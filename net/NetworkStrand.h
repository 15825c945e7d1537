#pragma once

// Strands for the network context that an any_io_executor can hold without a heap copy.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace velto {

// A strand over `executor`. asio::make_strand(any_io_executor) gives a strand too large for any_io_executor's
// small buffer, so every post, timer wait and work-tracking copy of it allocates; a strand over the
// io_context's own executor fits. Other executors (test clocks, Qt) get an ordinary strand.
inline boost::asio::any_io_executor makeNetworkStrand(const boost::asio::any_io_executor& executor) {
    namespace asio = boost::asio;
    if (const auto* plain = executor.target<asio::io_context::executor_type>())
        return asio::make_strand(*plain);
    return asio::make_strand(executor);
}

// Like makeNetworkStrand, but a strand over the network context's own executor is left rather than nested
// in: for work that touches only thread-safe state and so needs no turn on the strand it was given.
inline boost::asio::any_io_executor makeUnnestedStrand(const boost::asio::any_io_executor& executor) {
    namespace asio = boost::asio;
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
        return asio::make_strand(strand->get_inner_executor());
    return makeNetworkStrand(executor);
}

// A strand whose work never overlaps the work of `executor` when that is a strand: `executor` itself when it
// is a strand of the network context (a strand nested in it gives the same exclusion, at a heap copy per
// operation), otherwise makeNetworkStrand(executor).
inline boost::asio::any_io_executor makeStrandWithin(const boost::asio::any_io_executor& executor) {
    namespace asio = boost::asio;
    if (executor.target<asio::strand<asio::io_context::executor_type>>()) return executor;
    return makeNetworkStrand(executor);
}

} // namespace velto
