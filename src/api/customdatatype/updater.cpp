// The custom data type updater: claim, batches through the type's program,
// write-back, release and the run's event.
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>
#include <utility>

#include "api/baseconfig/plugin.h"
#include "api/baseconfig/plugin_callback.h"
#include "api/customdatatype/customdatatype.h"
#include "api/object/codec/custom_data.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "datasize/datasize.h"
#include "json/json.h"
#include "record/record.h"

namespace vyro::customdatatype {

namespace {

using Clock = std::chrono::system_clock;
using Time = object::ValueCustomData::Time;

// The most of an answer read back.
constexpr size_t kMaxAnswer = size_t{1} << 30;
// The shortest lease of a claim, whatever timeout a type sets; see Updater::Lease.
constexpr std::chrono::seconds kMinLease = std::chrono::minutes(10);

int64_t Size(size_t n) { return static_cast<int64_t>(n); }

// Microseconds: what both databases keep of a time stamp.
Time Now() { return std::chrono::floor<std::chrono::microseconds>(Clock::now()); }

std::string Rfc3339(Time t) {
  return base::FormatRfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

// A time stamp in its default text form: "2006-01-02 15:04:05.5 +0000 UTC".
std::string TimeText(Time t) {
  // Works on the RFC 3339 text: "2006-01-02T15:04:05.5Z" loses its T and its Z before the fixed
  // zone is added.
  std::string s = Rfc3339(t);
  if (const size_t at = s.find('T'); at != std::string::npos) s[at] = ' ';
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  return s + " +0000 UTC";
}

// A row of value_custom_data with every column.
struct Row {
  // Id keys the map by which RunUpdate matches an answer to its row. CreatedAt and Type are
  // carried over from here into the written value, so the program cannot change them.
  int64_t Id = 0;
  std::string UUID;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> ExpiresAt;
  std::optional<Time> UpdateRequestedAt;
  std::string Type;
  std::string Data;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Id", &Row::Id).Column("id,pk"), Field("UUID", &Row::UUID).Column("uuid"),
        Field("CreatedAt", &Row::CreatedAt).Column("created_at"),
        Field("UpdatedAt", &Row::UpdatedAt).Column("updated_at"),
        Field("ExpiresAt", &Row::ExpiresAt).Column("expires_at"),
        Field("UpdateRequestedAt", &Row::UpdateRequestedAt).Column("update_requested_at"),
        Field("Type", &Row::Type).Column("type"), Field("Data", &Row::Data).Column("data"));
  }
};

// Reads an optional text: a missing key and null both give "", and a value of another kind throws.
std::string TextOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return "";
  if (!v->is_string()) {
    throw base::Error(base::Sprintf("json: cannot unmarshal %q into a text", std::string(key)));
  }
  return std::string(v->get_string());
}

int64_t IntOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return 0;
  // Only values held as integers are taken. A number held as a double throws, even when it is
  // whole, and so does an unsigned value above INT64_MAX.
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->get_uint64());
  }
  throw base::Error(base::Sprintf("json: cannot unmarshal %q into a whole number", std::string(key)));
}

// Gives null for a missing key or null. Otherwise the pointer leads into o, so it is valid only
// while o lives and is not changed.
const boost::json::object* ObjectOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) {
    throw base::Error(base::Sprintf("json: cannot unmarshal %q into an object", std::string(key)));
  }
  return &v->get_object();
}

// The list counterpart of ObjectOf, with the same rule for the life of the pointer.
const boost::json::array* ArrayOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) {
    throw base::Error(base::Sprintf("json: cannot unmarshal %q into a list", std::string(key)));
  }
  return &v->get_array();
}

// Copies the half-open range from..to: from 2 to 5 gives the elements 2, 3 and 4. The caller must
// keep from <= to <= ids.size(), as nothing is checked here.
std::vector<int64_t> Slice(const std::vector<int64_t>& ids, size_t from, size_t to) {
  return std::vector<int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(from),
                              ids.begin() + static_cast<std::ptrdiff_t>(to));
}

