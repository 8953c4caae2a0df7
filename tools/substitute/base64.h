#pragma once
#include <string>
#include <string_view>

namespace caldrix::substitute::crypto {

std::string base64url_encode(std::string_view bytes);
// Throws std::invalid_argument on characters outside the URL-safe alphabet.
std::string base64url_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

}  // namespace caldrix::substitute::crypto
