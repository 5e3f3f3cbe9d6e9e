/*
 * Converts messages between JSON and stored rows, and keeps their group links, index jobs and
 * delete events in step with them. Version decides how a message is written: 1 means insert,
 * anything else update. For posted records ApiToObjectList comes first: it loads the stored state,
 * demands the next version and resolves the groups; MessageList::Save then writes the result.
 * CreateMsgIndexJobs loads messages again and sends the same JSON form to the indexer.
 */
#include "api/message/message.h"

#include <chrono>
#include <unordered_map>
#include <utility>

#include "api/group/group.h"
#include "api/group/group_api.h"
#include "api/indexer/bulk.h"
#include "api/indexer/elastic_config.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/verrors/verrors.h"
#include "db/event/event.h"
#include "db/queue/queue.h"
#include "db/sequence/sequence.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::message {
namespace {

// Cut down to whole seconds.
Time Now() { return std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now()); }

boost::json::value TextOrNull(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return boost::json::value(*s);
}

// A date is wrapped as {"value": text}; DateOf unwraps the same form.
boost::json::value DateOrNull(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return boost::json::object{{"value", *s}};
}

// A missing key or a value of another type counts as not set and raises no error, unlike in IntOf
// and TextMapOf.
std::optional<std::string> TextOf(const boost::json::object& o, const char* key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// A bare string in place of the object gives none.
std::optional<std::string> DateOf(const boost::json::object& o, const char* key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_object()) return std::nullopt;
  return TextOf(v->get_object(), "value");
}

// A missing key and null both give 0, which the callers take as "no id" or "no version".
int64_t IntOf(const boost::json::object& o, const char* key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return 0;
  // Boost.JSON keeps integers as either int64 or uint64, so both kinds are accepted. A
  // floating-point number, even 1.0, throws.
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  throw base::Error(base::Sprintf("message: %q is no integer", key));
}

// A localized text or a map of texts: an object of texts, or null.
boost::json::value TextMapOf(const boost::json::value& v, const char* key) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) throw base::Error(base::Sprintf("message: %q must be an object", key));
  // One value that is no string rejects the whole object; an empty object passes.
  for (const auto& kv : v.get_object()) {
    if (!kv.value().is_string()) {
      throw base::Error(base::Sprintf("message: %q must map texts to texts", key));
    }
  }
  return v;
}

}  // namespace

boost::json::value MessageGroups::GroupApiList(const group::Output& output) const {
  boost::json::array out;
  for (const MessageGroup& link : *this) {
    group::Group g;
    // A link without its group object still yields an entry, made from the id alone.
    if (link.Group) {
      g = *link.Group;
    } else {
      g.Id = link.GroupId;
    }
    out.push_back(json::Encode(group::ObjectToApiShort(g, output)));
  }
  return out;
}

// Keeps the order of the links. It goes by GroupId, which ApiToObject leaves unset and
// ApiToObjectList fills in.
std::vector<int64_t> MessageGroups::Intersect(const std::set<int64_t>& ids) const {
  std::vector<int64_t> out;
  for (const MessageGroup& link : *this) {
    if (ids.contains(link.GroupId)) out.push_back(link.GroupId);
  }
  return out;
}

bool Message::IsConfirmed(std::span<const MessageConfirm> confirms) const {
  for (const MessageConfirm& c : confirms) {
    if (c.MessageID != Id) continue;
    // With ConfirmEveryVersion only a confirmation of the current version counts. For a message at
    // version 3, one given at version 2 is enough without the flag but not with it.
    if (!ConfirmEveryVersion || c.Version == Version) return true;
  }
  return false;
}

