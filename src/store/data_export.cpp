/*
 * Gathers eight tables into plain row structs, writes them as one JSON document, seals it and puts
 * it on disk. export_vlmdata calls build_export_document, which holds the DbState lock only while
 * read_export_rows fills ExportRows; serialize_document then works on those copies. For each table
 * whose SELECT is spelled out here, the statement and its row reader must agree on column order,
 * and profit orders also depend on two key tables. The first failed statement or row ends the
 * export before a file is touched.
 */
#include "store/data_export.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "core/sealed_pack.h"
#include "formats/whole_file.h"
#include "store/profile.h"
#include "store/profile_store.h"
#include "store/shop_knowledge.h"
#include "store/shop_knowledge_store.h"
#include "util/json.h"
#include "util/time.h"
#include "workbench/review_record.h"

namespace velmora {

namespace {

constexpr std::int64_t kExportSchemaVersion = 1;
constexpr std::string_view kAppVersion = "2.0.0";

// These statements have no ORDER BY, so rows come out in whatever order SQLite yields them. The
// column order is fixed by the row readers, which go by position and not by name.
constexpr std::string_view kSelectThemes = "SELECT review_id, theme, sentiment, created_at FROM review_themes";
constexpr std::string_view kSelectDimensions = "SELECT review_id, dim, polarity, tag FROM review_dimensions";
// Twenty-one columns: three texts, eight amounts, two texts, seven figures and the recalculation
// time. read_profit_order_row takes them in exactly this grouping, so a column added inside a
// group also changes an array length and a key table.
constexpr std::string_view kSelectProfitOrders =
    "SELECT platform, order_id_platform, order_time, order_amount, merchant_revenue,platform_fee, delivery_fee, "
    "packing_fee, discount_amount, marketing_fee, refund_amount,order_status, items_json, material_cost, "
    "delivery_cost, marketing_cost, gross_profit,gross_margin, fixed_allocation, net_profit, recalculated_at FROM "
    "profit_orders";
constexpr std::string_view kSelectCostSettings =
    "SELECT merchant_id, platform, monthly_marketing_fee, food_cost_rate, monthly_fixed_cost, updated_at FROM "
    "cost_settings";
constexpr std::string_view kSelectDishes =
    "SELECT name, category, material_cost, packing_cost, unit, estimated FROM dishes";

struct ThemeRow {
  std::string review_id;
  std::string theme;
  std::string sentiment;  // the stored value's text form: "-1", "0", "1"
  std::int64_t created_at = 0;
};

struct DimensionRow {
  std::string review_id;
  std::string dim;
  std::string polarity;
  std::optional<std::string> tag;
};

// The two arrays hold runs of adjacent columns, so one loop can write each run beside its key
// table. recalculated_at is optional and becomes null in the JSON when the column is NULL.
struct ProfitOrderRow {
  std::string platform;
  std::string order_id_platform;
  std::string order_time;
  double amounts[8] = {};  // order_amount … refund_amount, in column order
  std::string order_status;
  std::string items_json;
  double figures[7] = {};  // material_cost … net_profit, in column order
  std::optional<std::int64_t> recalculated_at;
};

// Index i names amounts[i]: amounts[0] is written as order_amount and amounts[7] as refund_amount.
// Swapping two names here but not in the SELECT would put values under the wrong keys with no
// error.
constexpr std::string_view kAmountKeys[8] = {"order_amount", "merchant_revenue", "platform_fee",  "delivery_fee",
                                             "packing_fee",  "discount_amount",  "marketing_fee", "refund_amount"};
constexpr std::string_view kFigureKeys[7] = {"material_cost", "delivery_cost",    "marketing_cost", "gross_profit",
                                             "gross_margin",  "fixed_allocation", "net_profit"};

struct CostSettingRow {
  std::string merchant_id;
  std::string platform;
  double monthly_marketing_fee = 0;
  double food_cost_rate = 0;
  double monthly_fixed_cost = 0;
  std::int64_t updated_at = 0;
};

struct DishRow {
  std::string name;
  std::string category;
  double material_cost = 0;
  double packing_cost = 0;
  std::string unit;
  std::int64_t estimated = 0;
};

// Everything the eight statements read.
struct ExportRows {
  std::optional<StoreProfile> store;
  std::vector<ReviewRecord> reviews;
  std::vector<ShopKbEntry> shop_kb;
  std::vector<ThemeRow> themes;
  std::vector<DimensionRow> dimensions;
  std::vector<ProfitOrderRow> orders;
  std::vector<CostSettingRow> cost_settings;
  std::vector<DishRow> dishes;
};

// Returns column i as text whether it is stored as text or as a number;
// NULL and blobs are refused like any required text column.
Result<std::string> text_form(const Statement& row, int i) {
  // The type is asked for first because sqlite3_column_text converts a numeric value, after which
  // SQLite no longer defines what the type call returns.
  int type = row.column_type(i);
  if (type == SQLITE_TEXT || type == SQLITE_NULL || type == SQLITE_BLOB) return row.text(i);
  // Only integers and floats get here. The text call must come before the byte count, which then
  // measures the converted text: a stored -1 gives "-1" and a length of 2. The bytes are copied at
  // once, since SQLite may free them at the next step.
  const unsigned char* p = sqlite3_column_text(row.raw(), i);
  int n = sqlite3_column_bytes(row.raw(), i);
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

// Runs one statement and reads each row with `read`, appending to `out`.
template <typename T, typename Read>
Result<void> read_all(Database& db, std::string_view sql, std::vector<T>& out, Read read) {
  // A row that fails to read stops the loop, and rows already appended stay in `out`;
  // read_export_rows then returns the error, so they are dropped with the rest.
  ASSIGN_OR_RETURN(auto st, db.prepare(sql));
  return st.for_each_row([&](Statement& row) -> Result<void> {
    ASSIGN_OR_RETURN(auto value, read(row));
    out.push_back(std::move(value));
    return {};
  });
}

// Row readers, one a table, columns in the order their statement selects them.
Result<ThemeRow> read_theme_row(const Statement& r) {
  ThemeRow t;
  ASSIGN_OR_RETURN(t.review_id, r.text(0));
  ASSIGN_OR_RETURN(t.theme, r.text(1));
  ASSIGN_OR_RETURN(t.sentiment, text_form(r, 2));
  ASSIGN_OR_RETURN(t.created_at, r.int64(3));
  return t;
}
Result<DimensionRow> read_dimension_row(const Statement& r) {
  DimensionRow d;
  RETURN_IF_ERROR(r.read_columns(d.review_id, d.dim, d.polarity, d.tag));
  return d;
}
Result<ProfitOrderRow> read_profit_order_row(const Statement& r) {
  ProfitOrderRow o;
  // Each array argument takes as many columns as it has elements. Counting from 0, amounts covers
  // columns 3 to 10, order_status and items_json are 11 and 12, figures covers 13 to 19 and
  // recalculated_at is 20.
  RETURN_IF_ERROR(r.read_columns(o.platform, o.order_id_platform, o.order_time, o.amounts, o.order_status, o.items_json,
                                 o.figures, o.recalculated_at));
  return o;
}
Result<CostSettingRow> read_cost_setting_row(const Statement& r) {
  CostSettingRow c;
  RETURN_IF_ERROR(r.read_columns(c.merchant_id, c.platform, c.monthly_marketing_fee, c.food_cost_rate,
                                 c.monthly_fixed_cost, c.updated_at));
  return c;
}
Result<DishRow> read_dish_row(const Statement& r) {
  DishRow d;
  RETURN_IF_ERROR(r.read_columns(d.name, d.category, d.material_cost, d.packing_cost, d.unit, d.estimated));
  return d;
}

// Returns "<columns> FROM <table>".
std::string select_from(std::string_view columns, std::string_view table) {
  std::string sql;
  // The 6 is the length of " FROM ". No SELECT is added, so the column list passed in has to begin
  // with it.
  sql.reserve(columns.size() + table.size() + 6);
  sql.append(columns).append(" FROM ").append(table);
  return sql;
}

Result<ExportRows> read_export_rows(Database& db) {
  ExportRows rows;
  ASSIGN_OR_RETURN(rows.store, read_store_profile(db));
  {
    ASSIGN_OR_RETURN(auto st, db.prepare(select_from(kReviewSelectList, "reviews")));
    ASSIGN_OR_RETURN(rows.reviews, read_review_rows(st));
  }
  // Uses the shop knowledge store's own row reader, so the entries have the same fields as in
  // list_shop_kb.
  RETURN_IF_ERROR(read_all(db, select_from(kShopKbSelectList, "shop_kb"), rows.shop_kb, read_shop_kb_row));
  RETURN_IF_ERROR(read_all(db, kSelectThemes, rows.themes, read_theme_row));
  RETURN_IF_ERROR(read_all(db, kSelectDimensions, rows.dimensions, read_dimension_row));
  RETURN_IF_ERROR(read_all(db, kSelectProfitOrders, rows.orders, read_profit_order_row));
  RETURN_IF_ERROR(read_all(db, kSelectCostSettings, rows.cost_settings, read_cost_setting_row));
  RETURN_IF_ERROR(read_all(db, kSelectDishes, rows.dishes, read_dish_row));
  return rows;
}

// Member writers: a comma unless first, the key (a fixed ASCII name), the value.
void key(std::string& out, bool first, std::string_view name) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}
void put_int(std::string& out, bool first, std::string_view name, std::int64_t v) {
  key(out, first, name);
  out += std::to_string(v);
}
void put_number(std::string& out, bool first, std::string_view name, double v) {
  key(out, first, name);
  json_write_number(out, v);
}
// A missing value is written as null rather than left out, so every dimension object has the same
// four members.
void put_opt_text(std::string& out, bool first, std::string_view name, const std::optional<std::string>& v) {
  key(out, first, name);
  if (v)
    json_write_string(out, *v);
  else
    out += "null";
}

// Appends a JSON array with one object per item, written by `write`.
template <typename T, typename Write>
void put_list(std::string& out, std::string_view name, const std::vector<T>& items, Write write) {
  // A comma always goes before the key, so a list cannot be the first member of its object. An
  // empty vector still writes the name, with [].
  key(out, false, name);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    // The braces are written here, so `write` adds members only and must pass true as `first` for
    // its first one; it reaches the same `out` through its capture.
    out += '{';
    write(items[i]);
    out += '}';
  }
  out += ']';
}

// Appends straight to one string instead of building a JSON tree, so correct commas depend on the
// `first` flags: schema_version alone passes true at the top level.
std::string serialize_document(const ExportRows& rows, std::int64_t exported_at) {
  std::string out;
  out.reserve(128);
  out += '{';
  put_int(out, true, "schema_version", kExportSchemaVersion);
  put_int(out, false, "exported_at", exported_at);
  json_write_str_field(out, false, "app_version", kAppVersion);
  key(out, false, "store");
  // The same writer answers get_store_profile, so a change to its output changes the export too.
  // Without a saved profile the member is "store":null.
  write_store_profile(out, rows.store);
  key(out, false, "reviews");
  serialize_review_list(rows.reviews, out);
  key(out, false, "shop_kb");
  write_shop_kb_entries(out, rows.shop_kb);
  put_list(out, "review_themes", rows.themes, [&](const ThemeRow& t) {
    json_write_str_field(out, true, "review_id", t.review_id);
    json_write_str_field(out, false, "theme", t.theme);
    json_write_str_field(out, false, "sentiment", t.sentiment);
    put_int(out, false, "created_at", t.created_at);
  });
  put_list(out, "review_dimensions", rows.dimensions, [&](const DimensionRow& d) {
    json_write_str_field(out, true, "review_id", d.review_id);
    json_write_str_field(out, false, "dim", d.dim);
    json_write_str_field(out, false, "polarity", d.polarity);
    put_opt_text(out, false, "tag", d.tag);
  });
  put_list(out, "profit_orders", rows.orders, [&](const ProfitOrderRow& o) {
    json_write_str_field(out, true, "platform", o.platform);
    json_write_str_field(out, false, "order_id_platform", o.order_id_platform);
    json_write_str_field(out, false, "order_time", o.order_time);
    for (int i = 0; i < 8; ++i) put_number(out, false, kAmountKeys[i], o.amounts[i]);
    json_write_str_field(out, false, "order_status", o.order_status);
    // Goes out as a JSON string, not as nested JSON: a stored [1] appears as "[1]", and a reader
    // has to parse it a second time.
    json_write_str_field(out, false, "items_json", o.items_json);
    for (int i = 0; i < 7; ++i) put_number(out, false, kFigureKeys[i], o.figures[i]);
    key(out, false, "recalculated_at");
    out += o.recalculated_at ? std::to_string(*o.recalculated_at) : std::string("null");
  });
  put_list(out, "cost_settings", rows.cost_settings, [&](const CostSettingRow& c) {
    json_write_str_field(out, true, "merchant_id", c.merchant_id);
    json_write_str_field(out, false, "platform", c.platform);
    put_number(out, false, "monthly_marketing_fee", c.monthly_marketing_fee);
    put_number(out, false, "food_cost_rate", c.food_cost_rate);
    put_number(out, false, "monthly_fixed_cost", c.monthly_fixed_cost);
    put_int(out, false, "updated_at", c.updated_at);
  });
  put_list(out, "dishes", rows.dishes, [&](const DishRow& d) {
    json_write_str_field(out, true, "name", d.name);
    json_write_str_field(out, false, "category", d.category);
    put_number(out, false, "material_cost", d.material_cost);
    put_number(out, false, "packing_cost", d.packing_cost);
    json_write_str_field(out, false, "unit", d.unit);
    put_int(out, false, "estimated", d.estimated);
  });
  out += '}';
  return out;
}

}  // namespace

