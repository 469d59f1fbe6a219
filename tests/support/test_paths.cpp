/*
 * Hands out paths fixed at compile time by two build macros.
 */
#include "test_paths.hpp"

std::string source_path(const std::string& relative) { return MAILVANE_SOURCE_DIR "/" + relative; }

const std::string& vaneproxy_program() {
  static const std::string program = VANEPROXY_BIN;
  return program;
}
