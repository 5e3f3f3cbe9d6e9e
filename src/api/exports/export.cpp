/*
 * Loads, stores and deletes export records together with their fields, transports, file rows and
 * events. Loading reads the export rows first, appends the child rows by export id, and fills the
 * mappings, files and owners in batches at the end, with one shared object per id. Saving assigns
 * ids before it writes, because the child rows carry them, and replaces the children of an
 * existing export as a whole. Its events are written in a transaction after the commit, whereas
 * single updates and deletes write theirs in the caller's transaction. The remaining helpers
 * derive names, content types, plugin callbacks, links and filter conditions from the records or
 * from request text.
 */
#include "api/exports/export.h"

#include <chrono>
#include <set>
#include <unordered_map>
#include <utility>


#include "api/acl/right_api.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/plugin.h"
#include "api/exports/internal.h"
#include "api/mapping/mapping.h"
#include "api/user/user.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/config/config.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "db/event/event.h"
#include "db/sequence/sequence.h"

namespace vyro::exports {
namespace {

// Cut down to whole seconds: 12:00:05.9 becomes 12:00:05.
Time Now() { return std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now()); }

// The base type "export" and the object id are what ExportList::Load selects events by, so the
// export must have its final id before this is called.
std::shared_ptr<event::Event> exportEvent(const Export& e, event::EventType type) {
  auto ev = std::make_shared<event::Event>();
  ev->Type = type;
  ev->Schema = "BASE";
  ev->Basetype = "export";
  ev->ObjectId = e.Id;
  ev->ObjectVersion = e.Version;
  ev->Info = event::Info{{"state", boost::json::value(e.Status)}};
  return ev;
}

// The link of a transport's key below the configured external URL: its
// scheme, host and path kept, the export's path appended to the path.
std::string transportURL(int64_t exportId, const std::string& uuid) {
  std::string base = global::G().Config.Vyro.ExternalURL;
  std::string tail;
  // A query or fragment in the configured URL is set aside and put back behind the new path. With
  // a configured path of "/x/?a=1", export 7 and UUID "u" this gives
  // "/x/api/v1/export/7/uuid/u?a=1".
  if (const size_t cut = base.find_first_of("?#"); cut != std::string::npos) {
    tail = base.substr(cut);
    base.resize(cut);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/v1/export/" + std::to_string(exportId) + "/uuid/" + uuid + tail;
}

// Go-style split: n separators give n+1 parts; an empty text one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  // "a,,b" gives "a", an empty part and "b". The parts are views into the given text and are valid
  // only as long as it is.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

// Names the JSON kinds as Go does for decoded values. All three number kinds give "float64", so an
// error text does not depend on how the number was parsed.
std::string jsonTypeName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "float64";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "[]interface {}";
    case boost::json::kind::object:
      return "map[string]interface {}";
  }
  return "?";
}

std::pair<std::string, std::string> FindCallback(const global::Context& ctx,
                                                 std::string_view kind, std::string_view text) {
  return baseconfig::FindCallback(ctx, kind, text);
}

// An empty producer has no type. Only producers that write data may be asked for: "file" and
// "plugin" end in the Panic, since their type depends on what they deliver.
std::string ContentType(const ExportProducer& producer) {
  if (producer.empty()) return "";
  if (producer == "csv") return "text/csv; charset=utf-8";
  if (producer == "xml") return "text/xml; charset=utf-8";
  if (producer == "html") return "text/html; charset=utf-8";
  if (producer == "iiif" || producer == "json") return "application/json; charset=utf-8";
  throw base::Panic("Unsupported type \"" + producer + "\"for content type");
}

// Returns the first field that matches both name and kind, or null. The pointer leads into this
// list and is valid only until the list changes.
const ExportField* ExportFields::ByColumnApiName(std::string_view columnApiName,
                                                 std::string_view kind) const {
  for (const ExportField& f : *this) {
    if (f.Type == kind && f.ColumnApiName == columnApiName) return &f;
  }
  return nullptr;
}

// A name that is set is used as it stands, even an empty one. Otherwise type "asset" and id 12
// give "vyro-asset-12".
std::string Export::CompileName() const {
  if (Name) return *Name;
  return "vyro-" + Type + "-" + std::to_string(Id);
}

