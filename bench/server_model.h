// Benchmark support: a data model of plain object types, stored and
// committed over the API of a running server. Each type gets the columns it
// is given, with ids counted up from 1 across the model, and one preferred
// mask "<type>_all" that shows and edits every column.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "book_fixture.h"

namespace vyro::bench {

class ServerModel {
 public:
  // Adds the object type with its columns, each a (name, type) pair.
  ServerModel& Add(const std::string& type,
                   const std::vector<std::pair<std::string, std::string>>& columns) {
    const std::string table = std::to_string(++tables_);
    std::string cols, fields;
    for (const auto& [name, kind] : columns) {
      const std::string id = std::to_string(++columns_);
      cols += std::string(cols.empty() ? "" : ", ") + R"({"kind": "column", "name": ")" + name +
              R"(", "type": ")" + kind + R"(", "column_id": )" + id + "}";
      fields += std::string(fields.empty() ? "" : ", ") + R"({"kind": "field", "column_id": )" +
                id + R"(, "edit": {"mode": "edit"}, "output": {"detail": true}})";
    }
    schema_ += std::string(schema_.empty() ? "" : ", ") + R"({"name": ")" + type +
               R"(", "table_id": )" + table + R"(, "columns": [)" + cols + "]}";
    masks_ += std::string(masks_.empty() ? "" : ", ") + R"({"name": ")" + type +
              R"(_all", "table_id": )" + table + R"(, "is_preferred": true, "fields": [)" + fields +
              "]}";
    return *this;
  }

  // Stores the model and its masks as root and commits them; query holds
  // further parameters of the commit, such as "&reindex=skip".
  void Commit(books::Api& root, const std::string& query = "") const {
    root.Must("POST", "/api/v1/schema/user/HEAD",
              R"({"version": 1, "based_on_version": 0, "max_table_id": )" +
                  std::to_string(tables_) + R"(, "max_column_id": )" + std::to_string(columns_) +
                  R"(, "tables": [)" + schema_ + "]}");
    root.Must("POST", "/api/v1/mask/HEAD", R"({"max_mask_id": 0, "masks": [)" + masks_ + "]}");
    root.Must("POST", "/api/v1/schema/commit?confirm=yes" + query);
  }

 private:
  int tables_ = 0, columns_ = 0;
  std::string schema_, masks_;
};

}  // namespace vyro::bench
