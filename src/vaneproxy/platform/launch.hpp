// Starting another program, as the platform does it.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

namespace vaneproxy {

// Starts argv[0] from PATH without a shell and without waiting for it to end. True when it
// started and did not fail at once, or when `stop` was requested while it was being judged.
bool launch(const std::vector<std::string>& argv, std::stop_token stop = {});

}  // namespace vaneproxy
