// Asio's separately compiled implementation, built once for all targets.
#include <asio/impl/src.hpp>
#include <asio/ssl/impl/src.hpp>
