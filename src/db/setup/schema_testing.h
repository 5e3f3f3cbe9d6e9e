// Test support: the schema of a new database, exactly as set-up creates it
// from the embedded creation script, so that tests never keep copies of
// table definitions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include <boost/json/object.hpp>

#include "db/setup/scripts.h"

namespace vyro::setup::testing {

// The rendered creation script for PostgreSQL (pg) or SQLite.
inline std::string SchemaScript(bool pg) {
  return RenderScript(ScriptSet::Embedded(), "resources/initdb.sql",
                      ScriptData(pg ? "postgres" : "sqlite3", boost::json::object(), nullptr));
}

// The creation script for the driver ("postgres" or "sqlite3"), as the
// set-up script of a test database.
inline std::string DriverSchema(const std::string& driver) {
  return SchemaScript(driver == "postgres");
}

// Statements that store one tag group (id 1) holding tags of the ids, for
// tests whose rows name tags (tag filters, tag targets).
inline std::string TagRows(std::initializer_list<int64_t> ids) {
  std::string sql =
      "INSERT INTO taggroup (id, created_at, displayname, type) VALUES (1, CURRENT_TIMESTAMP, "
      "'{}', 'checkbox');";
  for (int64_t id : ids) {
    sql +=
        "INSERT INTO tag (id, created_at, taggroup_id, displayname, description, type, "
        "displaytype, frontend_prefs) VALUES (" +
        std::to_string(id) + ", CURRENT_TIMESTAMP, 1, '{}', '{}', 'individual', 'facet', '{}');";
  }
  return sql;
}

// Statements that store bare original file rows of the ids, for tests whose
// rows name files (values, system files).
inline std::string FileRows(std::initializer_list<int64_t> ids) {
  std::string sql;
  for (int64_t id : ids) {
    sql +=
        "INSERT INTO file (id, created_at, extension, mimetype, version_name, produce_hash, "
        "status, status_message, object_ids, is_original) VALUES (" +
        std::to_string(id) +
        ", CURRENT_TIMESTAMP, 'png', 'image/png', '', '', 'done', '', '[]', TRUE);";
  }
  return sql;
}

// The statement that stores the root of the collection tree ("system:root",
// id 1000, owned by user 1), below which a login gives each user a
// collection of his own; the base data of an instance holds it.
inline std::string RootCollectionRow() {
  return "INSERT INTO collection (id, created_at, version, children_allowed, objects_allowed, "
         "is_system_collection, reference, owner_user_id, private_acl, pin_code, uuid) VALUES "
         "(1000, CURRENT_TIMESTAMP, 1, TRUE, FALSE, TRUE, 'system:root', 1, FALSE, '', 'root-u')";
}

// Statements that store users of the ids (type "email", UUID "u<id>",
// login "login<id>"), each owned by the first of them, for tests whose rows
// name owners or members.
inline std::string UserRows(std::initializer_list<int64_t> ids) {
  std::string sql;
  const std::string owner = ids.size() == 0 ? "" : std::to_string(*ids.begin());
  for (int64_t id : ids) {
    const std::string n = std::to_string(id);
    sql +=
        "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
        "owner_user_id) VALUES (" +
        n + ", CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'email', 'u" + n + "', 'login" + n + "', " +
        owner + ");";
  }
  return sql;
}

// One stored object version for tests that count or query object rows.
struct ObjectRow {
  int64_t Id = 0;
  int64_t SystemObjectId = 0;
  int64_t TableApiId = 0;
  bool Latest = true;
  bool Deleted = false;
};

// Statements that store the object rows, each as version <Id> of object
// <SystemObjectId> in the newest stored version of its table. What the rows
// must refer to and the database lacks is added first: an owner user, and
// a table of that API id in an uncommitted data model version 0 (which
// changes neither HEAD nor CURRENT).
inline std::string ObjectRows(std::initializer_list<ObjectRow> rows) {
  std::string sql =
      "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
      "owner_user_id) SELECT 900001, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'system', "
      "'object-owner', 'object-owner', 900001 WHERE NOT EXISTS (SELECT 1 FROM \"user\");";
  for (const ObjectRow& r : rows) {
    const std::string table = std::to_string(r.TableApiId);
    sql +=
        "INSERT INTO datamodel (id, version, based_on_version, max_mask_id, max_table_id, "
        "max_column_id, created_at) SELECT 900001, 0, 0, 0, 0, 0, CURRENT_TIMESTAMP WHERE NOT "
        "EXISTS (SELECT 1 FROM datamodel WHERE id = 900001) AND NOT EXISTS (SELECT 1 FROM "
        "\"table\" WHERE api_id = " +
        table +
        ");"
        "INSERT INTO \"table\" (id, datamodel_id, api_id, position, name, pool, acl, tags, "
        "hierarchical, polyhierarchical, main_search, unique_keys) SELECT 900000 + " +
        table + ", 900001, " + table + ", " + table + ", 'objects_" + table +
        "', FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, '[]' WHERE NOT EXISTS (SELECT 1 FROM "
        "\"table\" WHERE api_id = " +
        table + ");";
    sql +=
        "INSERT INTO object (id, datamodel_id, table_api_id, system_object_id, version, "
        "private_acl, latest_version, object_id, owner_user_id, created_at, deleted_at, comment, "
        "comment_deleted, uuid) SELECT " +
        std::to_string(r.Id) + ", t.datamodel_id, " + table + ", " +
        std::to_string(r.SystemObjectId) + ", " + std::to_string(r.Id) + ", FALSE, " +
        (r.Latest ? "TRUE" : "FALSE") + ", " + std::to_string(r.SystemObjectId) +
        ", (SELECT MIN(id) FROM \"user\"), CURRENT_TIMESTAMP, " +
        (r.Deleted ? "CURRENT_TIMESTAMP" : "NULL") + ", '', '', 'uuid-" +
        std::to_string(r.SystemObjectId) + "' FROM \"table\" t WHERE t.api_id = " + table +
        " ORDER BY t.datamodel_id DESC LIMIT 1;";
  }
  return sql;
}

// Statements that store one text value row per column API id in the object
// version with the row id.
inline std::string TextValueRows(int64_t objectRowId, std::initializer_list<int64_t> columns) {
  std::string sql;
  for (int64_t c : columns) {
    sql +=
        "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, text) SELECT "
        "COALESCE(MAX(v.id), 0) + 1, o.id, o.datamodel_id, " +
        std::to_string(c) + ", 1, 'x' FROM object o LEFT JOIN value v ON TRUE WHERE o.id = " +
        std::to_string(objectRowId) + " GROUP BY o.id, o.datamodel_id;";
  }
  return sql;
}

}  // namespace vyro::setup::testing
