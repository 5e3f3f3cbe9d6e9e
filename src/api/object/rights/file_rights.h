// file rights: who may show, download and produce versions of stored
// files, and which upload rights limit a user's uploads. A file is reached
// as a system file (a base configuration entry, a pool or an object type
// refers to it, table "system_file"), by its uploader, or through the
// objects that hold it.
//
// Contract: the checks run on the caller's transaction and only read; the
// caller is the context's session user, or without one the deep-link user
// when deep links are enabled. Refusals are thrown as typed errors
// (acl::ErrInsufficientRights with Resource "File", acl::ErrRightRequired);
// failed lookups as base::Error. The objects holding a file come from the
// object store, which installs its finder at start-up (SetFileHolders).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/acl/right_list.h"
#include "api/object/model/object.h"

namespace vyro::database {
class Tx;
}
namespace vyro::baseconfig {
struct File;
struct SystemFile;
}  // namespace vyro::baseconfig
namespace vyro::user {
struct User;
}

namespace vyro::object {

// The latest objects holding the file and those showing it through a
// link in one of the session user's masks. Installed once, before requests
// run; without one no object holds a file.
using FileHoldersFn = std::function<ObjectList(database::Tx&, const baseconfig::File&)>;
void SetFileHolders(FileHoldersFn fn);

// "<class>.<version>": the version name, "original" for an original.
std::string FileVersionText(const baseconfig::File& file);

// Whether the caller may download the version of the file (true), or only
// show it (false); a throw denies both. In order: a system file decides
// alone for a caller without user; root and the uploader are granted; a
// system file that grants grants; then the objects holding the file decide
// ("asset_download" grants, "asset_show" shows); otherwise
// InsufficientRights "File". Throws the failures of the system-file row's
// load and of accessSystemFile, and of the deep-link user's lookup.
bool AccessFile(database::Tx& tx, const baseconfig::File& file, std::string_view version);

// The system file's part of AccessFile; no row: false. By the first
// reference of the row: a base configuration entry grants when it is
// visible without login, else to users who may see it (a required system
// right held); a pool grants to users who may read it; an object type to
// every user. Throws "Base config %q not found to check rights",
// "Objecttype %d not found" and "System file needs to refer to baseconfig,
// pool or objecttype".
bool accessSystemFile(database::Tx& tx, const std::optional<baseconfig::SystemFile>& row);

// Whether the caller may store a produced version of the file: AccessFile
// must not throw, then the uploader passes, else an object holding the file
// must grant "write" and "asset_upload" (update and remove); otherwise
// RightRequired "asset_upload".
void ProduceFile(database::Tx& tx, const baseconfig::File& file);

// The "asset_upload" items that limit the user's uploads; none for root,
// "system.config" and "system.poolmanager" (unlimited). Otherwise the
// items of the ACL rows of the user and its compiled groups that grant
// "asset_upload"; none of them throws RightRequired "asset_upload".
acl::MatchedItems UserUploadRight(database::Tx& tx, const user::User& u);

}  // namespace vyro::object
