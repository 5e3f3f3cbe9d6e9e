// Records a backup reads from outside: the pages of groups and users of a
// source server, and a backup directory's manifest and payload files. Each
// is taken into the backup's lists or refused with an error, never a
// crash; the update records render once the map is filled.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "backup/jsonimport/jsonimport.h"
#include "cmd/backup_cmd.h"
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