// Both names are cleared first, so every early return and every error leaves the export without a
// callback instead of with an old one.
void Export::setPlugin(const global::Context& ctx) {
  pluginName.clear();
  pluginCallbackName.clear();
  if (!ProduceOptions) return;
  const boost::json::value* v = ProduceOptions->if_contains("plugin");
  if (v == nullptr) return;
  if (!v->is_string()) {
    throw base::Error(
        base::Sprintf("export.produce_options.plugin wrong type %s", jsonTypeName(*v)));
  }
  const std::string text(v->get_string());
  // Only text with a colon is looked up as a plugin callback. Other text is no error and leaves
  // the names empty.
  if (text.find(':') == std::string::npos) return;
  auto [plugin, callback] = base::WithContext("export.produce_options.plugin",
                                              [&] { return FindCallback(ctx, "export", text); });
  pluginName = std::move(plugin);
  pluginCallbackName = std::move(callback);
}

// Unlike the export's own setting, the text is looked up whether or not it has a colon.
// ExportList::Load therefore calls this only for a plugin that is not empty.
void ExportTransport::setPlugin(const global::Context& ctx) {
  pluginName.clear();
  pluginCallbackName.clear();
  auto [plugin, callback] = base::WithContext(
      "export transport plugin", [&] { return FindCallback(ctx, "export_transport", Plugin); });
  pluginName = std::move(plugin);
  pluginCallbackName = std::move(callback);
}

