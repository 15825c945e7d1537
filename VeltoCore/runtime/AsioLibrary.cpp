// Boost.Asio's compiled part. With BOOST_ASIO_SEPARATE_COMPILATION (VELTO_ASIO_SEPARATE) the files that
// include Asio only declare its non-template code (the scheduler, the reactor, executors, errors) and this
// file defines it once for every program that links the runtime. Without it Asio is header-only and this file
// is empty.
#if defined(BOOST_ASIO_SEPARATE_COMPILATION)
#include <boost/asio/impl/src.hpp>
#endif
