#include "VeltoCore/runtime/Quietly.h"

namespace velto {

asio::awaitable<void> quietly(asio::awaitable<void> operation) {
    try {
        co_await std::move(operation);
    } catch (...) {
    }
}

asio::awaitable<void> quietly(std::shared_ptr<const void> owner, asio::awaitable<void> operation) {
    co_await quietly(std::move(operation));
}

} // namespace velto
