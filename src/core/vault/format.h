#pragma once
// The vault file layouts. Version 2 is the only one written; version 1 is read to
// open and migrate old vaults. Both are one UTF-8 JSON object.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/secret.h"
#include "core/crypto/blob.h"
#include "core/vault/record.h"
#include "core/vault/secrets.h"

namespace corvane {

inline constexpr std::string_view kVaultFormat = "corvane-vault";

struct KeyProtection {
  std::uint32_t mem_kib = kDefaultMemKib;
  std::uint32_t iters = kDefaultIters;
  std::uint32_t para = kDefaultParallelism;
  std::string salt;
  std::string nonce;
  std::string wrapped_dek;
};

struct VaultFileV2 {
  std::string format{kVaultFormat};
  std::string version = "2";
  std::string vault_id;
  std::string name;
  std::string created_at;
  std::string updated_at;
  KeyProtection key_protection;
  std::string payload_nonce;
  std::string payload;
};

struct VaultFile {
  std::string format;
  std::string version;
  std::string name;
  std::string created_at;
  std::string updated_at;  // empty when absent
  EncryptedBlob blob;
};

// The version a reader must use: the top-level `version` when it is a string, else "1".
std::string vault_version(const nlohmann::json& file);

VaultFileV2 read_vault_v2(const JsonDocument& doc);
VaultFile read_vault_v1(const JsonDocument& doc);
// Pretty-printed, members in layout order, no final newline.
std::string write_vault_v2(const VaultFileV2& file);

// The seven members of an EncryptedBlob, for records that embed one. Absent
// parameters take the defaults and an absent aad_version is 0.
EncryptedBlob read_blob(const Record& record);
void write_blob(nlohmann::ordered_json& out, const EncryptedBlob& blob);

// Header checks shared by the readers.
void check_vault_format(std::string_view format);

// A new version-2 vault sealing `secrets` under a fresh DEK, wrapped under a key
// derived from `password`. The program always uses the default cost.
struct NewVault {
  VaultFileV2 file;
  Secret dek;
};
NewVault build_vault_v2(std::string_view name, std::string_view password, const SecretMap& secrets,
                        std::string vault_id, std::string created_at, KdfCost cost = {});

// Seals `secrets` into the file's payload under `dek` with a fresh nonce.
void seal_payload(VaultFileV2& file, const SecretMap& secrets, const Secret& dek);

}  // namespace corvane