// Works in two ways: with a condition it fills an empty list with the matching exports, without
// one it fills the records already in the list by their ids. An empty list without a condition is
// left as it is.
void ExportList::Load(database::Tx& tx, const LoadContext& options) {
  const bool where = !options.Where.empty();
  if (where && !empty()) {
    throw base::Error("ExportList.Load: Unable to use LoadContext.Where on non-empty list");
  }
  if (!where && empty()) return;
  // The same export may stand in the list more than once, so each id maps to all its records,
  // while ids holds it once for the queries.
  std::unordered_map<int64_t, std::vector<Export*>> byId;
  std::vector<int64_t> ids;
  for (size_t i = 0; i < size(); ++i) {
    Export* e = (*this)[i].get();
    if (e->Id == 0) throw base::Error(base::Sprintf("Unable to load export #%d with ID 0.", i));
    auto& entries = byId[e->Id];
    if (entries.empty()) ids.push_back(e->Id);
    entries.push_back(e);
  }
  std::vector<Export> rows;
  base::WithContext("ExportList.Load", [&] {
    if (where) {
      tx.Query(rows, R"(SELECT * FROM "export" WHERE )" + options.Where, options.WhereArgs);
    } else {
      tx.Query(rows, R"(SELECT * FROM "export" WHERE (id IN ?))", {ids});
    }
  });
  // Counts filled records, not rows: a list holding export 5 twice gets one row and a count of 2,
  // which is what the check against the list size below needs.
  size_t filled = 0;
  if (where) {
    for (Export& row : rows) {
      auto e = std::make_shared<Export>(std::move(row));
      if (byId[e->Id].empty()) ids.push_back(e->Id);
      // The raw pointer stays valid while the list grows, because the list holds the record itself
      // through a shared pointer.
      byId[e->Id].push_back(e.get());
      push_back(std::move(e));
      ++filled;
    }
  } else {
    for (Export& row : rows) {
      auto it = byId.find(row.Id);
      if (it == byId.end()) continue;
      for (Export* e : it->second) {
        *e = row;
        ++filled;
      }
    }
  }

  // What the records refer to, loaded at the end.
  mapping::MappingList mappings;
  std::unordered_map<int64_t, std::shared_ptr<mapping::Mapping>> mappingById;
  // Hands out one object per id with only the id set. Every record that names the same mapping
  // shares it, so the single load at the end fills them all.
  auto mappingOf = [&](int64_t id) {
    auto& m = mappingById[id];
    if (!m) {
      m = std::make_shared<mapping::Mapping>();
      m->Id = id;
      mappings.push_back(m);
    }
    return m;
  };
  baseconfig::FileList files;
  std::unordered_map<int64_t, std::shared_ptr<baseconfig::File>> fileById;
  // The same scheme for files, used for stylesheets and for the files of the export rows.
  auto fileOf = [&](int64_t id) {
    auto& f = fileById[id];
    if (!f) {
      f = std::make_shared<baseconfig::File>();
      f->Id = id;
      files.push_back(f);
    }
    return f;
  };
  user::UserList owners;
  std::unordered_map<int64_t, std::shared_ptr<user::User>> ownerById;

  for (const auto& e : *this) {
    for (auto& [cls, versions] : e->Classes) {
      for (ExportVersion& v : versions) {
        if (v.MetadataMappingId != 0) v.metadataMapping = mappingOf(v.MetadataMappingId);
      }
    }
    auto& owner = ownerById[e->UserId];
    if (!owner) {
      owner = std::make_shared<user::User>();
      owner->Id = e->UserId;
      owners.push_back(owner);
    }
    e->user = owner;
    e->xmlMapping = e->XMLMappingId ? mappingOf(*e->XMLMappingId) : nullptr;
    e->xsltFile = e->XSLTFileId ? fileOf(*e->XSLTFileId) : nullptr;
    // The child rows are appended further down, so these lists have to start empty.
    e->FieldList = ExportFields{};
    e->Transports.clear();
    e->Files.clear();
    e->Events.clear();
    e->filenameInExport.clear();
    // A plugin setting that cannot be read is logged and does not keep the export from loading.
    try {
      e->setPlugin(tx.Ctx());
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& err) {
      global::Log(tx.Ctx()).Error().Err(err).Msg(
          "Unable to read plugin from export.produce_options. Ignoring.");
    }
  }
  // Asking for exports 5 and 9 when only 5 exists fills one of two records and fails here, before
  // any child rows are read. With a condition the two numbers are equal.
  if (filled < size()) throw base::Error("ExportList.Load: Not all exports found in DB.");
  // A condition that matched nothing ends here, so the queries below have at least one id to look
  // for.
  if (rows.empty()) return;

  std::vector<ExportField> fields;
  base::WithContext("ExportList.Load export_field", [&] {
    tx.Query(fields, R"(SELECT * FROM "export_field" WHERE export_id IN ?)", {ids});
  });
  for (ExportField& f : fields) {
    for (Export* e : byId[f.ExportId]) e->FieldList.push_back(f);
  }

  std::vector<ExportTransport> transports;
  base::WithContext("ExportList.Load export_transport", [&] {
    tx.Query(transports, R"(SELECT * FROM "export_transport" WHERE export_id IN ?)", {ids});
  });
  for (ExportTransport& t : transports) {
    // One unreadable recipient skips the whole transport for this load, with a log entry, and the
    // other transports still load.
    try {
      t.Email.whoList.clear();
      for (const boost::json::value& r : t.Email.Recipient) {
        std::shared_ptr<acl::Who> who = acl::WhoFromApi(r);
        if (who == nullptr) throw base::Error("Who.ApiToObject: who must not be null");
        t.Email.whoList.push_back(std::move(who));
      }
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& err) {
      global::Log(tx.Ctx()).Error().Err(err).Msg(
          "Unable to load who list in email.recipient in export_transport");
      continue;
    }
    if (!t.UUID.empty()) t.externalURL = transportURL(t.ExportId, t.UUID);
    if (!t.Plugin.empty()) {
      try {
        t.setPlugin(tx.Ctx());
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception&) {
        // A stored transport whose callback is gone loads without it.
      }
    }
    // The transport is copied into each record, so its recipients, link and callback must be set
    // before this point.
    for (Export* e : byId[t.ExportId]) e->Transports.push_back(t);
  }

  std::vector<ExportFile> fileRows;
  base::WithContext("ExportList.Load export_file failed", [&] {
    // The info column is left out where it is not needed: API-only loads get null, full loads get
    // it for each row, and otherwise only rows with a file id carry it, which the file name map
    // below depends on. The alias keeps the column name the same in all three cases.
    const std::string info =
        options.ApiFilesOnly ? "null AS export_info"
        : options.FullFiles  ? "export_info"
                             : "CASE WHEN file_id IS NOT NULL THEN export_info ELSE null END AS "
                               "export_info";
    tx.Query(fileRows,
             "SELECT export_id, path, file_id, date_created, file_size, hidden, plugin_action, "
             "producer, content_type, " +
                 info + R"( FROM "export_file" WHERE export_id IN ? ORDER BY id)",
             {ids});
  });
  for (ExportFile& f : fileRows) {
    // API-only loads leave the file object out, which also saves loading those files at the end.
    if (f.FileID && !options.ApiFilesOnly) f.File = fileOf(*f.FileID);
    for (Export* e : byId[f.ExportId]) {
      // Notes under which path a file of an object was exported, keyed by the first entry of the
      // object info and the file id. If the same pair occurs again, the later row wins.
      if (f.FileID && f.Info && !f.Info->ObjectInfo.empty() && !f.Info->ObjectInfo[0].empty()) {
        e->filenameInExport[f.Info->ObjectInfo[0][0]][*f.FileID] = f.Path;
      }
    }
  }
  // One export loaded once (GET of one record) takes the rows as they are:
  // a list of many thousand rows is not held twice while it loads.
  if (ids.size() == 1 && byId[ids[0]].size() == 1 && byId[ids[0]][0]->Files.empty()) {
    Export* e = byId[ids[0]][0];
    for (ExportFile& f : fileRows) f.Export = e;
    e->Files = std::move(fileRows);
  } else {
    for (const ExportFile& f : fileRows) {
      for (Export* e : byId[f.ExportId]) {
        // Each record gets its own copy, because the back pointer differs from record to record.
        ExportFile copy = f;
        copy.Export = e;
        e->Files.push_back(std::move(copy));
      }
    }
  }

  if (options.Format != "short") {
    const bool standard = options.Format == "standard";
    // "standard" takes only the export's run events, an empty format or "long" takes all its
    // events, and any other format takes none.
    if (standard || options.Format.empty() || options.Format == "long") {
      userevent::EventList events;
      base::WithContext("ExportList.Load events failed", [&] {
        std::string cond = "basetype = 'export' AND object_id IN ?";
        if (standard) cond += " AND type LIKE 'EXPORT_%'";
        userevent::Load(tx, events,
                        {.Users = true, .Where = cond + " ORDER BY id", .WhereArgs = {ids}});
      });
      const Time epoch = std::chrono::sys_days{std::chrono::year{2000} / 1 / 1};
      for (userevent::Event& ev : events) {
        for (Export* e : byId[ev.Row->ObjectId]) {
          if (standard) {
            // The standard format shows events from the last relevant run on, or else from the
            // last run, or else from the start of 2000 for an export that has not run. An event at
            // exactly that time is kept.
            const Time since = e->LastRelevantRunAt ? *e->LastRelevantRunAt
                               : e->LastRunAt       ? *e->LastRunAt
                                                    : epoch;
            if (ev.Row->Timestamp < since) continue;
          }
          e->Events.push_back(ev);
        }
      }
    }
  }

  if (!mappings.empty()) {
    base::WithContext("ExportList.Load mappings failed", [&] { mappings.Load(tx); });
  }
  if (!files.empty()) {
    base::WithContext("ExportList.Load files failed", [&] { baseconfig::Load(tx, files); });
  }
  base::WithContext("ExportList.Load users failed",
                    [&] { owners.Load(tx, user::LoadContext{.Groups = true}); });
  // The pointers lead into the transport lists, so they are collected only now that nothing is
  // appended to those lists any more.
  std::vector<ExportTransport*> withRecipients;
  for (const auto& e : *this) {
    for (ExportTransport& t : e->Transports) {
      if (!t.Email.whoList.empty()) withRecipients.push_back(&t);
    }
  }
  if (!withRecipients.empty()) {
    base::WithContext("ExportList.Load transport recipients failed",
                      [&] { resolveRecipients(tx, withRecipients, false); });
  }
}

