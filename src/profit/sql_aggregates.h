// SQLite's SUM(), AVG() and MAX() of a column, added up value by value in
// the order a statement visits its rows: a report that walks the rows once
// for several figures gets each figure with the very bits of the statement
// that defines it (a sum of doubles depends on the order of the additions).
// Plain values; not thread-safe.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>

#include "db/connection.h"

namespace velmora {

// SQLite's SUM() of one column, value by value in the order it visits the
// rows: integers add up exactly until one overflows (an error) or a value of
// another kind comes; the sum is then the double total.
class SqlSum {
 public:
  void add(sqlite3_value* v) {
    const int type = sqlite3_value_numeric_type(v);
    if (type == SQLITE_INTEGER)
      add_integer(sqlite3_value_int64(v));
    else if (type != SQLITE_NULL)
      add_real(sqlite3_value_double(v));
  }
  void add_integer(std::int64_t x) {
    ++count_;
    real_ += static_cast<double>(x);
    if (!approx_ && __builtin_add_overflow(int_, x, &int_)) approx_ = overflow_ = true;
  }
  void add_real(double x) {
    ++count_;
    real_ += x;
    approx_ = true;
  }
  // Number of values added (NULLs are skipped).
  std::int64_t count() const { return count_; }
  // The double total that AVG() divides by count().
  double real_total() const { return real_; }
  bool failed() const { return overflow_; }
  // COALESCE(SUM(column),0) as a double.
  double value() const {
    if (count_ == 0) return 0;
    return approx_ ? real_ : static_cast<double>(int_);
  }

 private:
  double real_ = 0;
  std::int64_t int_ = 0;
  std::int64_t count_ = 0;
  bool approx_ = false, overflow_ = false;
};

// A column value of the current row as SUM() and MAX() take it.
struct SqlNumber {
  int type = SQLITE_NULL;  // SQLite's numeric type of the value
  std::int64_t integer = 0;
  double real = 0;
};

inline SqlNumber number_at(const Statement& st, int i) {
  sqlite3_value* v = sqlite3_column_value(st.raw(), i);
  SqlNumber n;
  n.type = sqlite3_value_numeric_type(v);
  if (n.type == SQLITE_INTEGER)
    n.integer = sqlite3_value_int64(v);
  else if (n.type != SQLITE_NULL)
    n.real = sqlite3_value_double(v);
  return n;
}

// MAX() of a column, as far as it can be read as a number: none when every
// value is NULL or the largest is a text or a blob (they sort above numbers).
class SqlMax {
 public:
  void add(double v) {
    if (!max_ || v > *max_) max_ = v;
  }
  void add_beyond_numbers() { beyond_numbers_ = true; }
  std::optional<double> value() const { return beyond_numbers_ ? std::nullopt : max_; }

 private:
  std::optional<double> max_;
  bool beyond_numbers_ = false;
};

inline void add_number(SqlSum& sum, const SqlNumber& n) {
  if (n.type == SQLITE_INTEGER)
    sum.add_integer(n.integer);
  else if (n.type != SQLITE_NULL)
    sum.add_real(n.real);
}

// COALESCE(SUM(..),0) as its statement answers it; a failing sum counts as 0.
inline double sum_or_zero(const SqlSum& s) { return s.failed() ? 0 : s.value(); }

// AVG(..) of the values added, 0 when there were none.
inline double average_or_zero(const SqlSum& s) {
  return s.count() > 0 ? s.real_total() / static_cast<double>(s.count()) : 0;
}

}  // namespace velmora