// Sets update_requested_at of the ids (one statement per kClaimChunk ids)
// to the time, or clears it.
void StampClaims(database::Tx& tx, const std::vector<int64_t>& ids, size_t from,
                 std::optional<Time> at) {
  // Starts at from, so ids that were released earlier are left alone. If the chunk size were 500,
  // 1200 ids from index 300 would take two statements, 300 to 800 and 800 to 1200. With from at or
  // past the end no statement is run.
  for (size_t i = from; i < ids.size(); i += kClaimChunk) {
    const size_t to = std::min(ids.size(), i + kClaimChunk);
    tx.Exec("UPDATE value_custom_data SET update_requested_at = ? WHERE id IN ?",
            {at, Slice(ids, i, to)});
  }
}

}  // namespace

object::ValueCustomData UpdaterCustomData::Value(const global::Context& ctx) const {
  const std::string& id = Identifier;
  // At most 18 decimal digits are accepted, so stoll below can neither overflow nor stop halfway
  // through the text. An entry that came without an identifier has "" here and fails with the
  // message below.
  const bool digits = !id.empty() && id.size() <= 18 &&
                      std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    throw base::Error(
        base::Sprintf("Unable to read back custom data with \"identifier\" == %q", id));
  }
  object::ValueCustomData d;
  d.Id = std::stoll(id);
  // The answer's data is written out as JSON and read again through the codec used for stored
  // values. HTML escaping is off so that characters such as < and & keep their plain form.
  d.Data = object::CustomDataMembers(json::Write(Data, {.EscapeHtml = false}));
  object::ParseSystemData(d, ctx);
  return d;
}

// One entry that cannot be read back throws for the whole list. RunUpdate calls this before it
// writes, so a batch with a bad entry changes no row.
std::vector<object::ValueCustomData> UpdaterCustomDataList::Values(
    const global::Context& ctx) const {
  std::vector<object::ValueCustomData> out;
  out.reserve(Items.size());
  for (const UpdaterCustomData& c : Items) out.push_back(c.Value(ctx));
  return out;
}

boost::json::value UpdaterRequest::ToJson() const {
  boost::json::object o;
  o["action"] = Action;
  boost::json::object bi;
  // Only an update request has an offset, so the key is left out for start_update and end_update.
  if (BatchInfo.Offset) bi["offset"] = *BatchInfo.Offset;
  bi["total"] = BatchInfo.Total;
  o["batch_info"] = std::move(bi);
  // The objects key is absent when no list was given, which is different from an empty list.
  if (Objects) {
    boost::json::array items;
    items.reserve(Objects->Items.size());
    for (const UpdaterCustomData& c : Objects->Items) {
      items.push_back(boost::json::object{{"identifier", c.Identifier}, {"data", c.Data}});
    }
    o["objects"] = std::move(items);
  }
  if (!State.empty()) o["state"] = State;
  o["info"] = Info;
  return o;
}

