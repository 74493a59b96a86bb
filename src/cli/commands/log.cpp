/*
 * Reads the audit log and shows its recent events, either as a fixed-width table on standard
 * output or, with an export path, as indented JSON written to a file. run_log opens the log and
 * fetches recent() records. It filters them through select and passes the survivors to table or
 * json_export. Text bound for the terminal goes through printable first, while the JSON gets the
 * raw values and relies on the JSON library's own escaping.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands/commands.h"
#include "cli/runtime.h"
#include "core/audit/audit.h"
#include "core/base/error.h"
#include "core/base/random.h"
#include "core/base/time.h"
#include "core/platform/fs.h"

namespace corvane::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRule =
    "──────────────────────────────────────────────────────────────────────────────────────────";
// Shown in a table cell wherever an optional field has no value.
constexpr std::string_view kAbsent = "—";

void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Stored texts can come from any local process (a requested secret name), so control
// characters are shown escaped rather than sent to the terminal.
std::string printable(std::string_view text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // C0 controls and DEL become hex escapes, so ESC (0x1b) prints as \x1b instead of starting a
    // terminal sequence.
    if (c < 0x20 || c == 0x7f) {
      shown += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      shown += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

// Number of Unicode scalar values in UTF-8 text (continuation bytes are not counted).
std::size_t width_of(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

// `text` padded with spaces to `width` characters; longer text is kept whole.
std::string pad(std::string_view text, std::size_t width) {
  std::string s(text);
  for (std::size_t n = width_of(text); n < width; ++n) s += ' ';
  return s;
}

// The first `count` characters of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // seen++ == count fires on the lead byte of the (count+1)th character, so the cut never splits
    // a character: first_chars("abcdef", 3) is "abc".
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80 && seen++ == count) return text.substr(0, i);
  }
  return text;
}

std::string_view mark(std::string_view event_type) {
  if (event_type == "allowed") return "✓";
  if (event_type == "denied") return "✗";
  return "·";
}

std::string cell(const std::optional<std::string>& text) { return text ? printable(*text) : std::string(kAbsent); }

std::string process_cell(const std::optional<std::string>& path) {
  if (!path) return std::string(kAbsent);
  // Both separators are searched, so "/usr/bin/python3" and "C:\\tools\\app.exe" both show just
  // the file name.
  std::size_t slash = path->find_last_of("/\\");
  return printable(slash == std::string::npos ? *path : path->substr(slash + 1));
}

std::string table(const std::vector<AuditRecord>& events) {
  std::string s = fmt::format("{} {} {} {} Reason\n", pad("Timestamp", 20), pad("Event", 10), pad("Secret", 25),
                              pad("Process", 20));
  s += kRule;
  s += '\n';
  for (const auto& e : events) {
    // The mark is one character and the event type is padded to 9, which together fill the 10-wide
    // Event column. The timestamp keeps its first 19 characters, which in RFC 3339 end at the
    // seconds.
    s += fmt::format("{} {}{} {} {} {}\n", pad(printable(first_chars(e.timestamp, 19)), 20), mark(e.event_type),
                     pad(printable(e.event_type), 9), pad(cell(e.secret_name), 25),
                     pad(process_cell(e.process_path), 20), cell(e.reason));
  }
  s += kRule;
  s += '\n';
  return s;
}

nlohmann::ordered_json optional_json(const auto& value) {
  // An empty optional becomes JSON null, so every record carries the same keys.
  if (!value) return nullptr;
  return *value;
}

std::string json_export(const std::vector<AuditRecord>& events) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& e : events) {
    nlohmann::ordered_json o;
    o["id"] = e.id;
    o["timestamp"] = e.timestamp;
    o["event_type"] = e.event_type;
    o["secret_name"] = optional_json(e.secret_name);
    o["process_path"] = optional_json(e.process_path);
    o["process_pid"] = optional_json(e.process_pid);
    o["parent_path"] = optional_json(e.parent_path);
    o["working_dir"] = optional_json(e.working_dir);
    o["vault_name"] = optional_json(e.vault_name);
    o["reason"] = optional_json(e.reason);
    o["signature_valid"] = optional_json(e.signature_valid);
    o["session_id"] = optional_json(e.session_id);
    list.push_back(std::move(o));
  }
  return list.dump(2);
}

// Keeps an event when it is at or after `cutoff_ns` (nanoseconds since the epoch) or
// its timestamp cannot be read. Wide arithmetic: `--since` may reach far before 1970.
bool recent_enough(const AuditRecord& e, __int128 cutoff_ns) {
  try {
    auto t = parse_rfc3339(e.timestamp);
    return static_cast<__int128>(t.time_since_epoch().count()) >= cutoff_ns;
  } catch (const Error&) {
    return true;
  }
}

std::vector<AuditRecord> select(std::vector<AuditRecord> events, const Log& args) {
  std::optional<__int128> cutoff_ns;
  if (args.since) {
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // --since is in hours: 24 gives a cutoff 86,400,000,000,000 ns before now. Casting to __int128
    // before multiplying keeps large values from overflowing.
    cutoff_ns = static_cast<__int128>(now) - static_cast<__int128>(*args.since) * 3600 * 1'000'000'000;
  }
  std::vector<AuditRecord> kept;
  for (auto& e : events) {
    // The limit is checked before the filters, so at most args.tail matching events are kept,
    // taken in the order recent() returned them. A tail of 0 keeps none.
    if (kept.size() >= args.tail) break;
    if (args.event_type && e.event_type != *args.event_type) continue;
    // An event without a secret name never matches a --secret filter.
    if (args.secret && (!e.secret_name || *e.secret_name != *args.secret)) continue;
    if (cutoff_ns && !recent_enough(e, *cutoff_ns)) continue;
    kept.push_back(std::move(e));
  }
  return kept;
}

void write_export(const fs::path& target, const std::string& text) {
  with_context(fmt::format("writing {}", target.string()), [&] {
    // Written beside the target and renamed over it: the file is private (0600)
    // from its first byte, and an existing file or link is replaced, never written through.
    fs::path temp = target;
    // A random 8-character suffix keeps the temporary name from clashing with an existing file
    // beside the target.
    temp += ".tmp-" + new_uuid_v4().substr(0, 8);
    platform::replace_file_atomically(target, temp, text);
  });
}

}  // namespace

asio::awaitable<void> run_log(Log args) {
  const fs::path path = audit_db_path();
  struct stat st {};
  // Checked before opening so that a missing log ends the command with a plain message rather than
  // an error.
  if (::stat(path.c_str(), &st) != 0) {
    out(fmt::format("No audit log found at {}.\n", path.string()));
    co_return;
  }

  AuditLog log;
  asio::any_io_executor blocking = runtime().blocking_pool().get_executor();
  try {
    // Open and query failures get context added and are rethrown, so the command fails with a
    // described error.
    log = co_await AuditLog::open(path, blocking);
  } catch (Error& e) {
    e.add_context("opening audit log");
    throw;
  }
  std::vector<AuditRecord> events;
  try {
    events = co_await log.recent();
  } catch (Error& e) {
    e.add_context("querying audit log");
    throw;
  }

  auto kept = select(std::move(events), args);
  if (kept.empty()) {
    out("No events match the filter.\n");
    co_return;
  }
  // With an export path nothing is printed but the count; the table is only shown without one.
  if (args.export_path) {
    std::string text = with_context("serializing events", [&] { return json_export(kept); });
    write_export(*args.export_path, text);
    out(fmt::format("Exported {} event(s) to {}.\n", kept.size(), args.export_path->string()));
    co_return;
  }
  out(table(kept));
  out(fmt::format("{} event(s) shown.\n", kept.size()));
}

}  // namespace corvane::cli
