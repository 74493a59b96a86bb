// `corvane log` end to end against audit databases written directly with SQLite:
// the table byte for byte, the filters, and the JSON export.

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/time.h"
#include "e2e/harness.h"

namespace corvane::e2e {
namespace {

// One audit row to insert. Pointer fields left at nullptr and the two integers left at -1 are
// written as SQL NULL, so a fixture names only the columns it cares about. vault_name starts as
// "app", so a row has a vault unless it is set to nullptr. parent_path and working_dir are never
// bound and stay NULL in every row.
struct Row {
  std::string timestamp;
  std::string event_type;
  const char* secret_name = nullptr;
  const char* process_path = nullptr;
  const char* reason = nullptr;
  const char* vault_name = "app";
  const char* session_id = nullptr;
  long long process_pid = -1;   // -1: NULL
  int signature_valid = -1;     // -1: NULL
};

// Creates the audit database of `sb` with the table of the store and `rows` in order.
void write_db(const Sandbox& sb, const std::vector<Row>& rows) {
  // A fresh sandbox may not have its data directory yet, and sqlite3_open cannot create a file
  // inside a missing folder.
  fs::create_directories(sb.data_dir());
  sqlite3* db = nullptr;
  // ASSERT_EQ inside a void helper returns from write_db only. The failure is still recorded, so
  // the calling test fails, but its later lines still run.
  ASSERT_EQ(sqlite3_open((sb.data_dir() / "audit.db").c_str(), &db), SQLITE_OK);
  // The id column is AUTOINCREMENT, so inserted rows get ids 1, 2, 3 and so on in the order of
  // `rows`. Every expected id list in these tests depends on that. The trailing BEGIN opens one
  // transaction for all inserts, which COMMIT below closes.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE audit_events (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, "
                         "event_type TEXT NOT NULL, secret_name TEXT, process_path TEXT, process_pid INTEGER, "
                         "parent_path TEXT, working_dir TEXT, vault_name TEXT, reason TEXT, "
                         "signature_valid INTEGER, session_id TEXT); BEGIN",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // A single statement is prepared once and reused for each row. The ?1 to ?9 numbers are the
  // indexes the bind calls below use.
  sqlite3_prepare_v2(db,
                     "INSERT INTO audit_events (timestamp, event_type, secret_name, process_path, process_pid, "
                     "vault_name, reason, signature_valid, session_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                     -1, &st, nullptr);
  // Binds text, or NULL when the pointer is null. The length -1 reads up to the first NUL byte,
  // and SQLITE_TRANSIENT makes SQLite keep its own copy of the bytes.
  auto text = [&](int i, const char* v) { v ? sqlite3_bind_text(st, i, v, -1, SQLITE_TRANSIENT) : sqlite3_bind_null(st, i); };
  for (const auto& r : rows) {
    // The reset lets the statement that finished with SQLITE_DONE on the last row step again. Each
    // row then rebinds all nine parameters, so no value carries over from the row before.
    sqlite3_reset(st);
    // timestamp and event_type come from std::string, whose c_str() is never null. They are always
    // bound as text, even when empty, which keeps the NOT NULL columns satisfied.
    text(1, r.timestamp.c_str());
    text(2, r.event_type.c_str());
    text(3, r.secret_name);
    text(4, r.process_path);
    // A negative pid becomes NULL. For example, the default -1 is stored as NULL and 4242 is
    // stored as an integer.
    r.process_pid < 0 ? sqlite3_bind_null(st, 5) : sqlite3_bind_int64(st, 5, r.process_pid);
    text(6, r.vault_name);
    text(7, r.reason);
    // Stores 0 and 1 as integers and -1 as NULL. The export test relies on this to tell a stored 0
    // apart from NULL.
    r.signature_valid < 0 ? sqlite3_bind_null(st, 8) : sqlite3_bind_int(st, 8, r.signature_valid);
    text(9, r.session_id);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  }
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Five rows, ids 1 to 5, oldest first. They cover a fractional-second timestamp, a backslash path,
// a 30-character name wider than the Secret column, a non-ASCII name and a name holding a control
// character. Only id 2 has a pid; id 3 has signature_valid 0.
const std::vector<Row> kFixture = {
    {.timestamp = "2025-06-01T09:30:00+00:00", .event_type = "session_started",
     .session_id = "0b5e7c1a-3c1f-4d2e-9a7b-5f0e8d6c4b3a"},
    {.timestamp = "2025-06-01T09:31:00.123+00:00", .event_type = "allowed", .secret_name = "DB_URL",
     .process_path = "/usr/bin/node", .session_id = "0b5e7c1a-3c1f-4d2e-9a7b-5f0e8d6c4b3a", .process_pid = 4242,
     .signature_valid = 1},
    {.timestamp = "2025-06-01T09:32:00+00:00", .event_type = "denied",
     .secret_name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_123", .process_path = "C:\\tools\\node.exe",
     .reason = "not_allowed", .signature_valid = 0},
    {.timestamp = "2025-06-01T09:33:00.000001+00:00", .event_type = "secret_added", .secret_name = "ÄPI_KÉY"},
    {.timestamp = "2025-06-01T09:34:00+00:00", .event_type = "allowed", .secret_name = "X\x1b[2J",
     .reason = "cli_reveal"},
};

// The rows come out in reverse id order. Timestamps are cut to whole seconds with no offset,
// Process shows only the last path part for both slash styles, and a missing value shows as a
// dash. A cell longer than its column is followed by a single space, which shifts the later cells.
TEST(LogCommand, PrintsTheTableNewestFirst) {
  Sandbox sb;
  write_db(sb, kFixture);
  auto r = sb.run({"log"});
  ASSERT_EQ(r.status, 0) << r;
  // The same rule line appears above and below the rows, and the overflowing row does not lengthen
  // it.
  const std::string rule =
      "──────────────────────────────────────────────────────────────────────────────────────────\n";
  // The 30-character secret name pushes its Process and Reason cells five columns right;
  // a control character in a stored name is shown escaped, never sent to the terminal.
  EXPECT_EQ(r.out,
            "Timestamp            Event      Secret                    Process              Reason\n" + rule +
                "2025-06-01T09:34:00  ✓allowed   X\\x1b[2J                  —                    cli_reveal\n"
                "2025-06-01T09:33:00  ·secret_added ÄPI_KÉY                   —                    —\n"
                "2025-06-01T09:32:00  ✗denied    ABCDEFGHIJKLMNOPQRSTUVWXYZ_123 node.exe             not_allowed\n"
                "2025-06-01T09:31:00  ✓allowed   DB_URL                    node                 —\n"
                "2025-06-01T09:30:00  ·session_started —                         —                    —\n" +
                rule + "5 event(s) shown.\n");
  EXPECT_EQ(r.err, "");
}

// Without audit.db the command still exits 0. The snapshot comparison catches any file it creates,
// including an empty database that opening in create mode would leave behind.
TEST(LogCommand, WithoutADatabaseSaysSoAndCreatesNothing) {
  Sandbox sb;
  auto before = sb.snapshot();
  auto r = sb.run({"log"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "No audit log found at " + (sb.data_dir() / "audit.db").string() + ".\n");
  EXPECT_EQ(sb.snapshot(), before);
}

// Reads the export from the project folder, where the relative out.json lands, and collects each
// object's id in file order.
std::vector<long long> exported_ids(const Sandbox& sb, const fs::path& file) {
  std::vector<long long> ids;
  for (const auto& e : nlohmann::json::parse(corvane::testing::read_text(sb.project() / file))) ids.push_back(e["id"]);
  return ids;
}

// There are 208 rows in all, so a limit applied before filtering would keep only ids 159 to 208.
TEST(LogCommand, FiltersApplyBeforeTheLimit) {
  Sandbox sb;
  std::vector<Row> rows;
  // ids 1-5: old denials of S; 6-205: newer allowed events; 206: a session event;
  // 207: an event stamped now; 208: an unreadable timestamp.
  for (int i = 0; i < 5; ++i) rows.push_back({.timestamp = "2020-01-01T00:00:00+00:00", .event_type = "denied", .secret_name = "S"});
  for (int i = 0; i < 200; ++i) rows.push_back({.timestamp = "2020-01-02T00:00:00+00:00", .event_type = "allowed", .secret_name = "T"});
  rows.push_back({.timestamp = "2020-01-03T00:00:00+00:00", .event_type = "session_ended"});
  rows.push_back({.timestamp = now_rfc3339(), .event_type = "allowed", .secret_name = "T"});
  rows.push_back({.timestamp = "yesterday", .event_type = "allowed", .secret_name = "T"});
  write_db(sb, rows);

  struct Case {
    std::vector<std::string> args;
    std::vector<long long> ids;  // empty: "No events match the filter."
  };
  // Each id list is newest first. "--type denied --tail 3" gives 5, 4, 3: the five denials are
  // filtered first and then cut to the three newest. "Denied" matches nothing, so type matching is
  // case-sensitive. Under "--since", id 208 is kept even though its timestamp cannot be read.
  // "--tail 0" yields nothing. --type and --secret must both match, so "denied" with "T" yields
  // nothing.
  const std::vector<Case> cases = {
      {{"--type", "denied", "--tail", "3"}, {5, 4, 3}},
      {{"--type", "Denied"}, {}},
      {{"--secret", "S"}, {5, 4, 3, 2, 1}},
      {{"--type", "session_ended"}, {206}},
      {{"--secret", "nobody"}, {}},
      {{"--tail", "0"}, {}},
      {{"--since", "1"}, {208, 207}},
      {{"--since", "4294967295", "--tail", "2"}, {208, 207}},
      {{"--type", "denied", "--secret", "T"}, {}},
  };
  for (const auto& c : cases) {
    // --export comes first and each case's options are appended after it.
    auto args = std::vector<std::string>{"log", "--export", "out.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Removes the previous case's file, so the not-exists check after an empty result proves this
    // run wrote nothing.
    fs::remove(sb.project() / "out.json");
    auto r = sb.run(args);
    ASSERT_EQ(r.status, 0) << r;
    if (c.ids.empty()) {
      // Every case has at least two arguments, so c.args[0] and c.args[1] are always valid here.
      EXPECT_EQ(r.out, "No events match the filter.\n") << c.args[0] << " " << c.args[1];
      EXPECT_FALSE(fs::exists(sb.project() / "out.json"));
    } else {
      EXPECT_EQ(r.out, "Exported " + std::to_string(c.ids.size()) + " event(s) to out.json.\n");
      EXPECT_EQ(exported_ids(sb, "out.json"), c.ids) << c.args[0] << " " << c.args[1];
    }
  }

  // No options: the 50 newest.
  auto r = sb.run({"log"});
  ASSERT_EQ(r.status, 0) << r;
  // Without --tail, 50 of the 208 rows are shown.
  EXPECT_NE(r.out.find("50 event(s) shown.\n"), std::string::npos);
  // The first data row starts just after the second newline, which ends the rule line. Finding
  // "yesterday" exactly there shows that id 208 comes first and that an unreadable timestamp is
  // printed unchanged.
  EXPECT_EQ(r.out.find("yesterday"), r.out.find('\n', r.out.find('\n') + 1) + 1) << "newest row first";
}

TEST(LogCommand, ExportMatchesAStandardPrettyPrinterAndIsPrivate) {
  Sandbox sb;
  auto rows = kFixture;
  // Gives id 2 a reason with a quote, a backslash, a newline, a tab, a control byte and a
  // non-ASCII letter. Each must be written exactly as Python's json.dumps with ensure_ascii=False
  // writes it.
  rows[1].reason = "quote \" backslash \\ newline \n tab \t bell \x07 é";
  write_db(sb, rows);
  // An older export with mode 0644 already exists. It must be replaced and end up 0600, so the
  // mode is not carried over from the old file.
  corvane::testing::write_text(sb.project() / "out.json", "old");
  ::chmod((sb.project() / "out.json").c_str(), 0644);

  // "--tail 4" exports ids 5, 4, 3 and 2, newest first, and leaves out id 1.
  auto r = sb.run({"log", "--export", "out.json", "--tail", "4"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "Exported 4 event(s) to out.json.\n");
  const fs::path file = sb.project() / "out.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = corvane::testing::read_text(file);
  const std::string script = sb.root().string() + "/pretty.py";
  corvane::testing::write_text(script,
                               "import json, sys\n"
                               "with open(sys.argv[1], encoding='utf-8') as f:\n"
                               "    sys.stdout.write(json.dumps(json.load(f), indent=2, ensure_ascii=False))\n");
  std::string pretty;
  {
    // Needs python3 on PATH. json.dumps writes no trailing newline, so a byte-equal export must
    // also end at ']'.
    FILE* p = ::popen(("python3 " + script + " " + file.string()).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    // fread returns 0 at end of stream, which ends the loop.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) pretty.append(buf, n);
    // pclose gives the script's exit status. It is nonzero if, for example, the export was not
    // valid JSON.
    ASSERT_EQ(::pclose(p), 0);
  }
  EXPECT_EQ(text, pretty);

  // ordered_json keeps keys in file order, which the key-order check needs; plain nlohmann::json
  // would sort them.
  auto json = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(json.size(), 4u);
  EXPECT_EQ(json[0]["id"], 5);
  std::vector<std::string> keys;
  // json[2] is id 3. Its object lists all twelve columns in table order, including parent_path and
  // working_dir, which were never bound.
  for (const auto& [k, v] : json[2].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "event_type", "secret_name", "process_path",
                                            "process_pid", "parent_path", "working_dir", "vault_name", "reason",
                                            "signature_valid", "session_id"}));
  // json[3] is id 2, the only row that has a pid and signature_valid 1.
  EXPECT_EQ(json[3]["process_pid"], 4242);
  EXPECT_EQ(json[3]["signature_valid"], 1);
  EXPECT_EQ(json[2]["signature_valid"], 0);
  // id 3 has signature_valid 0 but no pid, so 0 and null must stay distinct in the export.
  EXPECT_TRUE(json[2]["process_pid"].is_null());
  EXPECT_TRUE(json[0]["session_id"].is_null());
  // The export keeps the full stored timestamp, fraction and offset included, unlike the table.
  EXPECT_EQ(json[3]["timestamp"], "2025-06-01T09:31:00.123+00:00");
  // The first eight characters fix the layout: the opening bracket, then each object indented by
  // two spaces.
  EXPECT_EQ(text.substr(0, 8), "[\n  {\n  ");
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(json[3]["reason"], rows[1].reason);
}

TEST(LogCommand, ReportsAnUnreadableDatabase) {
  Sandbox sb;
  fs::create_directories(sb.data_dir());
  // 2048 bytes of 'x' are not an SQLite database. The check below also requires the file to be
  // left byte for byte as it was, not rewritten.
  corvane::testing::write_text(sb.data_dir() / "audit.db", std::string(2048, 'x'));
  auto r = sb.run({"log"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err.rfind("Error: opening audit log: ", 0), 0u) << r;
  EXPECT_EQ(corvane::testing::read_text(sb.data_dir() / "audit.db"), std::string(2048, 'x'));
}

}  // namespace
}  // namespace corvane::e2e
