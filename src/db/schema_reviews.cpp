// Review-side tables. `reviews`.emotion, `review_themes` and the index
// idx_rl_main_created are added by migrations, so they are not here.
//
// The partial indexes *_status_unknown hold only the rows whose status is
// none of the three, which is what the status clean-up of every start looks
// for: with them that clean-up reads a few index pages instead of the whole
// table. Their WHERE clause must stay the clean-up's own, word for word, for
// SQLite to use them. Likewise idx_rd_negative holds the negative dimension
// rows, which the dashboard and the negative word counts read from it alone
// (workbench/dashboard_store.h): its WHERE is their condition on polarity.
#include "db/schema.h"

namespace velmora {

const std::string_view kReviewsColumnsSql = R"SQL(  id TEXT PRIMARY KEY,
  batch_id TEXT,
  source_image TEXT,
  customer_name TEXT,
  stars REAL CHECK(CAST(stars*2 AS INTEGER) = stars*2 AND stars BETWEEN 1 AND 5),
  main_type TEXT CHECK(main_type IN ('好','中','差')),
  type_conflict INTEGER DEFAULT 0,
  sub_type TEXT,
  confidence REAL,
  raw_text TEXT NOT NULL,
  reply_text TEXT,
  platform TEXT CHECK(platform IN ('美团','淘宝闪购','大众点评','抖音外卖','京东外卖','其他')),
  source TEXT DEFAULT 'app',
  status TEXT DEFAULT '待处理' CHECK(status IN ('待处理','已处理','已忽略')),
  is_pending INTEGER DEFAULT 0,
  first_generated_at INTEGER,
  handled_at INTEGER,
  replied_at INTEGER,
  model_used TEXT,
  tokens_used INTEGER DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER)SQL";

const std::string_view kReviewsIndexesSql = R"SQL(
CREATE INDEX IF NOT EXISTS idx_reviews_batch ON reviews(batch_id);
CREATE INDEX IF NOT EXISTS idx_reviews_status ON reviews(status);
CREATE INDEX IF NOT EXISTS idx_reviews_main ON reviews(main_type);
CREATE INDEX IF NOT EXISTS idx_reviews_platform ON reviews(platform);
CREATE INDEX IF NOT EXISTS idx_reviews_status_unknown ON reviews(status)
  WHERE status IS NULL OR status NOT IN ('待处理','已处理','已忽略');
)SQL";

const std::string_view kGenerateStatsSql = R"SQL(
CREATE TABLE IF NOT EXISTS generate_stats (
  id TEXT PRIMARY KEY,
  review_id TEXT NOT NULL REFERENCES reviews(id),
  attempts INTEGER NOT NULL,
  total_ms INTEGER NOT NULL,
  passed_first_try INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_genstats_created ON generate_stats(created_at);
)SQL";

namespace {
// The tables after `reviews` in the main batch, but generate_stats.
constexpr std::string_view kReviewDependentsSql = R"SQL(
CREATE TABLE IF NOT EXISTS review_dimensions (
  id TEXT PRIMARY KEY,
  review_id TEXT NOT NULL REFERENCES reviews(id) ON DELETE CASCADE,
  dim TEXT CHECK(dim IN ('口味','包装','配送','服务','性价比','环境')),
  polarity TEXT CHECK(polarity IN ('正','负','中')),
  tag TEXT
);
CREATE INDEX IF NOT EXISTS idx_rd_review ON review_dimensions(review_id);
CREATE INDEX IF NOT EXISTS idx_rd_dim ON review_dimensions(dim);
CREATE INDEX IF NOT EXISTS idx_rd_negative ON review_dimensions(review_id, dim, polarity) WHERE polarity='负';

CREATE TABLE IF NOT EXISTS internal_todo (
  id TEXT PRIMARY KEY,
  review_id TEXT NOT NULL REFERENCES reviews(id),
  action TEXT,
  detail TEXT,
  status TEXT DEFAULT '待处理' CHECK(status IN ('待处理','已处理','已忽略')),
  created_at INTEGER,
  done_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_internal_todo_review ON internal_todo(review_id);
CREATE INDEX IF NOT EXISTS idx_internal_todo_status ON internal_todo(status);
CREATE INDEX IF NOT EXISTS idx_internal_todo_status_unknown ON internal_todo(status)
  WHERE status IS NULL OR status NOT IN ('待处理','已处理','已忽略');


CREATE TABLE IF NOT EXISTS merchant_reply_library (
  id TEXT PRIMARY KEY,
  review_id TEXT REFERENCES reviews(id),
  text TEXT NOT NULL,
  main_type TEXT,
  is_merchant_added INTEGER DEFAULT 1,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_rl_created ON merchant_reply_library(created_at);

CREATE TABLE IF NOT EXISTS industry_benchmark (
  category TEXT,
  dim TEXT,
  avg_score REAL
);
CREATE INDEX IF NOT EXISTS idx_bench_cat ON industry_benchmark(category, dim);
)SQL";
}  // namespace

std::string review_tables_sql() {
  std::string sql = "\nCREATE TABLE IF NOT EXISTS reviews (\n";
  sql += kReviewsColumnsSql;
  sql += "\n);";
  sql += kReviewsIndexesSql;
  sql += kReviewDependentsSql;
  sql += kGenerateStatsSql;
  return sql;
}

}  // namespace velmora
