/*
 * Converts vault files between parsed JSON and the VaultFileV2 and VaultFile structs, and builds
 * new version-2 vaults. Readers pull each member through Record, and the v2 writer emits members
 * in a fixed order through ordered_json. build_vault_v2 generates a random DEK and wraps it under
 * a key derived from the password with a fresh salt. It then seals the secrets map with that DEK,
 * and both encryptions bind the vault id and name as associated data.
 */
#include "core/vault/format.h"

#include "core/base/error.h"
#include "core/base/random.h"
#include "core/base/time.h"
#include "core/crypto/aad.h"
#include "core/crypto/aead.h"

namespace corvane {

std::string vault_version(const nlohmann::json& file) {
  if (file.is_object()) {
    auto it = file.find("version");
    if (it != file.end() && it->is_string()) return it->get<std::string>();
  }
  // A missing or non-string version, or a file that is not an object, is read as version 1.
  return "1";
}

VaultFileV2 read_vault_v2(const JsonDocument& doc) {
  Record r(doc);
  VaultFileV2 f;
  f.format = r.string("format");
  f.version = r.string("version");
  f.vault_id = r.string("vault_id");
  f.name = r.string("name");
  f.created_at = r.string("created_at");
  f.updated_at = r.string("updated_at");
  Record kp = r.object("key_protection");
  f.key_protection.mem_kib = kp.u32("mem_kib");
  f.key_protection.iters = kp.u32("iters");
  f.key_protection.para = kp.u32("para");
  f.key_protection.salt = kp.string("salt");
  f.key_protection.nonce = kp.string("nonce");
  f.key_protection.wrapped_dek = kp.string("wrapped_dek");
  f.payload_nonce = r.string("payload_nonce");
  f.payload = r.string("payload");
  return f;
}

EncryptedBlob read_blob(const Record& r) {
  EncryptedBlob b;
  b.salt = r.string("salt");
  b.nonce = r.string("nonce");
  b.ciphertext = r.string("ciphertext");
  // Older blobs may omit the KDF parameters; each one falls back to its default on its own.
  b.kdf_mem_kib = r.optional_u32("kdf_mem_kib").value_or(kDefaultMemKib);
  b.kdf_iters = r.optional_u32("kdf_iters").value_or(kDefaultIters);
  b.kdf_parallelism = r.optional_u32("kdf_parallelism").value_or(kDefaultParallelism);
  b.aad_version = r.optional_u8("aad_version").value_or(0);
  return b;
}

VaultFile read_vault_v1(const JsonDocument& doc) {
  Record r(doc);
  VaultFile f;
  f.format = r.string("format");
  f.version = r.string("version");
  f.name = r.string("name");
  f.created_at = r.string("created_at");
  f.updated_at = r.optional_string("updated_at").value_or("");
  f.blob = read_blob(r.object("blob"));
  return f;
}

void write_blob(nlohmann::ordered_json& out, const EncryptedBlob& b) {
  out["salt"] = b.salt;
  out["nonce"] = b.nonce;
  out["ciphertext"] = b.ciphertext;
  out["kdf_mem_kib"] = b.kdf_mem_kib;
  out["kdf_iters"] = b.kdf_iters;
  out["kdf_parallelism"] = b.kdf_parallelism;
  out["aad_version"] = b.aad_version;
}

std::string write_vault_v2(const VaultFileV2& f) {
  // ordered_json keeps insertion order, so the written file lists members in the order assigned
  // here.
  nlohmann::ordered_json kp;
  kp["mem_kib"] = f.key_protection.mem_kib;
  kp["iters"] = f.key_protection.iters;
  kp["para"] = f.key_protection.para;
  kp["salt"] = f.key_protection.salt;
  kp["nonce"] = f.key_protection.nonce;
  kp["wrapped_dek"] = f.key_protection.wrapped_dek;
  nlohmann::ordered_json j;
  j["format"] = f.format;
  j["version"] = f.version;
  j["vault_id"] = f.vault_id;
  j["name"] = f.name;
  j["created_at"] = f.created_at;
  j["updated_at"] = f.updated_at;
  j["key_protection"] = std::move(kp);
  j["payload_nonce"] = f.payload_nonce;
  j["payload"] = f.payload;
  return to_pretty_json(j);
}

void check_vault_format(std::string_view format) {
  if (format != kVaultFormat) throw error("vault file has unexpected format '{}'", format);
}

void seal_payload(VaultFileV2& file, const SecretMap& secrets, const Secret& dek) {
  Secret plaintext = serialize_secrets(secrets);
  // The payload's associated data is built from the vault id and name, so the ciphertext decrypts
  // only against that same pair.
  Sealed sealed = encrypt_payload(plaintext.bytes(), dek, payload_aad(file.vault_id, file.name));
  file.payload_nonce = std::move(sealed.nonce);
  file.payload = std::move(sealed.ciphertext);
}

NewVault build_vault_v2(std::string_view name, std::string_view password, const SecretMap& secrets,
                        std::string vault_id, std::string created_at, KdfCost cost) {
  NewVault v;
  v.file.vault_id = std::move(vault_id);
  v.file.name = std::string(name);
  v.file.created_at = std::move(created_at);
  v.file.updated_at = now_rfc3339();
  // The DEK is kKeySize random bytes and is returned beside the file, so the new vault is usable
  // without deriving the KEK again.
  v.dek = Secret(kKeySize);
  random_bytes(v.dek.bytes());

  KeyProtection& kp = v.file.key_protection;
  kp.mem_kib = cost.mem_kib;
  kp.iters = cost.iters;
  kp.para = cost.parallelism;
  // A fresh salt on each build means the same password yields a different KEK for every vault.
  kp.salt = new_salt_string();
  Secret kek = with_context("deriving key-encryption key",
                            [&] { return derive_key(password, kp.salt, kp.mem_kib, kp.iters, kp.para); });
  Sealed wrapped = with_context("wrapping data-encryption key",
                                [&] { return wrap_dek(v.dek, kek, kek_aad(v.file.vault_id, v.file.name)); });
  // The KEK is wiped once the DEK is wrapped; only the wrapped DEK and its nonce are kept in the
  // file.
  kek.clear();
  kp.nonce = std::move(wrapped.nonce);
  kp.wrapped_dek = std::move(wrapped.ciphertext);
  with_context("encrypting vault payload", [&] { seal_payload(v.file, secrets, v.dek); });
  return v;
}

}  // namespace corvane
