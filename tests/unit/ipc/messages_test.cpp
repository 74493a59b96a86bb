// Wire records: strict decoding, compact encoding, UUID forms, and the text rules of
// the framing (length, trimming, UTF-8).

#include <gtest/gtest.h>

#include "core/base/error.h"
#include "core/ipc/control_server.h"
#include "core/ipc/framing.h"
#include "core/ipc/messages.h"

namespace corvane::ipc {
namespace {

// A decoded request rendered back as text, so a table can state expectations plainly.
std::string describe(std::string_view line) {
  // decode_request yields an empty result on any rejection, so every failure collapses to
  // "malformed". An absent protocol_version reads as 1, as the first table row shows.
  auto r = decode_request(line);
  if (!r) return "malformed";
  std::string out = "v" + std::to_string(r->protocol_version);
  // format_uuid prints the lowercase hyphenated form. Uppercase, braced, urn:uuid and unhyphenated
  // inputs therefore all compare equal to `id` below.
  if (r->request_id) out += " id=" + format_uuid(*r->request_id);
  // Every op other than GetSecret is rendered "list", so the table cannot tell list_secrets apart
  // from any other accepted op.
  if (const auto* get = std::get_if<GetSecret>(&r->op)) out += " get " + get->name;
  else out += " list";
  return out;
}

TEST(Messages, DecodeRequestTable) {
  // The canonical spelling of the request id that every accepted UUID form in the table must
  // decode to.
  const std::string id = "0f8b6c1e-3a52-4d7e-9c41-2b5e8f6a7d10";
  struct Case {
    // The table pins the decoder's rules. The version must be a JSON integer in 0..65535, with no
    // float, string or negative. Unknown fields are ignored however deeply nested. `name` is
    // required and must be a string only for get_secret. Any duplicate key, at any name, is
    // malformed. Trailing content after the object, a non-object top level, truncation and the
    // empty line are all malformed.
    std::string line, expected;
  } cases[] = {
      {R"({"op":"list_secrets"})", "v1 list"},
      {R"({"protocol_version":0,"op":"list_secrets"})", "v0 list"},
      {R"({"protocol_version":2,"op":"list_secrets"})", "v2 list"},
      {R"({"protocol_version":65535,"op":"list_secrets"})", "v65535 list"},
      {R"({"protocol_version":70000,"op":"list_secrets"})", "malformed"},
      {R"({"protocol_version":-1,"op":"list_secrets"})", "malformed"},
      {R"({"protocol_version":1.0,"op":"list_secrets"})", "malformed"},
      {R"({"protocol_version":"1","op":"list_secrets"})", "malformed"},
      {R"({"request_id":null,"op":"list_secrets"})", "v1 list"},
      {R"({"request_id":"0F8B6C1E3A524D7E9C412B5E8F6A7D10","op":"list_secrets"})", "v1 id=" + id + " list"},
      {R"({"request_id":"{0f8b6c1e-3a52-4d7e-9c41-2b5e8f6a7d10}","op":"list_secrets"})", "v1 id=" + id + " list"},
      {R"({"request_id":"urn:uuid:0f8b6c1e-3a52-4d7e-9c41-2b5e8f6a7d10","op":"list_secrets"})", "v1 id=" + id + " list"},
      {R"({"request_id":"0f8b6c1e-3a52-4d7e-9c41-2b5e8f6a7d1","op":"list_secrets"})", "malformed"},
      {R"({"request_id":"0f8b6c1e-3a524d7e-9c41-2b5e8f6a7d10x","op":"list_secrets"})", "malformed"},
      {R"({"request_id":42,"op":"list_secrets"})", "malformed"},
      {R"({"op":"get_secret","name":"X","extra":{"a":[1,{"b":2}]}})", "v1 get X"},
      {R"({"name":"X","op":"get_secret"})", "v1 get X"},
      {R"({"op":"get_secret"})", "malformed"},
      {R"({"op":"get_secret","name":7})", "malformed"},
      {R"({"op":"list_secrets","name":7})", "v1 list"},
      {R"({"op":"delete_secret"})", "malformed"},
      {R"({"op":"list_secrets","op":"list_secrets"})", "malformed"},
      {R"({"op":"list_secrets","x":1,"x":2})", "malformed"},
      {R"({"op":"list_secrets"} {})", "malformed"},
      {R"(["op","list_secrets"])", "malformed"},
      {R"("list_secrets")", "malformed"},
      {R"({"op":"list_secrets")", "malformed"},
      {"", "malformed"},
  };
  // The offending line is streamed on failure, since rows have no names.
  for (const auto& c : cases) EXPECT_EQ(describe(c.line), c.expected) << c.line;
}

TEST(Messages, ResponsesAreCompactInFieldOrderWithAbsentFieldsOmitted) {
  IpcResponse value;
  value.ok = true;
  value.request_id = parse_uuid("0f8b6c1e-3a52-4d7e-9c41-2b5e8f6a7d10");
  value.value = Secret(std::string_view("a\"b\\c\n\x01é"));
  EXPECT_EQ(encode_response(value).view(),
            R"({"ok":true,"request_id":"0f8b6c1e-3a52-4d7e-9c41-2b5e8f6a7d10","value":"a\"b\\c\n\u0001é"})");

