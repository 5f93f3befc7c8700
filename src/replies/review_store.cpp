/*
 * Writes reviews and their dependent rows with prepared statements, and reads back the keys an
 * import compares against. A generated review goes through store_generated_review, which opens a
 * transaction, inserts the parent row, then adds token usage, dimensions, to-dos and stats before
 * it commits. An import works inside the caller's transaction: for_each_stored_review_key supplies
 * the stored keys, and ImportedReviewWriter runs open, then the inserts, then finish. The SQL
 * texts and the bind calls are tied together only by parameter number, so a change to one must be
 * made in the other.
 */
#include "replies/review_store.h"

#include <limits>

#include "chat/providers.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

// The ten parameters are bound by number in ImportedReviewWriter::insert_review. Columns not named
// here, such as reply_text and batch_id, take the table's defaults.
const std::string_view kInsertImportedReviewSql =
    "INSERT INTO reviews (id, source, customer_name, stars, main_type, sub_type, emotion,\n"
    "             type_conflict, raw_text, platform, status, created_at)\n"
    "             VALUES (?1,'excel',?2,?3,?4,?5,?6,?7,?8,?9,'待处理',?10)";

// Same columns and parameter order as kInsertDimension below, so a change to the table has to
// reach both.
const std::string_view kInsertImportedDimensionSql =
    "INSERT INTO review_dimensions (id, review_id, dim, polarity, tag)\n"
    "                 VALUES (?1,?2,?3,?4,?5)";

namespace {

// bind_text_review serves this statement and the next one, so both must keep the same numbering.
// The NULL, status and 0 literals take no parameter: stars is the fourth column but parameter ?2.
constexpr std::string_view kInsertTypedReviewSql =
    "INSERT INTO reviews (id, source_image, customer_name, stars, main_type, sub_type, emotion,\n"
    "         type_conflict, raw_text, reply_text, platform, status, is_pending,\n"
    "         first_generated_at, model_used, tokens_used, created_at)\n"
    "         VALUES (?1,NULL,NULL,?2,?3,?4,?5,?6,?7,?8,?9,'待处理',0,?10,?11,?12,?13)";

constexpr std::string_view kInsertPastedLineReviewSql =
    "INSERT INTO reviews (id, batch_id, customer_name, stars, main_type, sub_type, emotion,\n"
    "             type_conflict, raw_text, reply_text, platform, status, is_pending,\n"
    "             first_generated_at, model_used, tokens_used, created_at)\n"
    "             VALUES (?1,NULL,NULL,?2,?3,?4,?5,?6,?7,?8,?9,'待处理',0,?10,?11,?12,?13)";

// Here the batch, image, customer and pending flag are parameters too, which shifts the numbers
// after ?1: stars is ?5 here and ?2 in the two statements above.
constexpr std::string_view kInsertScreenshotReviewSql =
    "INSERT INTO reviews (id, batch_id, source_image, customer_name, stars, main_type, sub_type, emotion,\n"
    "                 type_conflict, raw_text, reply_text, platform, status, is_pending,\n"
    "                 first_generated_at, model_used, tokens_used, created_at)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,'待处理',?13,?14,?15,?16,?17)";

constexpr std::string_view kInsertDimension = "INSERT INTO review_dimensions (id, review_id, dim, polarity, tag)\n"
                                              "             VALUES (?1,?2,?3,?4,?5)";
constexpr std::string_view kInsertTodo =
    "INSERT INTO internal_todo (id, review_id, action, detail, status, created_at)\n"
    "             VALUES (?1,?2,'内部话术隔离',?3,'待处理',?4)";
constexpr std::string_view kInsertStats =
    "INSERT INTO generate_stats (id, review_id, attempts, total_ms, passed_first_try, created_at)\n"
    "         VALUES (?1,?2,?3,?4,?5,?6)";

// for_each_stored_review_key reads these columns by position, 0 to 3, so their order matters.
constexpr std::string_view kStoredKeysSql = "SELECT platform, customer_name, raw_text, created_at FROM reviews";

// Joined unquoted into SQL text, so it has to stay a plain identifier.
constexpr std::string_view kStatsSavepoint = "generate_stats_row";

// SQLite integers are signed 64-bit. A larger value is clamped instead of wrapping to a negative
// one: 9223372036854775808 is stored as 9223372036854775807.
std::int64_t to_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

// first_generated_at: the creation time of a 差 review, NULL otherwise.
std::optional<std::int64_t> first_generated_at(const GeneratedReviewRow& row) {
  return row.main_type == "差" ? std::optional<std::int64_t>(row.created_at) : std::nullopt;
}

// Binds the 13 parameters of the typed and pasted-line statements.
void bind_text_review(Statement& st, const GeneratedReviewRow& row) {
  // The row's batch_id, source_image, customer_name and is_pending are not read here; the two
  // statements fix or omit those columns, so values set there are ignored.
  st.bind(1, row.id).bind(2, row.stars).bind(3, row.main_type).bind(4, row.sub_type);
  st.bind(5, row.emotion).bind(6, row.type_conflict).bind(7, row.raw_text).bind(8, row.reply_text);
  st.bind(9, row.platform).bind(10, first_generated_at(row));
  st.bind(11, row.model_used).bind(12, row.tokens_used).bind(13, row.created_at);
}

// Binds the 17 parameters of the screenshot statement.
void bind_screenshot_review(Statement& st, const GeneratedReviewRow& row) {
  st.bind(1, row.id).bind(2, row.batch_id).bind(3, row.source_image).bind(4, row.customer_name).bind(5, row.stars);
  st.bind(6, row.main_type).bind(7, row.sub_type).bind(8, row.emotion);
  st.bind(9, row.type_conflict).bind(10, row.raw_text).bind(11, row.reply_text);
  st.bind(12, row.platform).bind(13, row.is_pending);
  st.bind(14, first_generated_at(row));
  st.bind(15, row.model_used).bind(16, row.tokens_used).bind(17, row.created_at);
}

}  // namespace

