/*
 * Reads and writes secret lists as files: plain dotenv, the encrypted dotenv export and the
 * encrypted JSON bundle. Writers serialize the entries into a Secret and seal it through
 * EncryptedBlob with the password. They then wrap the blob in pretty-printed JSON and only then
 * replace the output file. Readers check that the file is UTF-8, parse the blob record, decrypt
 * with the associated data the writer used and parse the plaintext back into entries. That data is
 * the fixed env label, or the vault name for bundles. read_import_file picks among the readers by
 * file name.
 */
#include "core/exchange/exchange.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/base/random.h"
#include "core/base/time.h"
#include "core/crypto/aad.h"
#include "core/crypto/aead.h"
#include "core/crypto/blob.h"
#include "core/platform/fs.h"
#include "core/vault/format.h"
#include "core/vault/record.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// JSON whose strings and containers live in wiped memory, for decrypted lists.
using WipingJson = nlohmann::basic_json<std::map, std::vector, WipingString, bool, std::int64_t, std::uint64_t,
                                        double, WipingAllocator>;

// The encodings of Unicode's White_Space characters.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f",
    "\u205f", "\u3000"};

std::string_view trim(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (auto ws : kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        again = true;
      }
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        again = true;
      }
    }
  }
  return s;
}

// Removes every repeat of c at both ends, so "\"\"x\"" becomes "x".
std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// U8_NEXT advances i past one code point and sets c negative on an ill-formed sequence; the length
// is narrowed to ICU's int32 index type.
bool is_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// The text of a plain dotenv file holds secret values, so it is kept in a Secret.
Secret read_text(const fs::path& path) {
  return with_context(fmt::format("reading {}", path.string()), [&] {
    Secret text = platform::read_secret_file(path);
    if (!is_utf8(text.view())) throw Error("stream did not contain valid UTF-8");
    return text;
  });
}

// The JSON of an encrypted file holds only ciphertext and metadata, so a plain string suffices.
std::string read_json_text(const fs::path& path) {
  return with_context(fmt::format("reading {}", path.string()), [&] {
    std::string text = platform::read_file(path);
    if (!is_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
  });
}

// Replaces `output` with `text`: the file is private (0600) from its first byte and an
// existing file or link at that name is replaced, never written through.
void write_output(const fs::path& output, std::string_view text) {
  with_context(fmt::format("writing {}", output.string()), [&] {
    fs::path temp = output;
    // The temporary file sits next to the output, named after it plus ".tmp-" and 8 characters of
    // a fresh UUID.
    temp += ".tmp-" + new_uuid_v4().substr(0, 8);
    platform::replace_file_atomically(output, temp, text);
  });
}

void append_json_string(Secret& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// [{"name":"A","value":"1"},...] with no white space.
Secret entries_json(const SecretEntries& entries) {
  // Builds the list directly in a Secret so names and values never land in an ordinary string.
  Secret out;
  out.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append("{\"name\":");
    append_json_string(out, entries[i].name);
    out.append(",\"value\":");
    append_json_string(out, entries[i].value.view());
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

SecretEntries parse_entries_json(const Secret& plaintext) {
  auto view = plaintext.view();
  // Parsing into WipingJson keeps the decrypted strings in wiped memory; parse throws on malformed
  // JSON.
  WipingJson list = WipingJson::parse(view.begin(), view.end());
  if (!list.is_array()) throw Error("invalid type: expected a sequence");
  SecretEntries entries;
  for (const auto& item : list) {
    if (!item.is_object()) throw Error("invalid type: expected struct SecretEntry");
    // Returns a reference into `list`, which stays valid while `list` lives; a missing or
    // non-string field throws.
    auto field = [&](const char* key) -> const WipingString& {
      auto it = item.find(key);
      if (it == item.end()) throw error("missing field `{}`", key);
      if (!it->is_string()) throw error("invalid type: `{}` must be a string", key);
      return it->template get_ref<const WipingString&>();
    };
    const WipingString& name = field("name");
    const WipingString& value = field("value");
    // The name becomes a plain string and the value a Secret; keys other than name and value are
    // ignored.
    entries.push_back({std::string(name.data(), name.size()), Secret(std::string_view(value.data(), value.size()))});
  }
  return entries;
}

EncryptedBlob parse_blob_file(const std::string& text) {
  JsonDocument doc = parse_json_document(text);
  return read_blob(Record(doc));
}

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

SecretEntries parse_dotenv(std::string_view text) {
  SecretEntries entries;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A '\r' is removed only on lines ending in '\n'; on a last line without one, trim removes it
    // from the value instead.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    std::string_view content = trim(line);
    // The comment test uses the trimmed line, so an indented '#' line is a comment too.
    if (content.empty() || content.front() == '#') continue;
    // The first '=' splits the line, so values may contain '='; "A = b=c" gives name "A" and value
    // "b=c".
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, eq));
    if (name.empty()) continue;
    // Trims in a fixed order with no trim between steps: white space, then double quotes, then
    // single quotes. So ` "'x'" ` gives x, while `" x "` keeps the inner spaces " x ".
    std::string_view value = trim_char(trim_char(trim(line.substr(eq + 1)), '"'), '\'');
    entries.push_back({std::string(name), Secret(value)});
  }
  return entries;
}

