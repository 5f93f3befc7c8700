// The SQL of stored reviews: the four statements that add a row to
// `reviews` (a typed review, a pasted line, a screenshot's review, an
// imported row), the rows that depend on a generated review (dimensions,
// internal to-dos, generation stats), and the reads and writes of a
// spreadsheet import.
//
// Every function runs on the connection of a DbState guard the caller holds
// and starts no transaction of its own, except store_generated_review, which
// wraps one review's rows in one transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "replies/classifier.h"
#include "replies/generation.h"

namespace velmora {

// Where a generated review came from; it picks the statement that adds its row.
enum class ReviewOrigin : std::uint8_t {
  Typed,       // generate_single: no batch, image or customer
  PastedLine,  // generate_batch_text: no batch or customer
  Screenshot,  // generate_batch_image: batch, image, customer and pending flag
};

// The values of a generated review's row.
struct GeneratedReviewRow {
  std::string id;
  std::string batch_id;                      // Screenshot only
  std::string source_image;                  // Screenshot only
  std::optional<std::string> customer_name;  // Screenshot only
  std::optional<double> stars;
  std::string main_type;
  std::string sub_type;
  std::int64_t emotion = 0;  // the stored emotion value
  std::int64_t type_conflict = 0;
  std::string raw_text;
  std::string reply_text;
  std::string platform;
  std::int64_t is_pending = 0;  // Screenshot only; the others store 0
  std::string model_used;
  std::int64_t tokens_used = 0;
  std::int64_t created_at = 0;  // also first_generated_at for a 差 review
};

// The statements the import runs for each review and each dimension row.
extern const std::string_view kInsertImportedReviewSql;
extern const std::string_view kInsertImportedDimensionSql;

// Adds the review's row with the statement of its origin; DbError on any failure.
Result<void> insert_generated_review(Database& db, ReviewOrigin origin, const GeneratedReviewRow& row);

// Writes the review row, the provider's token usage and the review's
// dependent rows in one transaction; on an error nothing of the review stays.
Result<void> store_generated_review(Database& db, ReviewOrigin origin, const GeneratedReviewRow& row,
                                    const GenerationOutcome& outcome);

// Writes one review_dimensions row per dimension tag of the sub type.
Result<void> insert_review_dimensions(Database& db, std::string_view review_id, std::string_view sub_type);

// Writes one internal_todo row (内部话术隔离, 待处理) per isolated sentence.
Result<void> insert_internal_todos(Database& db, std::string_view review_id, const std::vector<std::string>& sentences);

// Writes the review's generate_stats row.
Result<void> insert_generate_stats(Database& db, std::string_view review_id, std::uint32_t attempts,
                                   std::uint64_t total_ms, bool passed_first_try);

// Writes the generate_stats row inside a savepoint so that its failure,
// which is ignored on purpose, cannot undo the review's other rows. Returns
// an error only when the failure has already ended the whole transaction;
// a savepoint that cannot be opened skips the row quietly.
Result<void> insert_stats_ignoring_failure(Database& db, std::string_view review_id, std::uint32_t attempts,
                                           std::uint64_t total_ms, bool passed_first_try);

// Calls `visit` with the duplicate key of every stored review (platform,
// customer name, text, created_at; a NULL platform or name as ""). The
// views live only for the call.
Result<void> for_each_stored_review_key(
    Database& db, const std::function<void(std::string_view platform, std::string_view name, std::string_view text,
                                           std::int64_t created_at)>& visit);

// The two prepared statements of a spreadsheet import, reused for every
// row. Texts are bound without copies: they must live until the next call.
class ImportedReviewWriter {
 public:
  // Returns the writer with both statements prepared.
  static Result<ImportedReviewWriter> open(Database& db);

  // Adds one imported review (an empty name is stored as NULL).
  Result<void> insert_review(std::string_view review_id, std::string_view name, std::optional<double> stars,
                             const ReviewClassification& cls, std::string_view text, std::string_view platform,
                             std::int64_t created_at);
  // Adds one dimension row of an imported review.
  Result<void> insert_dimension(std::string_view review_id, const DimensionTag& tag);
  // Resets both statements so that no bound text is read after this.
  void finish();

 private:
  ImportedReviewWriter(Statement review, Statement dimension)
      : review_(std::move(review)), dimension_(std::move(dimension)) {}
  Statement review_;
  Statement dimension_;
};

}  // namespace velmora