Result<void> insert_generated_review(Database& db, ReviewOrigin origin, const GeneratedReviewRow& row) {
  switch (origin) {
    case ReviewOrigin::Typed:
    case ReviewOrigin::PastedLine: {
      ASSIGN_OR_RETURN(auto st,
                       db.prepare(origin == ReviewOrigin::Typed ? kInsertTypedReviewSql : kInsertPastedLineReviewSql));
      bind_text_review(st, row);
      return st.run();
    }
    case ReviewOrigin::Screenshot: {
      ASSIGN_OR_RETURN(auto st, db.prepare(kInsertScreenshotReviewSql));
      bind_screenshot_review(st, row);
      return st.run();
    }
  }
  // Each enumerator returns inside the switch, so this is reached only by a value outside the
  // enum. A new origin needs its own case and a statement with a matching binder.
  return fail(AppError::unknown("unknown review origin"));
}

Result<void> store_generated_review(Database& db, ReviewOrigin origin, const GeneratedReviewRow& row,
                                    const GenerationOutcome& outcome) {
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  // The parent row goes first because the dependent rows carry its id. Each step returns on error
  // before the commit below.
  RETURN_IF_ERROR(insert_generated_review(db, origin, row));
  // Counted in the same transaction, so tokens are not charged for a review that failed to be
  // stored.
  RETURN_IF_ERROR(add_token_usage(db, outcome.provider_id, outcome.tokens));
  RETURN_IF_ERROR(insert_review_dimensions(db, row.id, row.sub_type));
  RETURN_IF_ERROR(insert_internal_todos(db, row.id, outcome.isolated));
  // Runs last and normally reports success even if its own row fails. An error here means the
  // transaction can no longer be relied on, so the commit must not follow.
  RETURN_IF_ERROR(
      insert_stats_ignoring_failure(db, row.id, outcome.attempts, outcome.elapsed_ms, outcome.passed_first_try));
  return tx.commit();
}

Result<void> insert_review_dimensions(Database& db, std::string_view review_id, std::string_view sub_type) {
  auto tags = parse_dimension_tags(sub_type);
  // A sub type without dimension tags is normal and succeeds without preparing a statement.
  if (tags.empty()) return {};
  ASSIGN_OR_RETURN(auto st, db.prepare(kInsertDimension));
  for (const auto& tag : tags) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before the binds. On the first pass it changes nothing.
    st.reset();
    st.bind(1, uuid_v4()).bind(2, review_id).bind(3, tag.dim).bind(4, tag.polarity).bind(5, tag.tag);
    RETURN_IF_ERROR(st.run());
  }
  return {};
}

Result<void> insert_internal_todos(Database& db, std::string_view review_id,
                                   const std::vector<std::string>& sentences) {
  if (sentences.empty()) return {};
  ASSIGN_OR_RETURN(auto st, db.prepare(kInsertTodo));
  for (const auto& sentence : sentences) {
    st.reset();
    // The time is taken per sentence at insertion, so it can differ from the review's created_at
    // and between rows of one review.
    st.bind(1, uuid_v4()).bind(2, review_id).bind(3, sentence).bind(4, unix_now());
    RETURN_IF_ERROR(st.run());
  }
  return {};
}

