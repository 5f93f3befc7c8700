// Reply templates (话术): local ones that the merchant writes (locked 0) and
// head-office ones that arrive in template packs (locked 1). A head-office
// template is never deleted, and an edit changes only its text.
//
// The functions lock DbState only around their own statements and may be
// called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/error.h"
#include "store/template_store.h"
#include "util/json.h"

namespace velmora {

// The record of save_store_template ("struct StoreTemplateUpsert") and of
// update_store_template ("struct StoreTemplateEdit"): id, kind, value.
struct StoreTemplateInput {
  std::string id;
  std::string kind;
  std::string value;
};

// Reads the record named `record` from an object or a three-string array.
std::expected<StoreTemplateInput, std::string> deserialize_store_template_input(const Json& value,
                                                                                std::string_view record);

// Returns every template: head-office first, then by kind and id.
Result<std::vector<StoreTemplate>> list_store_templates(DbState& state);
// Creates or replaces a template and returns its id (a new UUID for a blank id).
Result<std::string> save_store_template(DbState& state, const StoreTemplateInput& input);
// Changes a template's kind and value, or only the value of a head-office one.
Result<void> update_store_template(DbState& state, const StoreTemplateInput& edit);
// Deletes a local template.
Result<void> delete_store_template(DbState& state, std::string_view id);

// Returns the JSON array of the templates.
std::string store_templates_json(const std::vector<StoreTemplate>& templates);

}  // namespace velmora
