// janitor: removes what outlived its retention: files nothing refers to,
// old events, the client addresses of old events, users not seen for long
// (archived) and users archived for long (deleted). Five runs, each acting
// on at most a limit of rows in one write transaction and recording what it
// did as one JANITOR (JANITOR_ERROR) event; an inspector page previews the
// selections and starts one run.
//
// Contract: a run takes a context that carries the request cache (base
// configuration, event settings) and no open transaction; it opens its own
// write transaction, and saves its event afterwards in one of its own. Rows
// selected on PostgreSQL are locked until the run's transaction ends, so
// that two processes on one database never act on the same rows. The
// selections run in the transaction they are given. Nothing is kept between
// runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "api/baseconfig/file.h"
#include "api/user/user_store.h"
#include "base/query.h"
#include "core/global/context_fwd.h"
#include "db/event/event.h"

namespace base {
class Error;
}
namespace vyro::database {
class Tx;
}
namespace logcollect {
struct Collect;
}

namespace vyro::janitor {

// The rows per run of the hourly worker and of the inspector page.
inline constexpr int64_t kWorkerLimit = 100;
inline constexpr int64_t kPageLimit = 25;

// The run names: the event's "type" and the page's "run".
inline constexpr std::string_view kFilesDelete = "files_delete";
inline constexpr std::string_view kEventsDelete = "events_delete";
inline constexpr std::string_view kEventsDeleteRemoteAddr = "events_delete_remote_addr";
inline constexpr std::string_view kUsersArchive = "users_archive";
inline constexpr std::string_view kUsersDelete = "users_delete";

// What a run gives back: its event (also on failure; Id 0 when it was not
// stored) and its failure, or nullptr.
struct RunResult {
  std::shared_ptr<event::Event> Event;
  std::shared_ptr<const base::Error> Err;
};

RunResult RunFilesDelete(const global::Context& ctx, int64_t limit);
RunResult RunEventsDelete(const global::Context& ctx, int64_t limit);
RunResult RunEventsDeleteRemoteAddr(const global::Context& ctx, int64_t limit);
RunResult RunUsersArchive(const global::Context& ctx, int64_t limit);
RunResult RunUsersDelete(const global::Context& ctx, int64_t limit);
// The five runs in the order above, results ignored: the hourly pass.
void RunAll(const global::Context& ctx, int64_t limit);
// The run of the name; nullptr for an unknown name.
using RunFunc = RunResult (*)(const global::Context&, int64_t);
RunFunc RunByName(std::string_view name);

// An action: given the run's write transaction, the event being built and the
// run's log, acts and returns the number of rows acted on.
using Action =
    std::function<int64_t(database::Tx& tx, event::Event& ev, logcollect::Collect& log)>;
// The frame of every run: log "Starting janitor %q (limit %d)", the action
// in one write transaction (a failure rolls it all back), then the event:
// none stored when nothing was done, else JANITOR (JANITOR_ERROR with
// "error") with "type", "limit", "count" and "log", saved in a transaction
// of its own.
RunResult run(const global::Context& ctx, std::string_view name, int64_t limit,
              const Action& action);

// The selections in the transaction (its context carries the settings),
// each at most limit rows (per event group for events);
// an unset number of days selects nothing. The cut-off is now in UTC to the
// whole second minus the days × 24 h, compared with "<=".
baseconfig::FileList findFilesToDelete(database::Tx& tx, int64_t limit);
event::EventList findEventsToDelete(database::Tx& tx, int64_t limit);
event::EventList findEventsToDeleteRemoteAddr(database::Tx& tx, int64_t limit);
user::UserList findUsersToArchive(database::Tx& tx, int64_t limit);
user::UserList findUsersToDelete(database::Tx& tx, int64_t limit);

// The inspector page: a template name and its data.
struct InspectPage {
  std::string Template;
  boost::json::object Data;
};
// With "run" and start set: that run with kPageLimit, template "event" with
// "Event" (its API form) and "Query". Otherwise the preview: the five
// selections with kPageLimit in one write transaction that is rolled back,
// template "janitor" with "Files", "Events", "EventsDeleteRemoteAddr",
// "ArchiveUsers", "DeleteUsers" (and "Query"). Throws "Unknown janitor run:
// %q" for another run name, a failed selection of the preview as it is.
InspectPage ApiInspect(const global::Context& ctx, const base::UrlValues& form, bool start);

}  // namespace vyro::janitor
