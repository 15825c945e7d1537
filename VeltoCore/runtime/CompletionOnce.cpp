#include "VeltoCore/runtime/CompletionOnce.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace velto {

std::exception_ptr cancellationError() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

bool isCancellation(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

} // namespace velto
