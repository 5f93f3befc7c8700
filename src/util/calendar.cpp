/*
 * Converts dates between text, CivilDate and a count of days from 1970-01-01. Arithmetic goes
 * through the day count, so month ends and leap years need no cases of their own. The time zone
 * matters only in local_date_of; the overloads without a `today` argument get it from there
 * through local_today.
 */
#include "util/calendar.h"

#include <cstdio>
#include <ctime>

#include "util/text.h"
#include "util/time.h"

namespace velmora {

namespace {

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads n ASCII digits at s[pos]; -1 when any is not a digit.
int read_digits(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Keeps the index inside kDays; a month outside 1..12 counts as 30 days.
  if (month < 1 || month > 12) return 30;
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

std::optional<CivilDate> parse_iso_date(std::string_view s) {
  // The length is tested first, which keeps the fixed positions here and in read_digits inside the
  // text.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const int y = read_digits(s, 0, 4), m = read_digits(s, 5, 2), d = read_digits(s, 8, 2);
  // The month is checked before it is used for the day limit: "2024-02-29" passes, "2023-02-29"
  // does not.
  if (y < 0 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
  return CivilDate{y, m, d};
}

std::string format_iso_date(CivilDate date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", date.year, date.month, date.day);
  return buf;
}

// Howard Hinnant's days_from_civil / civil_from_days.
std::int64_t days_from_civil(CivilDate date) {
  std::int64_t y = date.year;
  const int m = date.month, d = date.day;
  // January and February count to the year before, so years run from March and the leap day falls
  // at the end.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: -1 gives era -1
  // and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days since 1 March: March gives 0, April (153 + 2) / 5 = 31, and 1 January (1530 + 2) / 5 =
  // 306.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters only on the last day of
  // an era: for doe 146096 it gives 145999 / 365 = 399, where 146000 would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts from March, so 10 and 11 are January and February, which belong to the next calendar
  // year; the line below adds it.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  return CivilDate{static_cast<int>(y), m, d};
}

CivilDate add_days(CivilDate date, std::int64_t n) { return civil_from_days(days_from_civil(date) + n); }

CivilDate local_date_of(std::int64_t instant) {
  const std::time_t t = static_cast<std::time_t>(instant);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return civil_from_days(instant / 86400);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 mean January 2024.
  return CivilDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

CivilDate local_today() { return local_date_of(unix_now()); }

CivilDate date_or_today(std::string_view text, CivilDate today) {
  auto d = parse_iso_date(trim_ws(text));
  return d ? *d : today;
}

std::int64_t days_between(std::string_view a, std::string_view b, CivilDate today) {
  return days_from_civil(date_or_today(b, today)) - days_from_civil(date_or_today(a, today));
}

// Today is read once for both texts, so two that are not dates give 0 even around midnight.
std::int64_t days_between(std::string_view a, std::string_view b) { return days_between(a, b, local_today()); }

int days_in_month(std::string_view date, CivilDate today) {
  const CivilDate d = date_or_today(date, today);
  return days_in_month(d.year, d.month);
}

int days_in_month(std::string_view date) { return days_in_month(date, local_today()); }

}  // namespace velmora