Result<DataExportDocument> build_export_document(DbState& state) {
  // Declared outside the block so that the rows outlive the lock, which ends at the closing brace,
  // or earlier when a read fails and the macro returns.
  ExportRows rows;
  {
    auto db = state.lock();
    ASSIGN_OR_RETURN(rows, read_export_rows(*db));
  }
  DataExportDocument doc;
  doc.json = serialize_document(rows, unix_now());
  doc.review_count = static_cast<std::int64_t>(rows.reviews.size());
  doc.kb_count = static_cast<std::int64_t>(rows.shop_kb.size());
  doc.profit_count = static_cast<std::int64_t>(rows.orders.size());
  return doc;
}

Result<DataExportResult> export_vlmdata(DbState& state, const std::string& save_path) {
  ASSIGN_OR_RETURN(auto doc, build_export_document(state));
  PackBytes sealed = seal_pack(pack_bytes_of(doc.json));
  DataExportResult result;
  // Has to be computed before the document is emptied below: 1000 bytes of JSON give 1055 with the
  // 55-byte seal.
  result.bytes = static_cast<std::int64_t>(doc.json.size() + kPackHeaderSize);
  doc.json = std::string();  // the sealed bytes are all that is needed now
  auto written = replace_file(save_path, std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
  // The message joins the path with the reason from replace_file. Counts are filled in only after
  // this check, so they are reported only for a file that was written.
  if (!written) return fail(AppError::io_error("写入文件失败（" + save_path + "）：" + written.error()));
  result.review_count = doc.review_count;
  result.kb_count = doc.kb_count;
  result.profit_count = doc.profit_count;
  result.saved_path = save_path;
  return result;
}

// saved_path goes through the string writer, since a Windows path holds backslashes that JSON
// needs escaped.
std::string data_export_result_json(const DataExportResult& r) {
  std::string out = "{";
  put_int(out, true, "bytes", r.bytes);
  put_int(out, false, "review_count", r.review_count);
  put_int(out, false, "kb_count", r.kb_count);
  put_int(out, false, "profit_count", r.profit_count);
  json_write_str_field(out, false, "saved_path", r.saved_path);
  out += '}';
  return out;
}

}  // namespace velmora