// Writes each entry as a dotenv line and parses that line alone; a change in count, name or value
// marks the entry. E.g. name "#A" parses to no entry and is reported.
std::vector<std::string> entries_altered_by_env_format(const SecretEntries& entries) {
  std::vector<std::string> altered;
  for (const auto& e : entries) {
    Secret line(e.name);
    line.push_back('=');
    line.append(e.value.view());
    line.push_back('\n');
    SecretEntries back = parse_dotenv(line.view());
    if (back.size() != 1 || back[0].name != e.name || !(back[0].value == e.value)) altered.push_back(e.name);
  }
  return altered;
}

void write_encrypted_env(const SecretEntries& entries, const fs::path& output, std::string_view vault_name,
                         std::string_view password) {
  // Line breaks in the vault name would turn the rest of the header line into an entry.
  std::string header_name(vault_name);
  std::replace_if(header_name.begin(), header_name.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  // The header lines start with '#' and the next line is blank, so parse_dotenv skips all three on
  // import.
  Secret plaintext(fmt::format("# Corvane Export — {}\n# Exported: {}\n\n", header_name, now_rfc3339()));
  for (const auto& e : entries) {
    plaintext.append(e.name);
    plaintext.push_back('=');
    plaintext.append(e.value.view());
    plaintext.push_back('\n');
  }
  EncryptedBlob blob = with_context("encrypting export", [&] {
    // Env exports use the fixed kEnvFileLabel as associated data, so reading one needs no vault
    // name.
    return EncryptedBlob::encrypt(plaintext.bytes(), password, kEnvFileLabel);
  });
  std::string text = with_context("serializing encrypted export", [&] {
    nlohmann::ordered_json json;
    write_blob(json, blob);
    return to_pretty_json(json);
  });
  write_output(output, text);
}

void write_bundle(const SecretEntries& entries, const fs::path& output, std::string_view vault_name,
                  std::string_view password) {
  Secret plaintext = with_context("serializing secret list", [&] { return entries_json(entries); });
  EncryptedBlob blob = with_context("encrypting cnx", [&] {
    // The vault name is the associated data, and read_bundle takes it from the file's "vault"
    // field, so editing that field makes decryption fail.
    return EncryptedBlob::encrypt(plaintext.bytes(), password, vault_name);
  });
  std::string text = with_context("serializing cnx", [&] {
    // The announced kdf_params come from KdfParams' defaults, not from the blob.
    const KdfParams params;
    nlohmann::ordered_json json;
    json["format"] = "corvane-export";
    json["version"] = "1";
    json["vault"] = vault_name;
    json["exported_at"] = now_rfc3339();
    json["algorithm"] = "AES-256-GCM";
    json["kdf"] = "argon2id";
    json["kdf_params"] = {{"m", params.m}, {"t", params.t}, {"p", params.p}};
    write_blob(json, blob);
    return to_pretty_json(json);
  });
  write_output(output, text);
}

SecretEntries read_env_file(const fs::path& path) { return parse_dotenv(read_text(path).view()); }

SecretEntries read_encrypted_env(const fs::path& path, std::string_view password) {
  std::string text = read_json_text(path);
  EncryptedBlob blob = with_context("parsing encrypted env file", [&] { return parse_blob_file(text); });
  Secret plaintext = with_context("decrypting env file", [&] { return blob.decrypt(password, kEnvFileLabel); });
  // The earlier UTF-8 check covered only the JSON wrapper, so the decrypted text is checked again.
  if (!is_utf8(plaintext.view())) throw Error("decrypted content is not UTF-8");
  return parse_dotenv(plaintext.view());
}

BundleContents read_bundle(const fs::path& path, std::string_view password) {
  std::string text = read_json_text(path);
  struct Parsed {
    std::string vault;
    EncryptedBlob blob;
  };
  Parsed parsed = with_context("parsing cnx file", [&] {
    JsonDocument doc = parse_json_document(text);
    Record r(doc);
    // Each of these fields must be readable as a string, and m, t and p as u32, but their values
    // are not used further.
    for (const char* field : {"format", "version", "exported_at", "algorithm", "kdf"}) (void)r.string(field);
    Record params = r.object("kdf_params");
    for (const char* field : {"m", "t", "p"}) (void)params.u32(field);
    return Parsed{r.string("vault"), read_blob(r)};
  });
  Secret plaintext = with_context("decrypting cnx", [&] { return parsed.blob.decrypt(password, parsed.vault); });
  SecretEntries entries = with_context("parsing decrypted secret list", [&] { return parse_entries_json(plaintext); });
  return {std::move(parsed.vault), std::move(entries)};
}

SecretEntries read_import_file(const fs::path& path, std::optional<std::string_view> password) {
  // Lower-casing the name lets ".CNX" or ".ENV.CNENC" match too.
  const std::string name = lower_ascii(path.filename().string());
  // The two-part suffix is tested before the single-extension test below.
  if (name.ends_with(".env.cnenc")) {
    if (!password) throw Error("password required for .env.cnenc files");
    return read_encrypted_env(path, *password);
  }
  std::size_t dot = name.rfind('.');
  // dot > 0 means a file named just ".cnx" is read as plain dotenv.
  if (dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "cnx") {
    if (!password) throw Error("password required for .cnx files");
    return read_bundle(path, *password).entries;
  }
  return read_env_file(path);
}

}  // namespace corvane