// Loads through a list of one and does not return null: id 0 and an unknown id both throw. The
// options must not carry a condition, since Load refuses one for a list that is not empty.
std::shared_ptr<Export> LoadById(database::Tx& tx, int64_t id, const LoadContext& options) {
  auto e = std::make_shared<Export>();
  e->Id = id;
  ExportList list{e};
  base::WithContext("LoadById", [&] { list.Load(tx, options); });
  return e;
}

event::EventList ExportList::getEvents() const {
  event::EventList events;
  for (const auto& e : *this) {
    // Version 1 means the export was just created; any later version is an update.
    events.Add(exportEvent(*e, e->Version == 1 ? event::OBJECT_INSERT : event::OBJECT_UPDATE));
  }
  return events;
}

// Saves new and existing exports in one pass. The whole list is checked before the first write: a
// new export has version 1 and id 0, an existing one has a higher version and its id.
void ExportList::Save(database::Tx& tx) {
  int64_t count = 0;
  for (const auto& e : *this) {
    if (e->Version == 1 && e->Id != 0) {
      throw base::Error(base::Sprintf(
          "ExportList.Save: Unable to save export with version 1 and set id %d.", e->Id));
    }
    if (e->Version != 1 && e->Id == 0) {
      throw base::Error(base::Sprintf(
          "ExportList.Save: Unable to save export with version %d and no id.", e->Version));
    }
    if (e->Id == 0) ++count;
  }
  std::vector<int64_t> newIds;
  base::WithContext("ExportList.Save[SEQ]", [&] {
    // The ids for all new exports are drawn in one request.
    if (count > 0) newIds = sequence::GetNewIds(tx, "export.id", count, 0);
  });
  const Time now = Now();
  std::vector<Export*> inserts;
  std::vector<int64_t> updated;
  std::vector<ExportField> fields;
  std::vector<ExportTransport> keptIds, newTransports;
  size_t next = 0;
  for (const auto& e : *this) {
    if (e->Id == 0) {
      // New exports take the ids in list order: if the first and third of three are new and the
      // ids are 101 and 102, the first gets 101 and the third 102. The access is checked, so too
      // few ids throw.
      e->Id = newIds.at(next++);
      e->CreatedAt = now;
    }
    e->UpdatedAt = now;
    e->Flat = false;
    // After the check above, version 1 can only be a new export. Those are collected for one bulk
    // insert, while existing ones are updated one by one.
    if (e->Version == 1) {
      inserts.push_back(e.get());
    } else {
      base::WithContext("ExportList.Update.", [&] { tx.Update("export", *e); });
      updated.push_back(e->Id);
    }
    for (ExportField& f : e->FieldList) {
      // The id is set here and not earlier, because a new export has only just received it.
      f.ExportId = e->Id;
      fields.push_back(f);
    }
    for (ExportTransport& t : e->Transports) {
      t.ExportId = e->Id;
      if (!t.Options) t.Options.emplace();  // the column holds an object, never NULL
      (t.ID != 0 ? keptIds : newTransports).push_back(t);
    }
  }
  // The export rows go in ahead of the fields and transports that refer to them.
  if (!inserts.empty()) {
    base::WithContext("ExportList.InsertBulk", [&] { tx.InsertBulk("export", inserts); });
  }
  // Fields and transports of an existing export are replaced as a whole, so entries removed from
  // the record also disappear from the tables. New exports have no rows to delete.
  if (!updated.empty()) {
    base::WithContext("ExportList.Save: Delete export_field failed.", [&] {
      tx.Exec(R"(DELETE FROM "export_field" WHERE export_id IN ?)", {updated});
    });
    base::WithContext("ExportList.Save: Delete export_transport failed.", [&] {
      tx.Exec(R"(DELETE FROM "export_transport" WHERE export_id IN ?)", {updated});
    });
  }
  if (!fields.empty()) {
    base::WithContext("ExportList.Save: Insert export_field failed.",
                      [&] { tx.InsertBulk("export_field", fields); });
  }
  base::WithContext("ExportList.Save: Insert export_transport failed.", [&] {
    // Loaded transports keep their ids; converted ones get new ones.
    if (!keptIds.empty()) tx.InsertBulk("export_transport", keptIds);
    if (!newTransports.empty()) tx.InsertBulk("export_transport", newTransports);
  });
  // Taken after ids and versions are final, and moved into the callback because that runs after
  // this function has returned.
  event::EventList events = getEvents();
  const global::Context ctx = tx.Ctx();
  // Events are written only once the save has been committed, so a rollback leaves none behind. A
  // failure to store them is logged and does not undo the save.
  tx.AfterCommit([ctx, events = std::move(events)]() mutable {
    try {
      database::ExecWriteTX(ctx, [&](database::Tx& etx) { events.Save(etx); });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& err) {
      global::Log(ctx).Error().Err(err).Msg("Unable to save export events");
    }
  });
}

