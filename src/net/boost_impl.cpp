// The compiled part of Asio and Beast, once for the whole program: every
// other unit is built with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION (see CMakeLists.txt), so the units that
// include them no longer each compile the same non-template code.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
