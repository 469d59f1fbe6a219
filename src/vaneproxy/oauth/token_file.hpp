// The form of a token file: its text to credentials and back, without the file itself, so that
// any bytes can be put to the reader.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "vaneproxy/oauth/client.hpp"

namespace vaneproxy {

// The credentials that the text of `file` holds; the token endpoint is the configuration's when
// the text names none. Throws std::runtime_error naming the file, never quoting its bytes (they
// may hold a token), when the text is not in the form that encode_token_file writes.
oauth::Credentials decode_token_file(std::string_view text, const std::filesystem::path& file,
                                     const nlohmann::json& client_config);

// The text of a token file for `credentials`; the client identity is hidden, and in the
// Microsoft mode the scopes lack offline_access.
std::string encode_token_file(const oauth::Credentials& credentials, int mode);

}  // namespace vaneproxy