// Needs an export that already has an id. Its version must then be above 1, since Save refuses
// version 1 with an id.
void Export::SaveWithFiles(database::Tx& tx) {
  if (Id == 0) throw base::Panic("unable to save files for export with id 0");
  base::WithContext("Failed to save export", [&] {
    // This shared pointer owns nothing: it lets the list refer to this record without deleting it
    // when the list goes away.
    ExportList list{std::shared_ptr<Export>(std::shared_ptr<Export>{}, this)};
    list.Save(tx);
  });
  // The file rows are replaced as a whole and inserted in the order of Files, after the id has
  // been set on each.
  base::WithContext("Export.SaveFiles: Delete failed.", [&] {
    tx.Exec(R"(DELETE FROM export_file WHERE export_id = ?)", {Id});
  });
  for (ExportFile& f : Files) f.ExportId = Id;
  if (!Files.empty()) {
    base::WithContext("Export.SaveFiles: Insert export_file failed.",
                      [&] { tx.InsertBulk("export_file", Files); });
  }
}

// Writes the export row alone and leaves fields, transports and files untouched. The event goes
// into the same transaction, so unlike in Save a failure to store it reaches the caller.
void Export::Update(database::Tx& tx) {
  ++Version;
  UpdatedAt = Now();
  base::WithContext("Save export failed", [&] { tx.Update("export", *this); });
  base::WithContext("Save export event failed", [&] {
    event::EventList events{exportEvent(*this, event::OBJECT_UPDATE)};
    events.Save(tx);
  });
}

