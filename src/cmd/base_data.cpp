/*
 * Fills a newly created database with its base records inside one write transaction.
 * InsertBaseData checks the instance name and opens the transaction; Work then does the saves in a
 * fixed order, because later records need earlier ones. The instance record comes first, since the
 * context for the saves is built from it, then the root user, whose new id owns the system users,
 * groups, root collection and pools. Configuration and storage locations from the start-up
 * settings come last, under the root user's session.
 */
#include "cmd/base_data.h"

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "api/acl/right_list.h"
#include "api/acl/system_rights.h"
#include "api/baseconfig/config.h"
#include "api/collection/collection.h"
#include "api/collection/collection_store.h"
#include "api/group/group.h"
#include "api/pool/pool_store.h"
#include "api/user/password.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/db_config.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/uuid.h"
#include "db/setup/setup.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "loca/localization.h"
#include "storage/location.h"

namespace vyro::cmd {
namespace {

// The system groups of a new instance, in the order they are saved.
constexpr const char* kSystemGroups[] = {
    "system::all",      "system::anonymous",           "system::collection",
    "system::ambrel",   "system::ambrel_self_register", "system::email",
    "system::fallback", "system::internet_connection", "system::intranet_connection",
    "system::ldap",     "system::non_system",          "system::sso"};

// Builds the user in memory only; its id exists after a Save. The owner is left to the caller,
// because root and the other system users set it differently.
std::shared_ptr<user::User> SystemUser(std::string reference, std::string login) {
  auto u = std::make_shared<user::User>();
  u->Type = std::string(user::kTypeSystem);
  u->Version = 1;
  u->Reference = std::move(reference);
  u->Login = std::move(login);
  return u;
}

// A posted base configuration document: the optional members "system" and
// "plugin".
// A base configuration document in the API form: {"system": {"config":
// {...}}, "plugin": {"<plugin>": {"config": {...}}}}, as GET "config"
// answers it.
void SaveConfigDocument(database::Tx& tx, const boost::json::value& doc) {
  // An array, string or null at the top level is refused here, before the decoder sees it.
  if (!doc.is_object()) throw base::Error("the base configuration is not a JSON object");
  baseconfig::ConfigApiTopLevel top;
  json::Decode(doc, top);
  baseconfig::SaveBaseConfig(tx, top.System.Config, top.Plugin);
}

// Copies a start-up location entry field by field into the storage type; the map key becomes the
// location's name. S3 and file settings are tested independently, so an entry with neither yields
// a location with no backend settings.
storage::Location LocationFromConfig(const std::string& name, const database::InitLocation& l) {
  storage::Location loc;
  loc.Name = name;
  loc.Kind = l.Kind;
  loc.Prefix = l.Prefix;
  loc.AllowPurge = l.AllowPurge;
  loc.AllowRedirect = l.AllowRedirect;
  if (l.Config.S3) {
    storage::S3Config s3;
    s3.Bucket = l.Config.S3->Bucket;
    s3.Endpoint = l.Config.S3->Endpoint;
    s3.AccessKey = l.Config.S3->AccessKey;
    s3.SecretKey = l.Config.S3->SecretKey;
    s3.Region = l.Config.S3->Region;
    s3.SSL = l.Config.S3->SSL;
    loc.Config.S3 = std::move(s3);
  }
  if (l.Config.File) loc.Config.File = storage::FileConfig{.Dir = l.Config.File->Dir};
  return loc;
}

void Work(database::Tx& tx, global::Global& g) {
  const database::ConfigDBInit& init = g.Config.Section(database::kDBSection).Init;
  const global::Context& txCtx = tx.Ctx();

  const std::string uuid = crypto::NewUUID();
  systemconfig::UpdateUUID(tx, uuid);
  // The bucket name joins the instance name and the fresh UUID with a hyphen: the name "demo"
  // gives "demo-" followed by the UUID.
  systemconfig::UpdateBucketName(tx, g.Config.Vyro.Name + "-" + uuid);
  systemconfig::UpdateSchemaVersion(tx, setup::SchemaVersion);
  systemconfig::IncCacheIDWithTX(tx);
  systemconfig::UpdateIndexVersions(tx, {});
  systemconfig::Config sc;
  // Reads the record back through the same transaction, so it must follow the updates above: the
  // context built from it then carries the new values.
  systemconfig::Load(tx, sc);
  global::Context ctx = sc.Context(txCtx);
  // The saves below run for the context with the instance record (and,
  // from the pools on, the root user's session).
  database::Tx wtx = tx.For(ctx);

  // The root user is its own owner: saved without one, with the owner id
  // -1 that the save replaces by the new id.
  auto root = SystemUser("system:root", "root");
  root->Password = user::HashPassword(ctx, init.RootPassword);
  root->OwnerUserId = -1;
  root->SystemRights.emplace("system.root", acl::SystemRight{});
  try {
    user::UserList{root}.Save(wtx);
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("user save failed");
    throw;
  }

  user::UserList system;
  for (const char* ref : {"system:deep_link", "system:oai_pmh", "system:deleted_user"}) {
    auto u = SystemUser(ref, ref);
    // Needs the id that root received from its own save, so root cannot be saved in one list with
    // these users.
    u->Owner = acl::Who::NewWhoFromId(root->Id, std::nullopt);
    system.push_back(u);
  }
  system.Save(wtx);

  group::GroupList groups;
  for (const char* ref : kSystemGroups) {
    auto gr = std::make_shared<group::Group>();
    gr->Reference = ref;
    gr->Type = "system";
    gr->Version = 1;
    gr->Owner = acl::Who::NewWhoFromId(root->Id, std::nullopt);
    // The key is the prefix plus the reference, such as "group.name.system::all". Without loaded
    // localization the group is saved with no display name set here.
    if (g.Loca) gr->Displayname = g.Loca->GetLocaValue(std::string("group.name.") + ref);
    groups.push_back(gr);
  }
  groups.Save(wtx);

  // The collection tree: the root collection, and directly below it the
  // top-level collection of every user.
  auto rootCol = std::make_shared<collection::Collection>();
  rootCol->Version = 1;
  rootCol->Reference = "system:root";
  rootCol->Owner = acl::Who::NewWhoFromId(root->Id, std::nullopt);
  rootCol->IsSystemCollection = true;
  if (g.Loca) rootCol->Displayname = g.Loca->GetLocaValue("collection.name.system:root");
  collection::CollectionList{rootCol}.Save(wtx);
  // Root and the three system users, all saved by now and so with ids. The root collection must
  // also be stored already, as theirs go directly below it.
  user::UserList all{root};
  all.insert(all.end(), system.begin(), system.end());
  collection::SyncTopLevelUserCollections(wtx, all);

  ctx = user::SessionWithUser(ctx, root);
  // The transaction handle is made anew because the earlier one was created for the context
  // without a session.
  wtx = tx.For(ctx);

  // The top of the pool tree and its two system children.
  pool::PoolList pools = pool::NewSystemPools(root->Id);
  for (const auto& p : pools) {
    // Every pool from NewSystemPools must carry a reference, as it is dereferenced here without a
    // test.
    if (g.Loca) p->Name = g.Loca->GetLocaValue("pool.name." + *p->Reference);
  }
  pool::Save(wtx, pools);

  if (!init.ConfigFile.empty()) {
    std::ifstream in(init.ConfigFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Tested after the copy: a file that could not be opened leaves the stream failed, and the
    // throw ends the whole setup.
    if (!in) {
      throw base::Error(base::Sprintf("Unable to read base config %q: open failed",
                                      init.ConfigFile));
    }
    boost::json::value doc;
    try {
      doc = boost::json::parse(text.str());
    } catch (const std::exception& e) {
      throw base::Wrap(e, base::Sprintf("Unable to parse base config from file %q",
                                        init.ConfigFile));
    }
    SaveConfigDocument(wtx, doc);
    global::Log(ctx).Info().Msgf("Loaded base config file into database: %q", init.ConfigFile);
  }

  for (const auto& [name, entry] : init.Locations) {
    storage::Location loc = LocationFromConfig(name, entry);
    storage::SaveLocation(wtx, loc);
  }

  if (!init.Config.empty()) {
    boost::json::value doc;
    try {
      // Settings written inline are turned into JSON so that they take the same path as the file's
      // document. Both sources may be given; the inline one is saved second.
      doc = json::Encode(init.Config);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Unable to parse base config from vyro.yml");
    }
    SaveConfigDocument(wtx, doc);
    global::Log(ctx).Info().Msg("Loaded base config from vyro.yml into database");
  }
}

}  // namespace

void InsertBaseData(const global::Context& ctx, global::Global& g) {
  // Checked before the transaction opens, because Work builds the bucket name from it.
  if (g.Config.Vyro.Name.empty()) {
    throw base::Error("Unable to setup database without server.name set.");
  }
  try {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) { Work(tx, g); });
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("Insert base data failed");
    // Rethrown after logging, so the caller learns that the setup failed.
    throw;
  }
}

}  // namespace vyro::cmd