// Decodes the program's answer strictly: a member of the wrong kind throws, while a missing one
// keeps its default. Whether the status means success is decided in CallbackRunner::Done.
UpdaterResponse UpdaterResponse::FromJson(const boost::json::value& v) {
  if (!v.is_object()) throw base::Error("json: cannot unmarshal the answer into an object");
  const boost::json::object& o = v.get_object();
  UpdaterResponse r;
  r.StatusCode = IntOf(o, "status_code");
  const boost::json::object* body = ObjectOf(o, "body");
  // An answer without a body is accepted and carries just the status code.
  if (body == nullptr) return r;
  r.Body.Code = TextOf(*body, "code");
  r.Body.Error = TextOf(*body, "error");
  r.Body.Realm = TextOf(*body, "realm");
  r.Body.Description = TextOf(*body, "description");
  r.Body.Statuscode = IntOf(*body, "statuscode");
  if (const boost::json::value* p = body->if_contains("parameters")) r.Body.Parameters = *p;
  if (const boost::json::object* s = ObjectOf(*body, "state")) r.Body.State = *s;
  if (const boost::json::array* payload = ArrayOf(*body, "payload")) {
    r.Body.Payload.Items.reserve(payload->size());
    for (const boost::json::value& item : *payload) {
      if (!item.is_object()) throw base::Error("json: cannot unmarshal a payload entry into an object");
      UpdaterCustomData c;
      // A missing identifier is let through as "" at this stage; UpdaterCustomData::Value rejects
      // it when the payload is read back.
      c.Identifier = TextOf(item.get_object(), "identifier");
      if (const boost::json::value* d = item.get_object().if_contains("data")) c.Data = *d;
      r.Body.Payload.Items.push_back(std::move(c));
    }
  }
  if (const boost::json::array* log = ArrayOf(*body, "log")) {
    for (const boost::json::value& line : *log) {
      if (!line.is_string()) throw base::Error("json: cannot unmarshal a log line into a text");
      r.Body.Log.emplace_back(line.get_string());
    }
  }
  return r;
}

// ---- CallbackRunner

baseconfig::callback::CallbackInfo CallbackRunner::Info(const global::Context&) {
  // The information goes with the request on standard input, never into
  // the commands, which the exec server may show.
  return {};
}

// Comes before Start, which writes into the pipe made here. The pipe is shared by this runner and
// whoever reads the request body.
std::shared_ptr<baseconfig::callback::BodyReader> CallbackRunner::Init(const global::Context&) {
  pipe_ = std::make_shared<baseconfig::callback::Pipe>();
  return pipe_;
}

void CallbackRunner::Start(const global::Context&) {
  try {
    base::WithContext("Unable to marshal payload", [&] {
      pipe_->Write(json::Write(request_.ToJson(), {.EscapeHtml = false}));
    });
  } catch (...) {
    // The write end is closed on failure too, so that the reader comes to an end of input instead
    // of waiting for more.
    pipe_->CloseWrite();
    throw;
  }
  pipe_->CloseWrite();
}

void CallbackRunner::Done(const global::Context&, baseconfig::callback::Answer* answer,
                          const std::exception* err) {
  // Closes the answer however this method ends, including through the exceptions thrown below.
  struct Closer {
    baseconfig::callback::Answer* a;
    ~Closer() {
      if (a != nullptr) a->Close();
    }
  } closer{answer};
  if (err != nullptr) {
    // An error of the base type is rethrown as itself, which keeps what it carries; other
    // exceptions pass on only their message.
    if (const auto* e = dynamic_cast<const base::Error*>(err)) e->Rethrow();
    throw base::Error(err->what());
  }
  if (answer == nullptr) throw base::Error("unable to parse repsonse from callback: no answer");
  response_ = base::WithContext("unable to parse repsonse from callback", [&] {
    return UpdaterResponse::FromJson(json::ParseStrict(answer->ReadAll(kMaxAnswer)));
  });
  // The program's log lines are taken over before the status is checked, so they also reach the
  // event of a run that failed.
  for (const std::string& line : response_.Body.Log) log_.Add(line);
  // This is the status inside the JSON answer. Anything but 200 fails the run, with the reason
  // taken from error, then from code, then from a fixed text.
  if (response_.StatusCode == 200) return;
  std::string why = response_.Body.Error;
  if (why.empty()) why = response_.Body.Code;
  if (why.empty()) why = "<no error in response body>";
  throw base::Error(
      base::Sprintf("updater status code %d, error: %s", response_.StatusCode, why));
}

// ---- Updater

Updater::Updater(const baseconfig::Plugin& plugin, const baseconfig::CustomType& type)
    : Plugin(plugin), CustomType(type), typeName_(plugin.CustomTypeName(type.Name())) {}

