#pragma once
// A vault's secrets in memory and their plaintext form: one compact JSON object
// mapping each name to its value, both strings. Values live in wiped memory; names
// are not secret.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/secret.h"

namespace corvane {

// Ordered by name in ascending byte order.
using SecretMap = std::map<std::string, Secret, std::less<>>;
// (name, value) pairs sorted by name.
using SecretList = std::vector<std::pair<std::string, Secret>>;

// Compact JSON: standard escapes only, every other character as its UTF-8 bytes.
Secret serialize_secrets(const SecretMap& secrets);
// Accepts any JSON object whose values are all strings (a repeated name keeps its
// last value); throws Error with the reason otherwise. The text must be UTF-8.
SecretMap parse_secrets(std::string_view json);
// Validates the whole text like parse_secrets and returns the value of `name`, if
// present, without building the map.
std::optional<Secret> find_secret(std::string_view json, std::string_view name);

}  // namespace corvane
