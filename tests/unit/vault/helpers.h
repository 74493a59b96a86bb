#pragma once
// Shared fixtures of the vault tests: cheap vault files built through the real
// format code, so that tests do not spend seconds on default-cost derivations.

#include <gtest/gtest.h>

#include <string>

#include "core/base/error.h"
#include "core/base/random.h"
#include "core/base/time.h"
#include "core/vault/format.h"
#include "core/vault/store.h"

namespace corvane::testing {

inline constexpr KdfCost kCheap{16384, 1, 1};

template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

inline SecretMap secrets_of(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  SecretMap m;
  for (auto [k, v] : pairs) m.insert_or_assign(k, Secret(std::string_view(v)));
  return m;
}

// Writes a version-2 vault with cheap parameters and returns its text.
inline std::string make_cheap_vault(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& password, const SecretMap& secrets = {}) {
  std::filesystem::create_directories(dir);
  NewVault v = build_vault_v2(name, password, secrets, new_uuid_v4(), now_rfc3339(), kCheap);
  std::string text = write_vault_v2(v.file);
  atomic_write(vault_path(dir, name), text);
  return text;
}

}  // namespace corvane::testing