std::chrono::seconds Updater::Lease() const {
  int64_t timeout = 0;
  if (CustomType.Update) {
    // The larger of the two timeouts counts, so the lease covers a call whichever of them applies.
    timeout = std::max(CustomType.Update->Exec.TimeoutSec, CustomType.Update->TimeoutSec);
  }
  // RunUpdate renews its claims after a quarter of the lease, and four times the timeout makes
  // that quarter at least one full call long. A timeout of 300 seconds gives 20 minutes; one of 60
  // seconds would give 4 and is raised to the minimum of 10.
  return std::max(kMinLease, std::chrono::seconds(4 * timeout));
}

// Makes one call of the type's program and returns its answer. RunUpdate uses it for start_update,
// then for update once per batch, then for end_update. A status other than 200 leaves as an
// exception, so a caller that gets an answer may rely on its success.
UpdaterResponse Updater::ExecUpdater(const global::Context& ctx, std::string_view action,
                                     const UpdaterBatchInfo& info,
                                     const UpdaterCustomDataList* objects,
                                     const boost::json::object& state) {
  UpdaterRequest req;
  req.Action = std::string(action);
  req.BatchInfo = info;
  if (objects != nullptr) req.Objects = *objects;
  req.State = state;
  // Built on the first call of a run and reused by the later ones, so that every request of the
  // run carries the same information. RunUpdate resets it at its start.
  if (!info_) {
    info_ = baseconfig::NewCallbackInfo(ctx, nullptr, &Plugin);
    // The worker's context carries no access token.
    (*info_)["api_user_access_token"] = "";
  }
  req.Info = *info_;
  if (info.Offset) {
    Log.Add("updater action %q offset %d total %d", req.Action, *info.Offset, info.Total);
  } else {
    Log.Add("updater action %q total %d", req.Action, info.Total);
  }
  if (!CustomType.Update) throw base::Error("custom data type has no updater");
  CallbackRunner runner(std::move(req), Log);
  baseconfig::PluginCallback cb{CustomType.Update->Exec};
  // The timeout of the exec section wins; the one of the update section fills in only when the
  // first is 0.
  if (cb.Exec.TimeoutSec == 0) cb.Exec.TimeoutSec = CustomType.Update->TimeoutSec;
  baseconfig::RunCallback(ctx, Plugin, runner, cb);
  const UpdaterResponse& r = runner.Response();
  Log.Add("response %d with %d objects, state has %d entries", r.StatusCode,
          Size(r.Body.Payload.Items.size()), Size(r.Body.State.size()));
  return r;
}