Result<void> insert_generate_stats(Database& db, std::string_view review_id, std::uint32_t attempts,
                                   std::uint64_t total_ms, bool passed_first_try) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kInsertStats));
  // The attempt count is widened to the signed type SQLite stores, and the total time goes through
  // to_i64 because its unsigned range is larger.
  st.bind(1, uuid_v4()).bind(2, review_id).bind(3, static_cast<std::int64_t>(attempts));
  st.bind(4, to_i64(total_ms)).bind(5, passed_first_try ? 1 : 0).bind(6, unix_now());
  return st.run();
}

Result<void> insert_stats_ignoring_failure(Database& db, std::string_view review_id, std::uint32_t attempts,
                                           std::uint64_t total_ms, bool passed_first_try) {
  const std::string name(kStatsSavepoint);
  // Without a savepoint the row is skipped: the stats are not worth the review.
  if (!db.exec("SAVEPOINT " + name)) return {};
  auto r = insert_generate_stats(db, review_id, attempts, total_ms, passed_first_try);
  // Releasing merges the stats row into the enclosing transaction. An error from the release
  // itself is passed on.
  if (r) return db.exec("RELEASE " + name);
  // Some SQLite errors, such as a full disk, can roll back the whole transaction. The savepoint
  // and the review's rows are then gone, so the error must reach the caller. Otherwise ROLLBACK TO
  // undoes only the stats row; it leaves the savepoint open, which is why RELEASE follows it.
  if (!db.in_transaction()) return r;
  (void)db.exec("ROLLBACK TO " + name);
  (void)db.exec("RELEASE " + name);
  return {};
}

Result<void> for_each_stored_review_key(
    Database& db, const std::function<void(std::string_view platform, std::string_view name, std::string_view text,
                                           std::int64_t created_at)>& visit) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kStoredKeysSql));
  return st.for_each_row([&](Statement& s) -> Result<void> {
    // Both views start empty and stay so for NULL, so a NULL name and an empty name give the same
    // key. This fits insert_review, which stores an empty name as NULL.
    std::string_view platform, name;
    if (!s.is_null(0)) {
      ASSIGN_OR_RETURN(platform, s.text_view(0));
    }
    if (!s.is_null(1)) {
      ASSIGN_OR_RETURN(name, s.text_view(1));
    }
    ASSIGN_OR_RETURN(auto text, s.text_view(2));
    ASSIGN_OR_RETURN(auto created, s.int64(3));
    visit(platform, name, text, created);
    return {};
  });
}

Result<ImportedReviewWriter> ImportedReviewWriter::open(Database& db) {
  ASSIGN_OR_RETURN(auto review, db.prepare(kInsertImportedReviewSql));
  ASSIGN_OR_RETURN(auto dimension, db.prepare(kInsertImportedDimensionSql));
  return ImportedReviewWriter(std::move(review), std::move(dimension));
}

Result<void> ImportedReviewWriter::insert_review(std::string_view review_id, std::string_view name,
                                                 std::optional<double> stars, const ReviewClassification& cls,
                                                 std::string_view text, std::string_view platform,
                                                 std::int64_t created_at) {
  Statement& st = review_;
  // Ends the previous row's run so that SQLite accepts new bindings.
  st.reset();
  st.bind_unowned(1, review_id);
  // NULL is bound explicitly because a SQLite reset does not clear bindings: skipping the
  // parameter could leave the previous row's name in place.
  if (name.empty()) {
    st.bind(2, std::nullopt);
  } else {
    st.bind_unowned(2, name);
  }
  st.bind(3, stars).bind_unowned(4, cls.main_type).bind_unowned(5, cls.sub_type);
  st.bind(6, emotion_stored_value(cls.emotion)).bind(7, emotion_type_conflict(cls.emotion));
  st.bind_unowned(8, text).bind_unowned(9, platform).bind(10, created_at);
  return st.run();
}

Result<void> ImportedReviewWriter::insert_dimension(std::string_view review_id, const DimensionTag& tag) {
  Statement& st = dimension_;
  // Needs a named variable: bind_unowned keeps no copy, and a temporary would be destroyed before
  // run() reads it.
  const std::string tag_id = uuid_v4();
  st.reset();
  st.bind_unowned(1, tag_id).bind_unowned(2, review_id).bind_unowned(3, tag.dim);
  st.bind_unowned(4, tag.polarity).bind_unowned(5, tag.tag);
  return st.run();
}

void ImportedReviewWriter::finish() {
  // Call this after the last insert, while the texts bound by it still exist.
  review_.reset();
  dimension_.reset();
}

}  // namespace velmora