boost::json::value ObjectToApi(const Message& m, const group::Output& output) {
  boost::json::object d;
  // A zero id or version is left out, while unset texts and dates below are written as null.
  if (m.Id != 0) d["_id"] = m.Id;
  if (m.Version != 0) d["_version"] = m.Version;
  d["webfrontend_props"] = m.WebFrontendProps;
  d["webfrontend_type"] = TextOrNull(m.WebFrontendType);
  d["confirm_every_version"] = m.ConfirmEveryVersion;
  d["reference"] = TextOrNull(m.Reference);
  d["title"] = m.Title;
  d["message"] = m.Message;
  d["confirmation"] = m.Confirmation;
  d["start_time"] = DateOrNull(m.StartTime);
  d["end_time"] = DateOrNull(m.EndTime);
  // The groups stand beside the "message" object, not inside it; ApiToObject expects the same
  // shape.
  boost::json::object o;
  o["_basetype"] = "message";
  o["_groups"] = m.Groups.GroupApiList(output);
  o["message"] = std::move(d);
  return o;
}

boost::json::value ObjectToApi(const MessageList& list, const group::Output& output) {
  boost::json::array out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(ObjectToApi(*m, output));
  return out;
}

// Reads one record without checking its version. Groups may still be unresolved on return: those
// given by a lookup are settled only when the caller runs lookups->Find.
std::shared_ptr<Message> ApiToObject(database::Tx& tx, const boost::json::value& record,
                                     group::GroupLookups* lookups) {
  if (!record.is_object()) throw base::Error("message: a record must be a JSON object");
  const boost::json::object& r = record.get_object();
  const boost::json::value* data = r.if_contains("message");
  if (data == nullptr || !data->is_object()) {
    throw base::Error("message: the record has no \"message\" object");
  }
  const boost::json::object& d = data->get_object();
  auto m = std::make_shared<Message>();
  m->Id = IntOf(d, "_id");
  m->Version = IntOf(d, "_version");
  m->WebFrontendType = TextOf(d, "webfrontend_type");
  m->Reference = TextOf(d, "reference");
  m->StartTime = DateOf(d, "start_time");
  m->EndTime = DateOf(d, "end_time");
  // An absent key keeps the member's default, whereas an explicit null is stored as null.
  if (const auto* v = d.if_contains("webfrontend_props")) {
    m->WebFrontendProps = TextMapOf(*v, "webfrontend_props");
  }
  if (const auto* v = d.if_contains("confirm_every_version"); v && v->is_bool()) {
    m->ConfirmEveryVersion = v->get_bool();
  }
  if (const auto* v = d.if_contains("title")) m->Title = TextMapOf(*v, "title");
  if (const auto* v = d.if_contains("message")) m->Message = TextMapOf(*v, "message");
  if (const auto* v = d.if_contains("confirmation")) {
    m->Confirmation = TextMapOf(*v, "confirmation");
  }
  const boost::json::value* groups = r.if_contains("_groups");
  // An absent or null "_groups" gives no links, and saving the message then removes the ones it
  // had.
  if (groups != nullptr && !groups->is_null()) {
    if (!groups->is_array()) throw base::Error("message: \"_groups\" must be a list");
    for (const boost::json::value& gv : groups->get_array()) {
      std::shared_ptr<group::Group> g = base::WithContext("Reading group failed", [&] {
        group::GroupApi api;
        json::Decode(gv, api);
        // A group given by a lookup needs the collector; without it the id could never be found.
        if (api.Group.LookupId && lookups == nullptr) {
          throw base::Error("Unable to lookup group with groupLookups == nil");
        }
        return api.ApiToObject(tx, lookups);
      });
      MessageGroup link;
      // GroupId is not copied yet, because the group's id may not be known before the lookups have
      // run.
      link.Group = std::move(g);
      m->Groups.push_back(std::move(link));
    }
  }
  return m;
}

