#include "net/DualStackUdp.h"

#include "VeltoCore/base/CloseOnExec.h"

#include <boost/asio/ip/v6_only.hpp>

namespace velto {

namespace asio = boost::asio;
using asio::ip::udp;

udp::socket bindDualStackUdp(const asio::any_io_executor& executor, const udp::endpoint& local,
                             boost::system::error_code& error) {
    udp::socket socket(executor);
    socket.open(local.protocol(), error);
    // Asio opens sockets without close-on-exec: a program Velto starts must not keep its port.
    if (!error) setCloseOnExec(socket.native_handle());
    if (!error && local.address().is_v6()) socket.set_option(asio::ip::v6_only(false), error);
    if (!error) socket.bind(local, error);
    if (error && local.address() == asio::ip::address(asio::ip::address_v6::any())) {
        socket = udp::socket(executor);
        socket.open(udp::v4(), error);
        if (!error) setCloseOnExec(socket.native_handle());
        if (!error) socket.bind(udp::endpoint(udp::v4(), local.port()), error);
    }
    return socket;
}

} // namespace velto
