// The statements over reply templates (`store_templates`): local ones the
// merchant writes (locked 0) and head-office ones from template packs
// (locked 1).
//
// Every function takes the open connection; the caller holds the DbState lock
// for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// One stored template, as listed.
struct StoreTemplate {
  std::string id;
  std::string kind;
  std::string value;
  std::int64_t locked = 0;
};

// Returns every template: head-office first, then by kind and id.
Result<std::vector<StoreTemplate>> list_template_rows(Database& db);

// Returns the `locked` of the template with exactly this id, or none when
// there is no such template.
Result<std::optional<std::int64_t>> read_template_locked(Database& db, std::string_view id);

// Inserts a local template, or changes the kind and value of the one with this id.
Result<void> upsert_local_template(Database& db, std::string_view id, std::string_view kind, std::string_view value,
                                   std::int64_t now);
// Changes only the value of a template.
Result<void> update_template_value(Database& db, std::string_view id, std::string_view value);
// Changes the kind and the value of a template.
Result<void> update_template_kind_value(Database& db, std::string_view id, std::string_view kind,
                                        std::string_view value);
// Deletes the template with this id; no template is no error.
Result<void> delete_template_row(Database& db, std::string_view id);

// Writes head-office templates one after another with one prepared
// statement; lives inside the caller's locked section.
class HeadOfficeTemplateWriter {
 public:
  // Returns the writer with its statement prepared.
  static Result<HeadOfficeTemplateWriter> open(Database& db);
  // Inserts the template as a head-office one, or replaces the kind, value
  // and import time of the one with this id.
  Result<void> write(std::string_view id, std::string_view kind, std::string_view value, std::int64_t now);

 private:
  explicit HeadOfficeTemplateWriter(Statement st) : st_(std::move(st)) {}
  Statement st_;
};

}  // namespace velmora