MessageList ApiToObjectList(database::Tx& tx, const boost::json::value& records) {
  if (!records.is_array()) throw base::Error("message: the body must be a list of records");
  // Shared by all records, so a single Find resolves the groups of the whole request.
  group::GroupLookups lookups;
  MessageList list;
  base::WithContext("messageApiList.ApiToObject", [&] {
    for (const boost::json::value& rec : records.get_array()) {
      list.push_back(ApiToObject(tx, rec, &lookups));
    }
  });
  MessageList current;
  for (size_t i = 0; i < list.size(); ++i) {
    Message& m = *list[i];
    // Version 1 is a new message and has no stored state to compare with.
    if (m.Version == 1) continue;
    if (m.Version <= 0) {
      throw base::Error(base::Sprintf("Unable to load Message #%d with version <= 0.", i));
    }
    if (m.Id == 0) {
      throw base::Error(
          base::Sprintf("Unable to load Message #%d with version %d and id 0.", i, m.Version));
    }
    m.currentMsg = std::make_shared<Message>();
    // The same object is held by m and by the list, so loading the list fills currentMsg of each
    // message. If all records are new, the list stays empty and the load does nothing.
    m.currentMsg->Id = m.Id;
    current.push_back(m.currentMsg);
  }
  base::WithContext("messageApiList.ApiToObject: Error loading",
                    [&] { current.Load(tx, LoadContext{}); });
  base::WithContext("messageApiList.ApiToObject: Error loading groups", [&] { lookups.Find(tx); });
  for (const auto& m : list) {
    // Only valid after Find, which settles the ids of looked-up groups.
    for (MessageGroup& link : m->Groups) link.GroupId = link.Group ? link.Group->Id : 0;
    if (!m->currentMsg) continue;
    // The JSON carries no creation time and Save sets it for version 1 only, so it is taken over
    // from the stored message.
    m->CreatedAt = m->currentMsg->CreatedAt;
    // The posted version must be the stored one plus 1: with 4 stored, 5 is accepted, while 4 and
    // 6 are refused. This stops a writer who started from an outdated state.
    if (m->Version != m->currentMsg->Version + 1) {
      throw verrors::VersionMismatch().Expected(m->currentMsg->Version + 1).Got(m->Version);
    }
  }
  return list;
}

// Works in two ways: without Where it fills the entries already in the list by their ids; with
// Where it appends a message for each matching row and needs an empty list.
void MessageList::Load(database::Tx& tx, const LoadContext& options) {
  if (!options.Where.empty() && !empty()) {
    throw base::Error("MessageList.Load: Unable to use LoadContext.Where on non-empty list");
  }
  if (options.Where.empty() && empty()) return;
  std::unordered_map<int64_t, std::vector<Message*>> byId;
  std::vector<int64_t> ids;
  for (size_t i = 0; i < size(); ++i) {
    Message* m = (*this)[i].get();
    if (m->Id == 0) throw base::Error(base::Sprintf("Unable to load message #%d with ID 0.", i));
    auto& entries = byId[m->Id];
    // Each id is queried once, even if several entries share it.
    if (entries.empty()) ids.push_back(m->Id);
    entries.push_back(m);
  }
  std::vector<Message> rows;
  base::WithContext("MessageList.Load", [&] {
    if (options.Where.empty()) {
      tx.Query(rows, R"(SELECT * FROM "message" WHERE (id IN ?))", {ids});
    } else {
      // Where becomes part of the SQL text; its values travel separately in WhereArgs.
      tx.Query(rows, R"(SELECT * FROM "message" WHERE )" + options.Where, options.WhereArgs);
    }
  });
  size_t filled = 0;
  std::vector<int64_t> readIds;
  for (Message& row : rows) {
    readIds.push_back(row.Id);
    if (!options.Where.empty()) {
      auto m = std::make_shared<Message>(std::move(row));
      // The raw pointer stays valid while the list grows, because the list holds shared pointers
      // and the message itself does not move.
      byId[m->Id].push_back(m.get());
      push_back(std::move(m));
      continue;
    }
    auto it = byId.find(row.Id);
    if (it == byId.end()) {
      throw base::Error(
          base::Sprintf("MessageList: DB returned unrequested message id %d", row.Id));
    }
    // The whole row is assigned, Groups included, so links from an earlier load do not remain
    // beside the new ones.
    for (Message* m : it->second) {
      *m = row;
      ++filled;
    }
  }
  if (!readIds.empty()) {
    std::vector<MessageGroup> links;
    base::WithContext("MessageList.Load", [&] {
      tx.Query(links, R"(SELECT * FROM "message_group" WHERE message_id IN ?)", {readIds});
    });
    group::GroupList groups;
    std::unordered_map<int64_t, std::shared_ptr<group::Group>> byGroup;
    for (const MessageGroup& link : links) {
      // One group object per id, shared by all links to it; ten messages in the same group load it
      // once.
      auto& g = byGroup[link.GroupId];
      if (!g) {
        g = std::make_shared<group::Group>();
        g->Id = link.GroupId;
        groups.push_back(g);
      }
      for (Message* m : byId[link.MessageId]) {
        MessageGroup l = link;
        l.Group = g;
        m->Groups.push_back(std::move(l));
      }
    }
    // Runs after the links were handed out; they see the loaded data because they point to the
    // same objects.
    if (!groups.empty()) {
      base::WithContext("MessageList.Load[Groups]",
                        [&] { groups.Load(tx, group::LoadContext{.RightList = true}); });
    }
  }
  // Applies only to loading by id. With a condition, finding no row is a valid result.
  if (options.Where.empty() && filled < size()) {
    throw base::Error("MessageList.Load: Not all messages found in DB.");
  }
}

