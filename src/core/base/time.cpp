/*
 * Formats and parses the RFC 3339 timestamps used across corvane. Formatting splits a time point
 * into a civil date and a time of day with the std::chrono calendar types. Parsing walks the text
 * with a Cursor that throws on the first unexpected character, then range-checks the fields and
 * converts the result to UTC.
 */
#include "core/base/time.h"

#include <fmt/format.h>

#include "core/base/error.h"

namespace corvane {

namespace {

using namespace std::chrono;

// Picks the shortest exact width: 250000000 ns gives ".250", 1500000 ns gives ".001500", and 7 ns
// gives ".000000007".
std::string fraction(std::int64_t nanos) {
  if (nanos == 0) return "";
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  int digits(std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = next();
      if (c < '0' || c > '9') fail();
      v = v * 10 + (c - '0');
    }
    return v;
  }
  void expect(char c) {
    if (next() != c) fail();
  }
  bool accept(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) return ++pos_, true;
    return false;
  }
  bool at_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  // Returns '\0' past the end, so digits and expect fail on truncated text without a separate
  // bounds check.
  char next() { return pos_ < text_.size() ? text_[pos_++] : '\0'; }
  bool done() const { return pos_ == text_.size(); }
  [[noreturn]] void fail() const { throw error("invalid RFC 3339 timestamp '{}'", text_); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string format_rfc3339(SystemTime t) {
  // floor rather than a cast keeps the time of day non-negative for instants before 1970.
  auto day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss<nanoseconds> tod(t - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     fraction(tod.subseconds().count()));
}

std::string now_rfc3339() { return format_rfc3339(time_point_cast<nanoseconds>(system_clock::now())); }

SystemTime parse_rfc3339(std::string_view text) {
  Cursor in(text);
  int y = in.digits(4);
  in.expect('-');
  int mo = in.digits(2);
  in.expect('-');
  int d = in.digits(2);
  char t = in.next();
  if (t != 'T' && t != 't' && t != ' ') in.fail();
  int h = in.digits(2);
  in.expect(':');
  int mi = in.digits(2);
  in.expect(':');
  int s = in.digits(2);
  std::int64_t nanos = 0;
  if (in.accept('.')) {
    int n = 0;
    while (in.at_digit()) {
      if (++n > 9) in.fail();
      nanos = nanos * 10 + (in.next() - '0');
    }
    if (n == 0) in.fail();
    // Scales the fraction to nanoseconds: ".5" reads 5 with one digit, then becomes 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset_minutes = 0;
  if (!in.accept('Z') && !in.accept('z')) {
    char sign = in.next();
    if (sign != '+' && sign != '-') in.fail();
    int oh = in.digits(2);
    in.expect(':');
    int om = in.digits(2);
    if (oh > 23 || om > 59) in.fail();
    offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  }
  if (!in.done()) in.fail();

  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // A leap second (60) is accepted and folded into the next second.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) in.fail();
  // A seconds value of 60, as in 23:59:60Z, adds 60 s to 23:59 and lands on 00:00:00 of the next
  // day. The offset is subtracted last, so 10:00+02:00 yields 08:00 UTC.
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos) -
         minutes(offset_minutes);
}

}  // namespace corvane
