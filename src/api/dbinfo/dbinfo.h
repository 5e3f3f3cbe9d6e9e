// dbinfo: what the session user may do before an editor opens: the object
// types new objects may be made of (pool-bound ones with their pools), and
// for one of them the masks and tags of a new object (the create
// information); for stored objects of one object type the rights held on
// all of them, the pools all of them may move to, and the masks and tags
// valid for all of them (the update information).
//
// Contract: both rules only read: the request's cached object types, pools
// and tags, the committed data model and, for updates, the objects loaded
// on the transaction handed to the update rule, which they change only in
// private copies. They need a session user (acl AuthSessRequired without
// one) and throw the first failure: the typed errors below or plain
// base::Error texts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/global/context_fwd.h"
#include "core/verrors/typed.h"

namespace vyro::database {
class Tx;
}

namespace vyro::dbinfo {

VYRO_ERR(NoMasksForCreate, 400,
         "No masks for create in objecttype {{ .Objecttype }}{{ if .Pool }} and pool {{ .Pool }} "
         "{{ end }}",
         (Objecttype, Text), (Pool, Text))
VYRO_ERR(ObjecttypeNotFound, 400, "Objecttype {{ .Objecttype }} not found", (Objecttype, Text))
VYRO_ERR(TagNotEnabled, 400, "Tag {{ .TagID }} not enabled", (TagID, Int))
VYRO_ERR(TagNotFound, 400, "Tag {{ .TagID }} not found", (TagID, Int))

// The question of both rules.
struct Request {
  std::string Objecttype;  // the table name; empty: none
  int64_t PoolId = 0;      // 0: none
  std::optional<std::vector<int64_t>> TagIds;
  std::vector<int64_t> ObjectIds;  // update only
  // Every top-level key of the posted object with its raw JSON text.
  std::map<std::string, std::string, std::less<>> Raw;

  // Whether "tag_ids" was posted, also as null or [].
  bool TagsSent() const { return Raw.contains("tag_ids"); }
};

// The posted JSON object read twice: into the four fields (other keys are
// passed over) and into Raw. Throws the decoder's failure, and base::Error
// for a document that is no object.
Request DecodeRequest(const boost::json::value& doc);

struct Objecttype {
  int64_t Id = 0;  // the table's API id
  std::string Name;
  std::optional<std::vector<int64_t>> PoolIds;  // pool-bound object types only
};

struct Mask {
  int64_t Id = 0;  // 0 only for the all-fields mask
  std::string Name;
};
using MaskList = std::vector<Mask>;

struct Tag {
  int64_t Id = 0;
  bool IsDefault = false;
};

// The create answer; absent lists are left out, present ones written even
// when empty.
struct Create {
  std::optional<std::vector<Objecttype>> AvailableObjecttypes;
  std::optional<MaskList> AvailableMasks;
  std::optional<std::vector<Tag>> AvailableTags;

  boost::json::value ToJson() const;
};

// The update answer; "_generated_rights" is always written, each right with
// an empty parameter record.
struct Update {
  std::optional<MaskList> AvailableMasks;
  std::optional<std::vector<Tag>> AvailableTags;
  std::optional<std::vector<int64_t>> AvailablePools;
  std::vector<std::string> GeneratedRights;

  boost::json::value ToJson() const;
};

Create CompileCreate(const global::Context& ctx, const Request& req);
// Loads the listed objects on the context's transaction.
Update CompileUpdate(database::Tx& tx, const Request& req);

}  // namespace vyro::dbinfo
