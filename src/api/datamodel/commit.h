// datamodel commit: HEAD becomes the committed CURRENT version, after the
// comparison with CURRENT and, where the changes cost a reindex or a
// re-check of unique constraints, the caller's confirmation; the
// object-type registry (tables "objecttype", "current_mask",
// "current_column") follows the committed tables.
//
// Commit runs in the caller's write transaction (in the context) and
// writes nothing when it throws; the caller rolls back.
#pragma once

#include <vector>

#include "api/datamodel/datamodel.h"
#include "loca/language.h"

namespace vyro::datamodel {

struct CommitOpts {
  bool Reindex = false;                          // for the caller: a full reindex follows
  bool ReindexBlockFrontend = false;             // for the caller: the reindex blocks the front end
  bool Confirm = false;                          // the client confirmed the tasks
  std::vector<loca::LanguageTag> FrontendLangs;  // languages of the task texts
};

// The commit options of a request's query text: "reindex" present and not
// "skip", "reindex" = "reindex_block", "confirm" = "yes" (exact texts).
CommitOpts CommitOptsFromQuery(std::string_view rawQuery);

// Registry rows.
struct CurrentMask {
  int64_t ObjecttypeId = 0;
  int64_t MaskApiId = 0;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("ObjecttypeId", &CurrentMask::ObjecttypeId).Column("objecttype_id"),
        Field("MaskApiId", &CurrentMask::MaskApiId).Column("mask_api_id"));
  }
};

struct CurrentColumn {
  int64_t ObjecttypeId = 0;
  int64_t ColumnApiId = 0;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("ObjecttypeId", &CurrentColumn::ObjecttypeId).Column("objecttype_id"),
        Field("ColumnApiId", &CurrentColumn::ColumnApiId).Column("column_api_id"));
  }
};

}  // namespace vyro::datamodel
