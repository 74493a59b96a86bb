#pragma once
// Associated data of every AES-GCM use. The labels are fixed for every build: files
// sealed under one label cannot be opened under another.

#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kKekLabel = "corvane-kek";          // 11 bytes
inline constexpr std::string_view kPayloadLabel = "corvane-payload";  // 15 bytes
inline constexpr std::string_view kEnvFileLabel = "corvane-envfile";  // 15 bytes

// label, NUL, vault id, NUL, vault name (nothing terminates the name).
inline std::string vault_aad(std::string_view label, std::string_view vault_id,
                             std::string_view vault_name) {
  std::string aad;
  aad.reserve(label.size() + vault_id.size() + vault_name.size() + 2);
  aad.append(label).push_back('\0');
  aad.append(vault_id).push_back('\0');
  aad.append(vault_name);
  return aad;
}

inline std::string kek_aad(std::string_view vault_id, std::string_view vault_name) {
  return vault_aad(kKekLabel, vault_id, vault_name);
}

inline std::string payload_aad(std::string_view vault_id, std::string_view vault_name) {
  return vault_aad(kPayloadLabel, vault_id, vault_name);
}

}  // namespace corvane
