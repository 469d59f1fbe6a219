// Where the tests find the project's own scripts and the headless program of this build. Kept
// out of the compile flags of every test file, so that a build in another folder or clone
// compiles the same text (and the compiler cache can serve it).
#pragma once

#include <string>

// `relative` (such as "tests/peers/harness.py") within the source folder.
std::string source_path(const std::string& relative);

// The headless program of this build.
const std::string& vaneproxy_program();