std::shared_ptr<Message> LoadById(database::Tx& tx, int64_t id) {
  auto m = std::make_shared<Message>();
  m->Id = id;
  MessageList list{m};
  try {
    list.Load(tx, LoadContext{});
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    // Any failure to load answers as a missing message.
    throw ErrMessageNotFound().Id(id);
  }
  return m;
}

void MessageList::Save(database::Tx& tx) {
  const Time now = Now();
  int64_t count = 0, highest = 0;
  for (const auto& m : *this) {
    // Anything but version 1 is an update and needs an id. The check runs over the list before the
    // first row is written.
    if (m->Version != 1) {
      if (m->Id == 0) {
        throw base::Error(base::Sprintf(
            "MessageList.Save: Unable to save message with version %d and no id.", m->Version));
      }
      m->UpdatedAt = now;
      continue;
    }
    m->CreatedAt = now;
    sequence::IncNewAndMax(*m, count, highest);
  }
  std::vector<int64_t> newIds;
  base::WithContext("MessageList.Save[SEQ]", [&] {
    // The sequence is left alone when no message needs an id.
    if (count > 0) newIds = sequence::GetNewIds(tx, "message.id", count, highest);
  });
  queue::IndexQueuer jobs = queue::NewIndexQueuer();
  std::vector<Message*> inserts;
  std::vector<MessageGroup> links;
  std::vector<int64_t> ids;
  size_t next = 0;
  for (const auto& m : *this) {
    // A version 1 message may bring its own id; only those with 0 take the next one from newIds,
    // in list order.
    if (m->Id == 0) m->Id = newIds.at(next++);
    ids.push_back(m->Id);
    // Updates are written one by one here, inserts are collected and written together after the
    // loop.
    if (m->Version == 1) {
      inserts.push_back(m.get());
    } else {
      base::WithContext("MessageList.Save", [&] { tx.Update("message", *m); });
    }
    for (MessageGroup& link : m->Groups) {
      link.MessageId = m->Id;
      // The linked group's id takes precedence over a GroupId set earlier.
      if (link.Group) link.GroupId = link.Group->Id;
      // All links are written anew below, so those that existed before get the current time as
      // well.
      link.CreatedAt = now;
      links.push_back(link);
    }
    jobs.Add(*m, "index");
  }
  if (!inserts.empty()) {
    base::WithContext("MessageList.InsertBulk", [&] { tx.InsertBulk("message", inserts); });
  }
  // Removes the links of every saved message before the new ones go in; a message without groups
  // ends up with none. In the reverse order the new links would be deleted.
  if (!ids.empty()) {
    base::WithContext("MessageList.Save: Delete Groups failed", [&] {
      tx.Exec(R"(DELETE FROM "message_group" WHERE message_id IN ?)", {ids});
    });
  }
  if (!links.empty()) {
    base::WithContext("MessageList.InsertBulk2", [&] { tx.InsertBulk("message_group", links); });
  }
  // Comes last and uses the same transaction as the rows the jobs refer to.
  jobs.Save(tx);
}

