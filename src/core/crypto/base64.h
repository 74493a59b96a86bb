#pragma once
// Base64 with the standard alphabet (RFC 4648). Decoding is strict: only the
// canonical encoding of a byte string is accepted, so every byte string has
// exactly one text form and a tampered padding or trailing bit is an error.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Padded form, used for nonces, wrapped keys and ciphertexts.
std::string base64_encode(std::span<const unsigned char> bytes);
// Throws Error with the decoder's reason for anything but canonical padded input.
std::vector<unsigned char> base64_decode(std::string_view text);

// Unpadded form (the salt form of PHC strings).
std::string base64_encode_unpadded(std::span<const unsigned char> bytes);
std::vector<unsigned char> base64_decode_unpadded(std::string_view text);

}  // namespace corvane
