#include "VeltoCore/runtime/Quietly.h"

namespace velto {

asio::awaitable<void> quietly(asio::awaitable<void> operation) {
    try {
        co_await std::move(operation);
    } catch (...) {
    }
}

} // namespace velto