void Export::Delete(database::Tx& tx) {
  base::WithContext("Unable to delete export", [&] {
    tx.Exec(R"(DELETE FROM "export" WHERE id = ?)", {Id});
    // The event is built from the record in memory, so it can still be written after the row is
    // gone.
    event::EventList events{exportEvent(*this, event::OBJECT_DELETE)};
    events.Save(tx);
  });
}

// Turns filter text into SQL conditions: a comma separates groups, a plus joins conditions within
// a group, and a bar separates values. "type:a|b+status:done,status:failed" gives the groups
// "(type IN ? AND status IN ?)" and "(status IN ?)", with the arguments [a, b], [done] and
// [failed]. The arguments stand in the order of the placeholders over all groups, so the groups
// must be joined in that order.
FilterWhere ExportFilterWhere(std::string_view filter) {
  FilterWhere out;
  if (filter.empty()) return out;
  for (std::string_view group : split(filter, ',')) {
    std::vector<std::string> conds;
    for (std::string_view item : split(group, '+')) {
      const size_t colon = item.find(':');
      const std::string_view key = item.substr(0, colon);
      const std::string_view values =
          colon == std::string_view::npos ? std::string_view{} : item.substr(colon + 1);
      // Empty items, as in "type:a++status:b" or after a trailing comma, are skipped.
      if (key.empty()) continue;
      // The key becomes part of the SQL text, so only these two column names are let through; the
      // values travel as arguments.
      if (key != "type" && key != "status") {
        throw base::Error(base::Sprintf("Unknown column %q", key));
      }
      std::vector<std::string> list;
      // An item without values, such as "type:" or just "type", gives a list with one empty string
      // and so asks for an empty column value.
      for (std::string_view v : split(values, '|')) list.emplace_back(v);
      conds.push_back(std::string(key) + " IN ?");
      out.Args.push_back(std::move(list));
    }
    // A group in which each item was skipped adds nothing, since "()" would not be valid SQL.
    if (conds.empty()) continue;
    std::string text = "(";
    for (size_t i = 0; i < conds.size(); ++i) text += (i == 0 ? "" : " AND ") + conds[i];
    out.Groups.push_back(text + ")");
  }
  return out;
}

}  // namespace vyro::exports
