// Test support: review-side rows written straight into a TestApp's database
// with SQL, as the generating and importing commands would leave them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/app.h"
#include "support/sql.h"

namespace velmora::testing {

// One `reviews` row; unset optional fields are stored as NULL.
struct ReviewRow {
  std::string id;
  std::string raw_text = "味道不错";
  std::optional<std::string> main_type = "好";
  std::optional<double> stars;
  std::optional<std::string> platform = "美团";
  std::string status = "待处理";
  std::optional<std::string> reply_text;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> first_generated_at;
  std::optional<std::int64_t> replied_at;
  std::optional<std::string> customer_name;
  std::int64_t is_pending = 0;
};

// Inserts the review; throws when the row is refused.
void insert_review(DbState& state, const ReviewRow& row);
// Inserts one review_dimensions row.
void insert_dimension(DbState& state, const std::string& review_id, const std::string& dim, const std::string& polarity,
                      const std::optional<std::string>& tag = std::nullopt);

}  // namespace velmora::testing