// Claims the matching rows by stamping update_requested_at, sends them through the program in
// batches and writes each batch back in its own transaction. Batches written before a failure stay
// written, and the claims of the rest are cleared. Apart from base::Panic, a failure is not thrown
// but returned in Err, next to an event with the log, so callers have to look at it.
RunResult Updater::RunUpdate(const global::Context& ctx, std::string_view condition,
                             const rowsmith::Args& args) {
  const std::string& type = typeName_;
  // The log and the callback information belong to one run; clearing them lets the same Updater
  // run again.
  Log.Logs.clear();
  info_.reset();
  Log.LogFunc = [&ctx, &type](const std::string& line) {
    global::Log(ctx).Trace().Str("Type", type).Msg(line);
  };
  // The hook holds this call's context: it must not outlive the run.
  struct ResetLogFunc {
    logcollect::Collect& log;
    ~ResetLogFunc() { log.LogFunc = nullptr; }
  } resetLog{Log};
  // Taken once, so every value written by this run gets the same updated_at and the same default
  // expiry.
  const Time start = Now();
  const int64_t days = CustomType.Update ? CustomType.Update->ExpiresDays : 0;
  // With 7 days the default lies 168 hours after start. Without a setting the days are 0 and the
  // default is start itself.
  const Time defaultExpire = start + std::chrono::hours(24) * days;
  int64_t batchSize = CustomType.Update ? CustomType.Update->BatchSize : 0;
  if (batchSize <= 0) batchSize = kDefaultBatchSize;
  Log.Add("custom data type starting. default expire days %d. default expire %v", days,
          TimeText(defaultExpire));

  std::vector<int64_t> ids;
  // Ids before this index are released (written back or expired anew).
  size_t released = 0;
  std::shared_ptr<const base::Error> err;
  try {
    base::WithContext("counting ids", [&] {
      database::ExecWriteTX(ctx, [&](database::Tx& tx) {
        // Rows that another claim holds at this moment are left to it.
        const bool pg = tx.Dialect() == database::Dialect::kPostgres;
        std::string sql = "SELECT id FROM value_custom_data WHERE (" + std::string(condition) +
                          ") ORDER BY id" + (pg ? " FOR UPDATE SKIP LOCKED" : "");
        // The list starts empty each time this closure runs, so running it again could not add the
        // same ids twice.
        ids.clear();
        tx.Query(ids, sql, args);
        // Done in the transaction that selected the rows, so the selection and the claim take
        // effect together.
        StampClaims(tx, ids, 0, Now());
      });
    });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    err = base::Capture(e);
    // Nothing was claimed if the transaction failed. The empty list turns the release further down
    // into a no-op, while the code goes on to record the error in an event.
    ids.clear();
  }

  // Fixed for the whole run and sent with every request, even if some of the values are deleted on
  // the way.
  const int64_t total = Size(ids.size());
  if (err == nullptr) {
    Log.Add("%d ids found", total);
    // No program is called and no event is saved when nothing matched; the empty result is how the
    // caller can tell.
    if (total == 0) {
      global::Log(ctx).Trace().Str("Type", type).Msg("No IDs matched for update");
      return {};
    }
  }

  const std::chrono::seconds lease = Lease();
  Time stamped = Now();
  try {
    // Thrown again inside this block so that a failed claim skips all calls of the program but
    // still reaches the common end with the release and the event.
    if (err != nullptr) err->Rethrow();
    UpdaterBatchInfo info{std::nullopt, total};
    boost::json::object state = ExecUpdater(ctx, "start_update", info, nullptr, {}).Body.State;
    // With 250 ids and a batch size of 100 the batches are 0 to 100, 100 to 200 and 200 to 250. If
    // the second one fails, released is 100 and the claims of the remaining 150 ids are cleared.
    for (int64_t offset = 0; offset < total; offset += batchSize) {
      const int64_t end = std::min(total, offset + batchSize);
      const std::vector<int64_t> batch =
          Slice(ids, static_cast<size_t>(offset), static_cast<size_t>(end));
      // A long run renews the claims it still holds, so that their lease
      // does not run out under it.
      if (Now() - stamped > lease / 4) {
        // Starts at released, since stamping earlier ids would claim again what was already
        // written back.
        database::ExecWriteTX(ctx, [&](database::Tx& tx) { StampClaims(tx, ids, released, Now()); });
        stamped = Now();
      }
      std::vector<Row> rows;
      database::ExecReadTX(ctx, [&](database::Tx& tx) {
        tx.Query(rows, "SELECT * FROM value_custom_data WHERE id IN ? ORDER BY id", {batch});
      });
      if (rows.empty()) {
        // Deleted since the claim: nothing of this batch is left to release.
        Log.Add("batch at offset %d: no values left", offset);
        released = static_cast<size_t>(end);
        continue;
      }
      UpdaterCustomDataList objects;
      objects.Items.reserve(rows.size());
      // The pointers lead into rows, which must not grow or move while this map is in use.
      std::unordered_map<int64_t, const Row*> byId;
      for (const Row& r : rows) {
        objects.Items.push_back({std::to_string(r.Id), json::ParseStrict(r.Data)});
        byId.emplace(r.Id, &r);
      }
      const UpdaterResponse answer = ExecUpdater(ctx, "update", {offset, total}, &objects, state);
      // Everything the program returned is decoded and checked before the write transaction opens,
      // so an unknown or repeated identifier rejects the batch as a whole.
      std::vector<object::ValueCustomData> values = answer.Body.Payload.Values(ctx);
      std::set<int64_t> returned;
      for (object::ValueCustomData& v : values) {
        const auto found = byId.find(v.Id);
        // The program may return only values of this batch; an id from another batch counts as not
        // found.
        if (found == byId.end()) {
          throw base::Error(base::Sprintf("read back of identifier %d failed: not found", v.Id));
        }
        // A second entry for the same id would overwrite the first without notice, so it is
        // treated as an error.
        if (!returned.insert(v.Id).second) {
          throw base::Error(base::Sprintf("read back of identifier %d failed: duplicate", v.Id));
        }
        v.CreatedAt = found->second->CreatedAt;
        v.Type = found->second->Type;
        v.UpdateRequestedAt.reset();
        v.UUID = v.CompileUUID();
        v.UpdatedAt = start;
        // An expiry that came with the answer has priority. After this line ExpiresAt is always
        // set, which the log line in the write loop relies on when it dereferences it.
        if (!v.ExpiresAt) v.ExpiresAt = defaultExpire;
      }
      base::WithContext("Update value_custom_data failed", [&] {
        // The returned values and those left out are written in one transaction, so a batch is
        // either finished for all its rows or still claimed.
        database::ExecWriteTX(ctx, [&](database::Tx& tx) {
          for (const object::ValueCustomData& v : values) {
            tx.Exec(
                "UPDATE value_custom_data SET uuid = ?, created_at = ?, updated_at = ?, "
                "expires_at = ?, update_requested_at = NULL, type = ?, data = ? WHERE id = ?",
                {v.UUID, v.CreatedAt, v.UpdatedAt, v.ExpiresAt, v.Type, v.String(), v.Id});
            global::Log(ctx).Trace().Str("Type", type).Msgf(
                "Object %d, update data %s, expires %s", v.Id,
                datasize::ByteSize(v.Data.size()).HR(), Rfc3339(*v.ExpiresAt));
          }
          // Values that were sent but not returned keep their data and their updated_at. They get
          // the default expiry and lose their claim. If 1, 2 and 3 were sent and 2 came back, kept
          // holds 1 and 3.
          std::vector<int64_t> kept;
          for (const Row& r : rows) {
            if (returned.count(r.Id) == 0) kept.push_back(r.Id);
          }
          if (kept.empty()) return;
          tx.Exec(
              "UPDATE value_custom_data SET expires_at = ?, update_requested_at = NULL WHERE id "
              "IN ?",
              {defaultExpire, kept});
          for (int64_t id : kept) {
            global::Log(ctx).Trace().Str("Type", type).Msgf(
                "Object %d not returned, expires %s", id, Rfc3339(defaultExpire));
          }
        });
      });
      // Moved on only after the transaction has committed, so a failed batch is still covered by
      // the release.
      released = static_cast<size_t>(end);
      Log.Add("%d value_custom_data rows updated", Size(values.size()));
      if (end < total) state = answer.Body.State;
    }
    ExecUpdater(ctx, "end_update", info, nullptr, state);
  } catch (const base::Panic&) {
    // A panic is passed on, but the claims are cleared first. No event is saved in this case.
    release(ctx, ids, released);
    throw;
  } catch (const std::exception& e) {
    // An error from the claiming step is already held in err and is not replaced.
    if (err == nullptr) err = base::Capture(e);
  }
  // After a complete run released equals the number of ids and this does nothing. After a failure
  // it clears the claims from the failed batch onwards.
  release(ctx, ids, released);

  auto ev = std::make_shared<event::Event>();
  ev->Basetype = type;
  if (err != nullptr) {
    // Added before the log is copied into the event, so the error message is its last line.
    Log.Add("error: %s", err->Message());
    ev->Type = event::CUSTOM_DATA_TYPE_UPDATER_ERROR;
    global::Log(ctx).Error().Err(*err).Str("Type", type).Msg("Custom Data Type Updater error");
  } else {
    ev->Type = event::CUSTOM_DATA_TYPE_UPDATER_DEBUG;
    global::Log(ctx).Trace().Str("Type", type).Msg("Custom Data Type Updater done");
  }
  ev->TypeDB = event::ToString(ev->Type);
  boost::json::array lines;
  for (const std::string& l : Log.Logs) lines.emplace_back(l);
  ev->Info = event::Info{{"Log", std::move(lines)}};
  // The outcome of the run does not depend on storing the event: an ordinary save error is dropped
  // here, and the caller still receives the event and err.
  try {
    ev->SaveWithTX(ctx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    // logged by the save
  }
  return {ev, err};
}

// Clears the claims from index from to the end. Ordinary failures are only logged, so that they do
// not hide the error that ended the run.
void Updater::release(const global::Context& ctx, const std::vector<int64_t>& ids,
                      size_t from) {
  if (from >= ids.size()) return;
  try {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) { StampClaims(tx, ids, from, std::nullopt); });
    Log.Add("%d claimed values released", Size(ids.size() - from));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    // Their lease runs out; the worker releases them then.
    Log.Add("releasing %d claimed values failed: %s", Size(ids.size() - from),
            std::string(e.what()));
  }
}

