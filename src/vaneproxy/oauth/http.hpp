// The one HTTP request of the OAuth client: a form POST to the token endpoint over HTTPS. Its
// answer may be at most 1 MiB (TOKEN_ANSWER_SIZE_LIMIT): a real one is a few kilobytes, and a
// token endpoint that sends without end must not take all memory.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "vaneproxy/oauth/token_answer.hpp"

namespace vaneproxy::oauth {

inline constexpr std::size_t TOKEN_ANSWER_SIZE_LIMIT = 1024 * 1024;

// No answer came: the transfer failed or was cancelled.
class TransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// POSTs `fields` form-encoded to `url` (https only, no redirects) and returns whatever HTTP
// answer came, trusting the default anchors plus `ca_file` of `args`. `stop` ends the transfer.
// Throws TransferError, also when the answer's body grows beyond TOKEN_ANSWER_SIZE_LIMIT.
HttpAnswer post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                     const std::stop_token& stop);

}  // namespace vaneproxy::oauth