// Id and Version for the events are taken from the entries in memory, so the messages should be
// loaded before; an entry that has just an id would record its default version.
void MessageList::Delete(database::Tx& tx) {
  if (empty()) return;
  event::EventList events;
  const std::vector<int64_t> ids = Ids();
  for (const auto& m : *this) {
    auto ev = std::make_shared<event::Event>();
    ev->Type = event::OBJECT_DELETE;
    ev->Basetype = "message";
    ev->ObjectId = m->Id;
    ev->ObjectVersion = m->Version;
    ev->Schema = "BASE";
    events.Add(std::move(ev));
  }
  base::WithContext("Error delete",
                    [&] { tx.Exec(R"(DELETE FROM "message" WHERE id IN ?)", {ids}); });
  base::WithContext("Queueing message delete", [&] {
    queue::IndexQueuer jobs = queue::NewIndexQueuer();
    jobs.AddIDs("message", ids, "delete");
    jobs.Save(tx);
  });
  base::WithContext("MessageList.Delete[Events]", [&] { events.Save(tx); });
  tx.AfterCommit(&systemconfig::IncCacheID);
}

std::vector<int64_t> MessageList::Ids() const {
  std::vector<int64_t> ids;
  ids.reserve(size());
  for (const auto& m : *this) ids.push_back(m->Id);
  return ids;
}

// The result shares its messages with this list, so a change made through one shows in the other.
MessageList MessageList::Filter(const std::function<bool(const Message&)>& keep) const {
  MessageList out;
  for (const auto& m : *this) {
    if (keep(*m)) out.push_back(m);
  }
  return out;
}

MessageList MessageList::FilterWebfrontendType(std::span<const std::string> types) const {
  return Filter([&](const Message& m) {
    // A message without a type matches nothing, and an empty list of types selects nothing.
    if (!m.WebFrontendType) return false;
    for (const std::string& t : types) {
      if (*m.WebFrontendType == t) return true;
    }
    return false;
  });
}

// The read transaction covers only the load; building and sending the documents happens after it
// has ended.
indexer::IndexDocsStat CreateMsgIndexJobs(const global::Context& ctx, std::span<const int64_t> ids,
                                          int64_t priority, const indexer::IndexJobFunc& job) {
  MessageList list;
  database::ExecReadTX(ctx, [&](database::Tx& tx) {
    // Loading by condition rather than by id lets ids without a row drop out quietly; a load by id
    // would fail with "Not all messages found in DB."
    list.Load(tx, LoadContext{.Where = "id IN ?",
                              .WhereArgs = {std::vector<int64_t>(ids.begin(), ids.end())}});
  });
  const uint64_t maxMem = global::G().Config.Section(indexer::kElasticSection).MaxMem.Bytes();
  indexer::BatchSender sender(indexer::kBaseIndex, maxMem, job);
  for (auto& m : list) {
    auto d = std::make_shared<indexer::IndexDoc>();
    d->Table = "message";
    d->ID = m->Id;
    d->Doc = base::WithContext("Marshal failed", [&] { return json::Write(ObjectToApi(*m, {})); });
    d->Event = std::make_shared<event::Event>();
    d->Event->Type = event::OBJECT_INDEX;
    d->Event->Schema = "BASE";
    d->Event->Basetype = "message";
    d->Event->ObjectId = m->Id;
    d->Event->ObjectVersion = m->Version;
    // Priority 0 and above gives a pollable event, a negative one such as -1 does not.
    d->Event->Pollable = priority >= 0;
    d->Event->Info = event::Info{{"Priority", priority}};
    sender.Append(ctx, std::move(d));
    // Drops the list's hold on the message once its JSON text is made, so memory is not kept for
    // the whole list until the end.
    m.reset();
  }
  // Follows the last Append, and the statistics are read only after it.
  sender.SendAndInit(ctx, true);
  return sender.Stat();
}

}  // namespace vyro::message
