// Boost.Asio's compiled SSL part (contexts, the engine, errors), defined once here when the build compiles
// Asio separately (see VeltoCore/runtime/AsioLibrary.cpp).
#if defined(BOOST_ASIO_SEPARATE_COMPILATION)
#include <boost/asio/ssl/impl/src.hpp>
#endif
