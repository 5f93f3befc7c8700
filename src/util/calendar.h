// Calendar dates as the profit area uses them: "YYYY-MM-DD" texts, the local
// calendar date of an instant (the process's time zone, TZ), day counts and
// day arithmetic on the proleptic Gregorian calendar. "Today" always comes
// from unix_now(), so tests that pin the clock and set TZ get a fixed day.
//
// All functions are pure apart from the local-time conversion, which reads
// the process's time zone; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// One calendar day.
struct CivilDate {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..days_in_month(year, month)

  auto operator<=>(const CivilDate&) const = default;
};

// Returns the date of exactly "YYYY-MM-DD" (four, two and two ASCII digits,
// a real calendar day), or none. Nothing around it is accepted.
std::optional<CivilDate> parse_iso_date(std::string_view text);
// Returns the "YYYY-MM-DD" text of a date (years outside 0..9999 as %04d gives them).
std::string format_iso_date(CivilDate date);

// Returns the local calendar date of an instant (seconds since the epoch).
CivilDate local_date_of(std::int64_t instant);
// Returns today's local date by unix_now().
CivilDate local_today();

// Returns 28..31: the number of days of that month.
int days_in_month(int year, int month);
// Returns the number of days from 1970-01-01 to the date (negative before it).
std::int64_t days_from_civil(CivilDate date);
// Returns the date that many days after 1970-01-01.
CivilDate civil_from_days(std::int64_t days);
// Returns the date n days after (before, for negative n) the given one.
CivilDate add_days(CivilDate date, std::int64_t n);

// The text read as a date after trimming white space; a text that is not a
// date stands for `today`.
CivilDate date_or_today(std::string_view text, CivilDate today);
// Returns b − a in whole days, each text read by date_or_today.
std::int64_t days_between(std::string_view a, std::string_view b, CivilDate today);
// As above, with today's local date.
std::int64_t days_between(std::string_view a, std::string_view b);
// Returns the number of days of the month of the text read by date_or_today.
int days_in_month(std::string_view date, CivilDate today);
// As above, with today's local date.
int days_in_month(std::string_view date);

}  // namespace velmora