  IpcResponse names;
  names.ok = true;
  // A present but empty list is still written as "names":[]. Only an absent optional is left out.
  names.names = std::vector<std::string>{};
  EXPECT_EQ(encode_response(names).view(), R"({"ok":true,"names":[]})");
  names.names = std::vector<std::string>{"API_KEY", "DATABASE_URL"};
  EXPECT_EQ(encode_response(names).view(), R"({"ok":true,"names":["API_KEY","DATABASE_URL"]})");

  // failure() takes an optional reason. When it is given, it follows "error" in the output.
  EXPECT_EQ(encode_response(IpcResponse::failure("secret_not_found", "DATABASE_URL")).view(),
            R"({"ok":false,"error":"secret_not_found","reason":"DATABASE_URL"})");
  EXPECT_EQ(encode_response(IpcResponse::failure("vault_locked")).view(), R"({"ok":false,"error":"vault_locked"})");

  IpcResponse broken;
  // A value that is not valid UTF-8 makes encoding throw Error, so no response with such bytes is
  // produced.
  broken.value = Secret(std::string_view("\xff"));
  EXPECT_THROW(encode_response(broken), Error);
}

TEST(Messages, ControlMessages) {
  EXPECT_EQ(encode_control_request(ControlRequest::Status), R"({"op":"status"})");
  EXPECT_EQ(encode_control_request(ControlRequest::Lock), R"({"op":"lock"})");
  // An unknown extra field does not stop a control request from decoding.
  EXPECT_EQ(decode_control_request(R"({"op":"lock","x":1})"), ControlRequest::Lock);
  EXPECT_EQ(decode_control_request(R"({"op":"status"})"), ControlRequest::Status);
  // These cover an unknown op, a missing op, a duplicate key and bare text that is not JSON. Each
  // must decode to nullopt, not throw.
  for (auto bad : {R"({"op":"reboot"})", R"({})", R"({"op":"lock","op":"lock"})", "lock"})
    EXPECT_EQ(decode_control_request(bad), std::nullopt) << bad;

  // Fields appear in the order ok, vault_name, active, whatever order the initialiser names them
  // in.
  EXPECT_EQ(encode_control_response({.ok = true, .vault_name = "my-app", .active = true}),
            R"({"ok":true,"vault_name":"my-app","active":true})");
  // With no vault_name set, the key is omitted rather than written as null or "".
  EXPECT_EQ(encode_control_response({.ok = true, .active = false}), R"({"ok":true,"active":false})");
  EXPECT_EQ(encode_control_response({.ok = false, .error = "unauthorized"}), R"({"ok":false,"error":"unauthorized"})");

  // Decoding accepts any field order and ignores unknown fields such as "future".
  auto r = decode_control_response(R"({"active":true,"ok":true,"vault_name":"v","future":[1]})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.active, true);
  EXPECT_EQ(r.vault_name, "v");
  // `ok` is required and must be a boolean, and `active`, when present, must be a boolean too.
  // Unlike control requests, a bad control response throws Error.
  for (auto bad : {R"({"active":true})", R"({"ok":"yes"})", R"({"ok":true,"active":1})", "", "[]"})
    EXPECT_THROW(decode_control_response(bad), Error) << bad;
}

TEST(Framing, RequestLengthTrimAndUtf8) {
  // At most one terminator is removed: CRLF, LF or a lone CR. So "abc\n\n" keeps its first LF (4),
  // and "abc\r\r\n" keeps one CR (4).
  EXPECT_EQ(request_length("abc\r\n"), 3u);
  EXPECT_EQ(request_length("abc\n"), 3u);
  EXPECT_EQ(request_length("abc\r"), 3u);
  EXPECT_EQ(request_length("abc\n\n"), 4u);
  EXPECT_EQ(request_length("abc\r\r\n"), 4u);

  EXPECT_EQ(trim_unicode_whitespace(" \t{}\r\n"), "{}");
  // Trimming follows the Unicode White_Space property, so no-break space, ideographic space, line
  // separator and NEL are removed from both ends.
  EXPECT_EQ(trim_unicode_whitespace("\u00a0\u3000{ }\u2028\u0085"), "{ }");
  EXPECT_EQ(trim_unicode_whitespace("\u200b{}"), "\u200b{}");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode_whitespace(" \t \n"), "");

  for (auto good : {"", "plain", "é", "\u20ac", "\U0001F600"}) EXPECT_TRUE(is_valid_utf8(good)) << good;
  // Each string breaks UTF-8 rules, including a sequence cut short at the end. All must be
  // rejected.
  for (auto bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
    EXPECT_FALSE(is_valid_utf8(bad));
}

TEST(Control, ManagementExecutablesByFileNameOnly) {
  struct Case {
    const char* path;
    bool accepted;
  } cases[] = {
      {"/usr/bin/corvane", true},        {"/opt/x/CORVANE.EXE", true},  {"/home/u/corvane-app", true},
      {"/usr/bin/corvane.exe.bak", false}, {"/usr/bin/corvanex", false}, {"/corvane/python3", false},
  };
  // Only the file name decides. "corvane", a case-insensitive ".exe" form and a "corvane-" prefix
  // pass. Longer suffixes and a directory named corvane do not.
  for (const auto& c : cases) EXPECT_EQ(is_management_exe(c.path), c.accepted) << c.path;
}

}  // namespace
}  // namespace corvane::ipc
