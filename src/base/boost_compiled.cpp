// Asio and Beast are built in their separate-compilation mode (the top CMakeLists.txt): the
// parts that are not templates are compiled here, once, instead of in every file.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
