// The data export: the merchant's whole data set (store profile, reviews,
// shop knowledge, review themes and dimensions, profit orders, cost settings,
// dishes) as one compact UTF-8 JSON document, sealed with the build's pack
// key and written to the file the merchant chose. Nothing reads it back.
//
// All reads happen under one DbState lock, so the lists agree with each
// other; building, sealing and writing the file run without it.
#pragma once

#include <cstdint>
#include <string>

#include "core/app.h"
#include "core/error.h"

namespace velmora {

// The command's answer.
struct DataExportResult {
  std::int64_t bytes = 0;  // size of the written file: the document plus the 55-byte seal
  std::int64_t review_count = 0;
  std::int64_t kb_count = 0;
  std::int64_t profit_count = 0;
  std::string saved_path;
};

// The export document as it is sealed, with its row counts.
struct DataExportDocument {
  std::string json;
  std::int64_t review_count = 0;
  std::int64_t kb_count = 0;
  std::int64_t profit_count = 0;
};

// Returns the export document of the database's current content.
Result<DataExportDocument> build_export_document(DbState& state);

// Writes the sealed export to save_path, replacing any file there only once
// the new one is complete.
Result<DataExportResult> export_vlmdata(DbState& state, const std::string& save_path);

// Returns {"bytes":…,"review_count":…,"kb_count":…,"profit_count":…,"saved_path":…}.
std::string data_export_result_json(const DataExportResult& result);

}  // namespace velmora
