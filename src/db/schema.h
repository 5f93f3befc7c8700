// The SQL batches that init_database runs at every start, in this order:
// the main schema (review-side, settings/knowledge and profit tables), the
// seed rows, the store-profile table and the store-templates table. Every
// statement is idempotent (IF NOT EXISTS / INSERT OR IGNORE).
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Review-side tables: reviews and the rows derived from them.
extern const std::string_view kReviewTablesSql;
// Settings, provider, shop knowledge, knowledge base and skill tables.
extern const std::string_view kSettingsTablesSql;
// Profit accounting tables.
extern const std::string_view kProfitTablesSql;
// Seed rows (settings defaults, benchmarks, shop knowledge).
extern const std::string_view kSeedRowsSql;
extern const std::string_view kStoreProfileSql;
extern const std::string_view kStoreTemplatesSql;

// Returns the main schema batch: review, settings and profit tables.
std::string main_schema_sql();

}  // namespace velmora
