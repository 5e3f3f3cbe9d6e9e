/*
 * Decides who may see, download or produce a file version, and which rights limit a user's
 * uploads. AccessFile tries the cheap grounds first (root, uploader, system file) and goes through
 * the objects holding the file last. ProduceFile builds on it and asks for further rights. The
 * finder of those objects is process-wide state set through SetFileHolders, which must happen
 * before requests run.
 */
#include "api/object/rights/file_rights.h"

#include <memory>
#include <string>
#include <vector>

#include "api/acl/errors.h"
#include "api/acl/right_store.h"
#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/group/group.h"
#include "api/object/model/object.h"
#include "api/object/model/object_files.h"
#include "api/object/model/value.h"
#include "api/object/rights/object_rights.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/pool/pool_rights.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"

namespace vyro::object {

namespace {

// Null both without a session and for a session without a user; the callers treat the two alike.
const user::User* userOf(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s != nullptr ? s->User.get() : nullptr;
}

FileHoldersFn& holders() {
  // Created on first use, so the finder can be installed in any order relative to other static
  // objects.
  static FileHoldersFn fn;
  return fn;
}

// The objects that hold the file, and those that show it through an
// inline-linked object in one of the user's masks.
ObjectList objectsHoldingFile(database::Tx& tx, const baseconfig::File& file) {
  // Calling an empty std::function would throw, so a missing finder counts as "no object holds the
  // file".
  if (!holders()) return {};
  return base::WithContext("loading files error", [&] { return holders()(tx, file); });
}

// The column API id of the value of each entry of the file in the object.
std::vector<int64_t> fileColumns(Object& o, int64_t fileId) {
  std::vector<int64_t> out;
  for (const ObjectFile& f : Files(o)) {
    // Entries without a file, a value or a column id are passed over, since no right could be
    // checked for them. A file held twice in one column yields that column twice.
    if (f.File != nullptr && f.File->Id == fileId && f.Value != nullptr && f.Value->ColumnApiId) {
      out.push_back(*f.Value->ColumnApiId);
    }
  }
  return out;
}

// The context whose caller judges the file: the session user, or the
// deep-link user while deep links are enabled; none without either.
std::optional<global::Context> judgingContext(database::Tx& tx) {
  const global::Context& ctx = tx.Ctx();
  // A session user takes precedence; the deep-link user is looked up only when there is none.
  if (userOf(ctx) != nullptr) return ctx;
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (bc == nullptr || !bc->DeepLink.Enabled) return std::nullopt;
  std::shared_ptr<user::User> u = user::loadUserByCol(tx, "reference", "system:deep_link");
  // Deep links that are enabled without their user are a configuration error, reported as such and
  // not as a refusal.
  if (u == nullptr) throw base::Error(R"(User not found by reference "system:deep_link")");
  return user::SessionWithUser(ctx, u);
}

}  // namespace

void SetFileHolders(FileHoldersFn fn) { holders() = std::move(fn); }

std::string FileVersionText(const baseconfig::File& file) {
  // For class "image" this gives "image.small" for the version "small" and "image.original" for an
  // original, whatever VersionName holds.
  return file.Class + "." + (file.IsOriginal ? std::string("original") : file.VersionName);
}

bool accessSystemFile(database::Tx& tx, const std::optional<baseconfig::SystemFile>& row) {
  if (!row) return false;
  const global::Context& ctx = tx.Ctx();
  const user::User* u = userOf(ctx);
  if (row->BaseconfigID) {
    // The row holds a database id while the configuration in the context is found by its scoped
    // name, so the id is first turned into "scope.name".
    const std::optional<std::string> dotted = tx.Get<std::string>(
        R"(SELECT scope || '.' || name FROM "baseconfig" WHERE id = ?)", {*row->BaseconfigID});
    const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
    for (const auto& entry : bc.ConfigList) {
      if (entry != nullptr && dotted && entry->ScopedName() == *dotted) {
        return user::RightsFilterBaseConfig(ctx, *entry);
      }
    }
    throw base::Error(
        base::Sprintf("Base config %q not found to check rights", dotted.value_or("")));
  }
  if (row->PoolID) {
    if (u == nullptr || *row->PoolID < 1) return false;
    const std::shared_ptr<pool::Pool> p = ctx.Get(pool::kPoolListKey).ById(*row->PoolID);
    if (p == nullptr) return false;
    try {
      pool::CheckPoolBagReadRight(ctx, pool::PoolList{p});
    } catch (const base::Error& e) {
      // The pool check reports a refusal by throwing. Just that refusal becomes false; another
      // error must not pass for a missing right and goes on to the caller.
      if (!base::Is(e, "RightRequired")) throw;
      return false;
    }
    return true;
  }
  if (row->ObjecttypeID) {
    const int64_t id = *row->ObjecttypeID;
    // A reference to an unknown object type is an error even for a caller without a user, as this
    // test comes before the user test.
    if (id < 1 || ctx.Get(objecttype::kObjecttypeListKey).ByApiId(id) == nullptr) {
      throw base::Error(base::Sprintf("Objecttype %d not found", id));
    }
    return u != nullptr;
  }
  throw base::Error("System file needs to refer to baseconfig, pool or objecttype");
}

bool AccessFile(database::Tx& tx, const baseconfig::File& file, std::string_view version) {
  // The system-file row is read only when a step asks for it: a save by
  // root or by the uploader checks each of its files without a statement.
  std::optional<std::optional<baseconfig::SystemFile>> row;
  const auto systemFile = [&]() -> const std::optional<baseconfig::SystemFile>& {
    // The outer optional tells whether the row was read, the inner one whether it exists. A file
    // without a row is thus remembered too and not queried again.
    if (!row) row = baseconfig::LoadSystemFileByID(tx, file.Id);
    return *row;
  };
  // 1. and 2.
  if (userOf(tx.Ctx()) == nullptr && accessSystemFile(tx, systemFile())) return true;
  // 3.
  const std::optional<global::Context> judge = judgingContext(tx);
  if (judge) {
    // accessSystemFile and the finder take the caller from the transaction's context, so they need
    // one that carries the judging user.
    database::Tx jtx = tx.For(*judge);
    const user::User& u = *userOf(*judge);
    // 4.1 to 4.3
    if (u.IsSystemRoot()) return true;
    if (file.UploadUserId && *file.UploadUserId == u.Id) return true;
    // For a caller without a session the row was already judged above; here it is judged again as
    // the deep-link user, without a second read.
    if (accessSystemFile(jtx, systemFile())) return true;
    // 4.4 to 4.6
    const ObjectList holders = objectsHoldingFile(jtx, file);
    const acl::Who who = u.Who();
    bool shown = false;
    for (const auto& o : holders) {
      // A file is shown as part of an object: a holder the caller may not
      // read lends it nothing, whatever asset rights reach it (the versions
      // outside rights management are granted to every user).
      right::Check read;
      read.RightName = "read";
      read.ObjecttypeId = o->Objecttype != nullptr ? o->Objecttype->ApiId : o->TableApiId;
      if (!HasRight(*judge, o.get(), &who, read)) continue;
      for (int64_t column : fileColumns(*o, file.Id)) {
        right::Check check;
        check.ColumnApiId = column;
        check.Version = std::string(version);
        check.RightName = "asset_show";
        // Once true, shown stays true over later columns and objects. If column 5 grants
        // "asset_show" and column 8 "asset_download", the loop goes on after 5 and returns true at
        // 8.
        shown = HasRight(*judge, o.get(), &who, check) || shown;
        check.RightName = "asset_download";
        if (HasRight(*judge, o.get(), &who, check)) return true;
      }
    }
    // Reached when no column granted the download. With nothing shown either, control falls
    // through to the refusal below.
    if (shown) return false;
  }
  // 5.
  throw acl::ErrInsufficientRights().Resource("File");
}

void ProduceFile(database::Tx& tx, const baseconfig::File& file) {
  // The result is ignored on purpose: a caller who may merely show the file passes as well, and a
  // throw is what stops the others.
  AccessFile(tx, file, FileVersionText(file));
  const global::Context& ctx = tx.Ctx();
  // Asks for the session user and not the judging one, so a deep-link caller that passed
  // AccessFile still ends in the refusal below.
  if (const user::User* u = userOf(ctx)) {
    if (file.UploadUserId && *file.UploadUserId == u->Id) return;
    const acl::Who who = u->Who();
    right::Check write;
    write.RightName = "write";
    right::Check upload;
    upload.RightName = "asset_upload";
    upload.AllowUpdateAndRemove = true;
    for (const auto& o : objectsHoldingFile(tx, file)) {
      // Both rights must come from the same object; "write" on one and "asset_upload" on another
      // do not add up.
      if (HasRight(ctx, o.get(), &who, write) && HasRight(ctx, o.get(), &who, upload)) return;
    }
  }
  throw acl::ErrRightRequired().Right("asset_upload");
}

acl::MatchedItems UserUploadRight(database::Tx& tx, const user::User& u) {
  const acl::SystemRights rights = u.CompileUserSystemRights();
  if (rights.has("system.root") || rights.has("system.config") ||
      rights.has("system.poolmanager")) {
    // An empty result means unlimited, not forbidden.
    return {};
  }
  std::vector<int64_t> groups;
  if (u.CompiledGroupList) {
    for (const auto& g : *u.CompiledGroupList) {
      if (g != nullptr) groups.push_back(g->Id);
    }
  }
  // Without groups the condition leaves out the IN part, so it is never given an empty list.
  const acl::RightList rows =
      groups.empty()
          ? acl::loadRights(tx, "WHERE who_user_id = ?", {u.Id})
          : acl::loadRights(tx, "WHERE who_user_id = ? OR who_group_id IN ?", {u.Id, groups});
  right::Check check;
  check.RightName = "asset_upload";
  acl::MatchedItems items = rows.MatchingRights(check);
  // Must throw and not return the empty list, which callers would take for unlimited uploads.
  if (items.empty()) throw acl::ErrRightRequired().Right("asset_upload");
  return items;
}

}  // namespace vyro::object
