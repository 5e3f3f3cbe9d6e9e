// customdatatype: the updater of a plugin's custom data type (the stored
// values of table "value_custom_data" handed in batches to the type's
// callback program, the answers written back, each run one event) and the
// inspector page that lists and shows stored values and runs the updater.
//
// Contract: a run takes a context that carries the request cache (base
// configuration, plugin list) and no open transaction; it claims the values
// it works on by setting their update_requested_at in one write transaction
// (rows locked on PostgreSQL, skipping rows another claim holds), so that
// two server processes on one database never hand the same value to the
// program. Every way out of a run releases the values it has not written
// back; claims that outlived a lease (a process that died during a run) are
// released by ReleaseStaleClaims. An Updater belongs to one run on one
// thread; the plugin and type records it points at must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/baseconfig/callback/callback.h"
#include "api/object/model/custom_value.h"
#include "base/query.h"
#include "core/global/context_fwd.h"
#include "db/event/event.h"
#include "logcollect/logcollect.h"
#include "rowsmith/value.h"

namespace base {
class Error;
}
namespace vyro::baseconfig {
struct CustomType;
struct Plugin;
}

namespace vyro::customdatatype {

// The due condition of the worker, bound with the full type name and now
// (RFC 3339 to the second).
inline constexpr std::string_view kDueCondition =
    R"("type"=? AND (? >= "expires_at" OR "expires_at" IS NULL) AND update_requested_at IS NULL)";

// Ids per claim UPDATE.
inline constexpr size_t kClaimChunk = 10000;
// The batch size used when the type's is 0.
inline constexpr int64_t kDefaultBatchSize = 100;

// A value record as the program gets and returns it.
struct UpdaterCustomData {
  std::string Identifier;  // the row id in decimal
  boost::json::value Data;

  // The record of Part of the object model: Id from Identifier (throws
  // "Unable to read back custom data with \"identifier\" == %q" unless a
  // decimal whole number of 0 or more), Data's members and its system keys
  // (ExpiresAt from "_expires_at"). Data that is no JSON object throws.
  object::ValueCustomData Value(const global::Context& ctx) const;
};

struct UpdaterCustomDataList {
  std::vector<UpdaterCustomData> Items;

  // Value of each record, in order.
  std::vector<object::ValueCustomData> Values(const global::Context& ctx) const;
};

struct UpdaterBatchInfo {
  std::optional<int64_t> Offset;  // only in "update" calls
  int64_t Total = 0;
};

// The JSON written to the program's standard input: "action", "batch_info",
// "objects" (only in "update" calls), "state" (only when not empty) and
// "info" (the callback information, which so never reaches a command line).
struct UpdaterRequest {
  std::string Action;
  UpdaterBatchInfo BatchInfo;
  std::optional<UpdaterCustomDataList> Objects;
  boost::json::object State;
  boost::json::object Info;

  boost::json::value ToJson() const;
};

// The program's answer.
struct UpdaterResponse {
  int64_t StatusCode = 0;
  struct {
    std::string Code, Error, Realm, Description;
    boost::json::value Parameters;
    int64_t Statuscode = 0;
    boost::json::object State;
    UpdaterCustomDataList Payload;
    std::vector<std::string> Log;
  } Body;

  // Throws on a document that is no object or has members of the wrong kind.
  static UpdaterResponse FromJson(const boost::json::value& v);
};

// The runner of one call of the type's program (RunCallback drives it):
// Init makes the pipe, Start writes the request into it and closes it
// ("Unable to marshal payload" on failure), Info is empty (the information
// travels in the request), Done decodes the answer ("unable to parse
// repsonse from callback"), appends its log lines and throws "updater status
// code %d, error: %s" unless its status code is 200.
class CallbackRunner : public baseconfig::callback::CallbackRunner {
 public:
  CallbackRunner(UpdaterRequest request, logcollect::Collect& log)
      : request_(std::move(request)), log_(log) {}

  void Done(const global::Context& ctx, baseconfig::callback::Answer* answer,
            const std::exception* err) override;
  baseconfig::callback::CallbackInfo Info(const global::Context& ctx) override;
  std::shared_ptr<baseconfig::callback::BodyReader> Init(const global::Context& ctx) override;
  void Start(const global::Context& ctx) override;

  const UpdaterResponse& Response() const { return response_; }

 private:
  UpdaterRequest request_;
  UpdaterResponse response_;
  std::shared_ptr<baseconfig::callback::Pipe> pipe_;
  logcollect::Collect& log_;
};

// What a run gives back: its stored event (null when no value matched) and
// its failure (null on success).
struct RunResult {
  std::shared_ptr<event::Event> Event;
  std::shared_ptr<const base::Error> Err;
};

class Updater {
 public:
  Updater(const baseconfig::Plugin& plugin, const baseconfig::CustomType& type);

  const baseconfig::Plugin& Plugin;
  const baseconfig::CustomType& CustomType;
  logcollect::Collect Log;

  // One run over the values of the condition (SQL on value_custom_data
  // without WHERE, "?" bound with args).
  RunResult RunUpdate(const global::Context& ctx, std::string_view condition,
                      const rowsmith::Args& args);
  // One call of the program. Throws what RunCallback throws.
  UpdaterResponse ExecUpdater(const global::Context& ctx, std::string_view action,
                              const UpdaterBatchInfo& info, const UpdaterCustomDataList* objects,
                              const boost::json::object& state);

  // The claim lease of the type: ten minutes, or four times its exec
  // time-out when longer. A run renews its claims before a quarter of it
  // passed.
  std::chrono::seconds Lease() const;

 private:
  // Clears the claims of ids from the index on, in a transaction of its own.
  void release(const global::Context& ctx, const std::vector<int64_t>& ids, size_t from);

  std::string typeName_;
  // The callback information, made once per run.
  std::optional<boost::json::object> info_;
};

// Releases the claims of the type older than the lease; returns how many.
int64_t ReleaseStaleClaims(const global::Context& ctx, std::string_view typeName,
                           std::chrono::seconds lease);

// The work of the worker "customdata": for every plugin type of the cached
// plugin list whose updater names an exec service, the stale claims
// released and one run over its due values. Results are ignored.
void RunDue(const global::Context& ctx);

// The inspector page: a template name and its data.
struct InspectPage {
  std::string Template;
  boost::json::object Data;
};
// The custom data page ("/customdata/" and "/customdata/{path0}/"). A run
// of the updater ("run") happens only with start set (a POST of the page's
// form); otherwise the page is shown.
InspectPage InspectCustomDataDump(const global::Context& ctx, const base::UrlValues& form,
                                  const std::string& path0, bool start);

}  // namespace vyro::customdatatype
