/*
 * Encodes Base64 with OpenSSL and decodes it with a strict decoder that accepts only canonical
 * text. The padded and unpadded decoders each enforce their own '=' rules, then hand the remaining
 * characters to decode_body. decode_body maps each character through a lookup table built at
 * compile time, gathers six bits per character and emits a byte whenever eight bits are ready.
 */
#include "core/crypto/base64.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>

#include "core/base/error.h"

namespace corvane {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte value maps to -1 except the 64 alphabet characters, which map to their index, so one
// lookup both validates and decodes.
constexpr std::array<signed char, 256> make_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kTable = make_table();

std::string describe(char c) {
  auto u = static_cast<unsigned char>(c);
  if (std::isprint(u)) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

// Decodes unpadded Base64 text whose length mod 4 is 0, 2 or 3; checks the
// alphabet and that the bits of the last character beyond the data are zero.
std::vector<unsigned char> decode_body(std::string_view text) {
  // A length of 1 mod 4 leaves a final group of only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) throw error("invalid length {}", text.size());
  std::vector<unsigned char> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = kTable[static_cast<unsigned char>(text[i])];
    if (v < 0) throw error("invalid symbol {} at offset {}", describe(text[i]), i);
    // acc holds at most 12 bits, because after each emitted byte only the leftover bits remain;
    // e.g. "TQ" gives 19 and 16, so acc = 1232 with 12 bits, the code emits 1232 >> 4 = 77 and
    // leaves 0.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The leftover 2 or 4 bits of a 3- or 2-character tail must be zero; otherwise several texts
  // would decode to the same bytes.
  if (acc != 0) {
    throw error("invalid last symbol {} at offset {}: non-zero trailing bits", describe(text.back()),
                text.size() - 1);
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const unsigned char> bytes) {
  // EVP_EncodeBlock writes a terminating NUL after the text.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  // n is the text length without the NUL.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::vector<unsigned char> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw error("invalid length {}: padding missing", text.size());
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (auto eq = body.find('='); eq != std::string_view::npos) {
    throw error("invalid padding at offset {}", eq);
  }
  return decode_body(body);
}

std::string base64_encode_unpadded(std::span<const unsigned char> bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Any '=' is an error here; decode_body's length and trailing-bit rules still apply.
std::vector<unsigned char> base64_decode_unpadded(std::string_view text) {
  if (auto eq = text.find('='); eq != std::string_view::npos) {
    throw error("invalid symbol '=' at offset {}", eq);
  }
  return decode_body(text);
}

}  // namespace corvane