int64_t ReleaseStaleClaims(const global::Context& ctx, std::string_view typeName,
                           std::chrono::seconds lease) {
  int64_t n = 0;
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    // The cutoff is computed once and used by both statements, so they apply the same limit. With
    // a lease of 10 minutes, a claim stamped 11 minutes ago is released and one stamped 9 minutes
    // ago stays. Rows without a claim have NULL there and never match.
    const rowsmith::Args args{std::string(typeName), Now() - lease};
    tx.Query(n,
             "SELECT COUNT(*) FROM value_custom_data WHERE type = ? AND update_requested_at < ?",
             args);
    // Saves the update when there is nothing to release; n also becomes the return value.
    if (n == 0) return;
    tx.Exec(
        "UPDATE value_custom_data SET update_requested_at = NULL WHERE type = ? AND "
        "update_requested_at < ?",
        args);
  });
  return n;
}

// Goes through the types one after the other, first releasing stale claims and then running the
// updater. Errors stay with their type and do not keep the next ones from running, except for
// base::Panic, which ends the loop.
void RunDue(const global::Context& ctx) {
  const baseconfig::PluginList* plugins = ctx.Find(baseconfig::kPluginListKey);
  if (plugins == nullptr) return;
  for (const auto& p : *plugins) {
    if (p == nullptr) continue;
    for (const auto& [key, type] : p->Manifest.CustomTypes) {
      if (!type.Update || type.Update->Exec.Service.empty()) continue;
      Updater u(*p, type);
      const std::string name = p->CustomTypeName(key);
      try {
        // The lease comes from this type's own timeouts, the same figure by which a run renews its
        // claims, so a run that keeps renewing is not taken for a stale one.
        if (const int64_t n = ReleaseStaleClaims(ctx, name, u.Lease()); n > 0) {
          global::Log(ctx).Warn().Str("Type", name).Msgf(
              "Released %d custom data values claimed longer than the lease", n);
        }
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        // Failing to release is logged only; the type's run below still takes place.
        global::Log(ctx).Error().Err(e).Str("Type", name).Msg("Releasing stale claims failed");
      }
      const std::string now = base::FormatRfc3339(
          base::TimeNs(std::chrono::floor<std::chrono::seconds>(Clock::now())));
      (void)u.RunUpdate(ctx, kDueCondition, {name, now});
    }
  }
}

}  // namespace vyro::customdatatype
