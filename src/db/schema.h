// The SQL batches that init_database runs at every start, in this order:
// the main schema (review-side, settings/knowledge and profit tables), the
// seed rows, the store-profile table and the store-templates table. Every
// statement is idempotent (IF NOT EXISTS / INSERT OR IGNORE).
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Review-side tables: reviews and the rows derived from them.
std::string review_tables_sql();
// Settings, provider, shop knowledge, knowledge base and skill tables.
std::string settings_tables_sql();
// Profit accounting tables.
std::string profit_tables_sql();

// Pieces shared by the main batch and the migrations that create or rebuild
// the same tables, so the two can never drift apart.
extern const std::string_view kReviewsColumnsSql;  // reviews' columns, without emotion
extern const std::string_view kReviewsIndexesSql;  // the four indexes of reviews
extern const std::string_view kShopKbColumnsSql;
extern const std::string_view kGenerateStatsSql;  // CREATE TABLE IF NOT EXISTS + its index
extern const std::string_view kCostSettingsColumnsSql;
extern const std::string_view kCostSettingsIndexSql;
// Seed rows (settings defaults, benchmarks, shop knowledge).
extern const std::string_view kSeedRowsSql;
extern const std::string_view kStoreProfileSql;
extern const std::string_view kStoreTemplatesSql;

// Returns the main schema batch: review, settings and profit tables.
std::string main_schema_sql();

}  // namespace velmora
