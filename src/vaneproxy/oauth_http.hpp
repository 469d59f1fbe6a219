// The one HTTP request of the OAuth client: a form POST to the token endpoint over HTTPS.
#pragma once

#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "oauth_token_answer.hpp"

namespace vaneproxy::oauth {

// No answer came: the transfer failed or was cancelled.
class TransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// POSTs `fields` form-encoded to `url` (https only, no redirects) and returns whatever HTTP
// answer came, trusting the default anchors plus `ca_file` of `args`. `stop` ends the transfer.
// Throws TransferError.
HttpAnswer post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                     const std::stop_token& stop);

}  // namespace vaneproxy::oauth
