#pragma once

// A UDP socket that hears IPv4 and IPv6 alike, for the desktop's own side channels (the phone's log lines,
// path probes).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace velto {

// A socket bound to `local`. An IPv6 address takes IPv4 too (mapped); on the IPv6 wildcard, a machine without
// IPv6 gets every IPv4 interface instead. `error` says whether the socket is bound.
boost::asio::ip::udp::socket bindDualStackUdp(const boost::asio::any_io_executor& executor,
                                              const boost::asio::ip::udp::endpoint& local,
                                              boost::system::error_code& error);

} // namespace velto
