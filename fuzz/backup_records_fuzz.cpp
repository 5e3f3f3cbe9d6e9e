// Records a backup reads from outside: the pages of groups and users and
// the objects of a source server, its base configuration's languages, and
// a backup directory's manifest and payload files. Each is taken into the
// backup's lists or refused with an error, never a crash; the update
// records render once the map is filled.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "backup/jsonimport/jsonimport.h"
#include "cmd/backup_cmd.h"
#include "cmd/backup_objects.h"
#include "core/global/context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec) return 0;
  vyro::cmd::GroupUserLists lists;
  if (v.is_array()) {
    for (const boost::json::value& raw : v.as_array()) {
      try {
        lists.addGroup(raw);
      } catch (const std::exception&) {
      }
      try {
        lists.addUser({}, raw);
      } catch (const std::exception&) {
      }
    }
    (void)lists.GroupUpdateRecords();
    (void)lists.UserUpdateRecords();
    vyro::cmd::poolMap pools;
    pools[1] = boost::json::parse(R"({"pool": {"reference": "system:none"}})").as_object();
    const std::set<int64_t> tags{1, 2};
    for (const bool hierarchical : {false, true}) {
      const vyro::cmd::BackupObjectPrep prep{lists.Map, pools, tags, "book", false, hierarchical};
      for (const boost::json::value& raw : v.as_array()) {
        if (!raw.is_object()) continue;
        try {
          (void)prep(raw.as_object());
        } catch (const std::exception&) {
        }
      }
    }
  }
  for (const char* version : {"v5.0.0", "v6.0.0"}) {
    try {
      (void)vyro::cmd::baseConfigDatabaseLanguages(version, v);
    } catch (const std::exception&) {
    }
  }
  try {
    (void)vyro::jsonimport::String(vyro::jsonimport::Manifest::FromJson(v).Continue);
  } catch (const std::exception&) {
  }
  try {
    (void)vyro::jsonimport::Payload::FromJson(v).String();
  } catch (const std::exception&) {
  }
  return 0;
}
