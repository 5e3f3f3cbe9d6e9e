// message: system messages, localized texts that administrators address to
// groups of users (tables "message", "message_group" and
// "message_confirm"): their JSON record, conversion of posted records with
// the version checks, loads, saves, deletes and index documents.
//
// Contract: everything runs in the caller's transaction except
// CreateMsgIndexJobs, which reads in a transaction of its own. Failures are
// thrown as base::Error wrapped as each function says, or as the typed
// errors below; the caller's rollback undoes what was written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/indexer/worker.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "core/verrors/typed.h"
#include "record/record.h"
#include "rowsmith/value.h"

namespace vyro::database {
class Tx;
}
namespace vyro::group {
struct Group;
struct Output;
class GroupLookups;
}  // namespace vyro::group

namespace vyro::message {

// clang-format off
VYRO_ERR(MessageNotFound, 404, "Message {{ .Id }} not found", (Id, Int))
// clang-format on

using Time = rowsmith::Time;

// A link of a message to a group it addresses.
struct MessageGroup {
  int64_t MessageId = 0;
  int64_t GroupId = 0;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  std::shared_ptr<group::Group> Group;  // not stored; loaded with its rights

  static constexpr auto Fields() {
    using record::Field;
    using G = MessageGroup;
    return record::Describe(Field("MessageId", &G::MessageId).Column("message_id"),
                            Field("GroupId", &G::GroupId).Column("group_id"),
                            Field("CreatedAt", &G::CreatedAt).Column("created_at"),
                            Field("UpdatedAt", &G::UpdatedAt).Column("updated_at"));
  }
};

class MessageGroups : public base::List<MessageGroup> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;
  // The group records of the links ("_groups").
  boost::json::value GroupApiList(const group::Output& output) const;
  // The group ids of the links that are in ids, in link order.
  std::vector<int64_t> Intersect(const std::set<int64_t>& ids) const;
};

// That a user confirmed a message (in one of its versions).
struct MessageConfirm {
  int64_t UserID = 0;
  int64_t MessageID = 0;
  int64_t Version = 0;
  Time ConfirmedAt{};

  static constexpr auto Fields() {
    using record::Field;
    using C = MessageConfirm;
    return record::Describe(Field("UserID", &C::UserID).Column("user_id"),
                            Field("MessageID", &C::MessageID).Column("message_id"),
                            Field("Version", &C::Version).Column("version"),
                            Field("ConfirmedAt", &C::ConfirmedAt).Column("confirmed_at"));
  }
};

struct Message {
  int64_t Id = 0;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  int64_t Version = 0;
  boost::json::value WebFrontendProps;         // object of texts, or null
  std::optional<std::string> WebFrontendType;  // none: a server message
  bool ConfirmEveryVersion = false;
  boost::json::value Title;  // language code to text, or null
  std::optional<std::string> Reference;
  boost::json::value Message;
  boost::json::value Confirmation;
  // Passed through as the client sent them.
  std::optional<std::string> StartTime;
  std::optional<std::string> EndTime;

  MessageGroups Groups;                          // not stored here
  std::shared_ptr<message::Message> currentMsg;  // the stored record of an update

  int64_t GetId() const { return Id; }
  std::string GetName() const { return "message"; }

  // Whether one of the rows confirms this message: any version, or with
  // ConfirmEveryVersion this one.
  bool IsConfirmed(std::span<const MessageConfirm> confirms) const;

  static constexpr auto Fields() {
    using record::Field;
    using M = message::Message;
    return record::Describe(
        Field("Id", &M::Id).Column("id,pk,omitempty"),
        Field("CreatedAt", &M::CreatedAt).Column("created_at"),
        Field("UpdatedAt", &M::UpdatedAt).Column("updated_at"),
        Field("Version", &M::Version).Column("version"),
        Field("WebFrontendProps", &M::WebFrontendProps).Column("webfrontend_props,json"),
        Field("WebFrontendType", &M::WebFrontendType).Column("webfrontend_type"),
        Field("ConfirmEveryVersion", &M::ConfirmEveryVersion).Column("confirm_every_version"),
        Field("Title", &M::Title).Column("title,json"),
        Field("Reference", &M::Reference).Column("reference"),
        Field("Message", &M::Message).Column("message,json"),
        Field("Confirmation", &M::Confirmation).Column("confirmation,json"),
        Field("StartTime", &M::StartTime).Column("start_time"),
        Field("EndTime", &M::EndTime).Column("end_time"));
  }
};

struct LoadContext {
  std::string Where;
  rowsmith::Args WhereArgs;
};

class MessageList : public base::List<std::shared_ptr<Message>> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;
  using List::reserve;

  // With Where (only on an empty list) appends the rows it selects; without,
  // fills the listed records by id. Then the links with their groups.
  void Load(database::Tx& tx, const LoadContext& options);
  // Inserts the messages of version 1 (ids from "message.id") and updates
  // the others by id; replaces their links; queues their index rows.
  void Save(database::Tx& tx);
  // Deletes the messages (links and confirmations go with them), queues
  // their index deletions, records OBJECT_DELETE events and raises the
  // cache id after the commit.
  void Delete(database::Tx& tx);

  std::vector<int64_t> Ids() const;
  MessageList Filter(const std::function<bool(const Message&)>& keep) const;
  // The messages of one of the front-end types; server messages never.
  MessageList FilterWebfrontendType(std::span<const std::string> types) const;
};

// The record of an id, or MessageNotFound.
std::shared_ptr<Message> LoadById(database::Tx& tx, int64_t id);

// The JSON record: "_basetype", "_groups", "message".
boost::json::value ObjectToApi(const Message& m, const group::Output& output);
boost::json::value ObjectToApi(const MessageList& list, const group::Output& output);

// One posted record ("_groups" given: the links are exactly those groups;
// absent: none). A group by "lookup:_id" is registered in lookups (null:
// "Unable to lookup group with groupLookups == nil").
std::shared_ptr<Message> ApiToObject(database::Tx& tx, const boost::json::value& record,
                                     group::GroupLookups* lookups);
// A posted list: converted, the stored records of updates loaded and the
// versions checked, the group lookups resolved.
MessageList ApiToObjectList(database::Tx& tx, const boost::json::value& records);

// The inspection pages "/messages/" and "/messages/{path0}/" on the
// caller's transaction: a non-empty path0 (read as an integer, 0 when it is
// none) gives the page "message" with "Msg" ("msgs: message could not be
// loaded: <path0>: ..."); else the page "messages" with every message under
// "Msgs".
struct DumpPage {
  std::string Template;
  boost::json::object Data;
};
DumpPage ApiDump(database::Tx& tx, std::string_view path0);

// The indexer's job for queue rows of type "message".
indexer::IndexDocsStat CreateMsgIndexJobs(const global::Context& ctx, std::span<const int64_t> ids,
                                          int64_t priority, const indexer::IndexJobFunc& job);

}  // namespace vyro::message
