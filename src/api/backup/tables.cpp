/*
 * Two fixed lists of table names set the scope of a backup: one gives the tables to dump, with
 * their order and paging, the other the tables left out. Each list is a constant, built on the
 * first call and handed out by const reference. No name stands in both lists, and a change to
 * either has to keep it that way.
 */
#include "api/backup/backup.h"

namespace vyro::backup {

// The position of a row is its place in the dump, so moving a row changes the order, for example
// "pool" and "tag" before "pool_tag". The number is a page size and goes with the key: rows with 0
// have an empty key, rows with a number name "id". With 250000, a "value" table of 600000 rows
// fills two pages and part of a third.
const std::vector<BackupTable>& BackupTables() {
  // In dump order; the paged tables are read in keyset pages by "id".
  static const std::vector<BackupTable> kTables{
      {"sequence", 0, "", true},
      {"location", 0, "", true},
      {"file_queue", 0, "", true},
      {"index_queue", 0, "", true},
      {"systemconfig", 0, "", true},
      {"baseconfig", 0, "", false},
      {"datamodel", 0, "", true},
      {"table", 0, "", false},
      {"column", 0, "", false},
      {"mask", 0, "", false},
      {"field", 0, "", false},
      {"group", 0, "", false},
      {"group_auth_mapping", 0, "", false},
      {"user", 0, "", false},
      {"user_group", 0, "", false},
      {"user_action_code", 0, "", true},
      {"file", 10000, "id", false},
      {"pool", 0, "", false},
      {"taggroup", 0, "", false},
      {"tag", 0, "", false},
      {"pool_tag", 0, "", false},
      {"event", 100000, "id", true},
      {"objecttype", 0, "", false},
      {"objecttype_tag", 0, "", false},
      {"objecttype_tagfilter", 0, "", false},
      {"objecttype_standard_mask", 0, "", false},
      {"current_column", 0, "", false},
      {"current_mask", 0, "", false},
      {"pool_standard_mask", 0, "", false},
      {"object", 100000, "id", false},
      {"object_publish", 0, "", false},
      {"object_system_tag", 0, "", false},
      {"object_tag", 0, "", false},
      {"object_unique", 0, "", false},
      {"term", 100000, "id", false},
      {"object_term", 500000, "id", true},
      {"mapping", 0, "", false},
      {"mapping_field", 0, "", false},
      {"mapping_field_ambrel", 0, "", false},
      {"collection", 0, "", false},
      {"collection_create_object_tag", 0, "", false},
      {"collection_create_object", 0, "", false},
      {"collection_object", 0, "", false},
      {"export", 0, "", false},
      {"export_field", 0, "", false},
      {"export_transport", 0, "", true},
      {"export_file", 0, "", true},
      {"transition", 0, "", false},
      {"transition_action", 0, "", true},
      {"transition_objecttype", 0, "", false},
      {"transition_tagfilter", 0, "", false},
      {"transition_who", 0, "", false},
      {"right_preset", 0, "", false},
      {"right", 100000, "id", false},
      {"right_tagfilter", 0, "", false},
      {"columnfilter", 0, "", false},
      {"columnfilter_who", 0, "", false},
      {"columnfilter_column", 0, "", false},
      {"message", 0, "", false},
      {"message_group", 0, "", false},
      {"message_confirm", 0, "", false},
      {"notification", 0, "", false},
      {"notification_user", 0, "", true},
      {"plugin", 0, "", true},
      {"oauth2_token", 0, "", true},
      {"value_custom_data", 100000, "id", false},
      {"value", 250000, "id", false},
      {"user_collection_pin_code", 0, "", false},
      {"system_file", 0, "", false},
      {"backup", 100000, "id", true},
      {"backup_log", 100000, "id", true},
      {"webdav_lock", 10000, "id", true},
  };
  // The static lives until the program ends, so a caller may keep the reference.
  return kTables;
}

// Names are enough here, since a table that is not dumped needs neither page size nor key. The
// views point at string literals, which outlive every caller.
const std::vector<std::string_view>& UndumpedTables() {
  // "datatype" is filled by the set-up script itself; the stored TLS
  // certificates and their locks stay with the host.
  static const std::vector<std::string_view> kTables{"datatype", "tlsvault_data", "tlsvault_locks"};
  return kTables;
}

}  // namespace vyro::backup
