// The janitor's inspector page: the preview of the five selections and one
// run on request.
#include <boost/json.hpp>

#include "api/janitor/janitor.h"
#include "api/userevent/userevent.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "json/util.h"
#include "record/record.h"

namespace vyro::janitor {

namespace {

struct query {
  std::string Run;

  static constexpr auto Fields() { return record::Describe(record::Field("Run", &query::Run).Json("run")); }
};

// Ends the preview's transaction with a rollback.
class PreviewDone : public base::ErrorBase<PreviewDone> {
 public:
  using ErrorBase::ErrorBase;
};

boost::json::object QueryJson(const query& q) { return {{"run", q.Run}}; }

boost::json::value EventJson(const std::shared_ptr<event::Event>& ev) {
  return userevent::ObjectToApi(userevent::Event{ev, nullptr}).ToJson();
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  return base::FormatRfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

boost::json::array FilesJson(const baseconfig::FileList& files) {
  boost::json::array out;
  for (const auto& f : files) {
    boost::json::object o{{"id", f->Id},
                          {"filename", f->Filename},
                          {"version_name", f->VersionName},
                          {"depth", f->Depth()},
                          {"created_at", TimeText(f->CreatedAt)}};
    o["id_parent"] = f->IdParent ? boost::json::value(*f->IdParent) : nullptr;
    out.push_back(std::move(o));
  }
  return out;
}

boost::json::array EventsJson(const event::EventList& events) {
  boost::json::array out;
  for (const auto& e : events) out.push_back(EventJson(e));
  return out;
}

boost::json::array UsersJson(const user::UserList& users) {
  boost::json::array out;
  for (const auto& u : users) {
    boost::json::object o{{"id", u->Id}, {"type", u->Type}, {"created_at", TimeText(u->CreatedAt)}};
    o["login"] = u->Login ? boost::json::value(*u->Login) : nullptr;
    o["last_seen_at"] = u->LastSeenAt ? boost::json::value(TimeText(*u->LastSeenAt)) : nullptr;
    o["archived_at"] = u->ArchivedAt ? boost::json::value(TimeText(*u->ArchivedAt)) : nullptr;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

InspectPage ApiInspect(const global::Context& ctx, const base::UrlValues& form, bool start) {
  query q;
  json::JsonUnmarshalQuery(form, q);
  if (!q.Run.empty()) {
    const RunFunc f = RunByName(q.Run);
    if (f == nullptr) throw base::Error(base::Sprintf("Unknown janitor run: %q", q.Run));
    if (start) {
      // The run's failure is in its event.
      const RunResult r = f(ctx, kPageLimit);
      return {"event", {{"Event", EventJson(r.Event)}, {"Query", QueryJson(q)}}};
    }
  }
  // The preview changes nothing: its transaction is always rolled back.
  InspectPage page{"janitor", {{"Query", QueryJson(q)}}};
  try {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      page.Data["Files"] = FilesJson(findFilesToDelete(tx, kPageLimit));
      page.Data["Events"] = EventsJson(findEventsToDelete(tx, kPageLimit));
      page.Data["EventsDeleteRemoteAddr"] = EventsJson(findEventsToDeleteRemoteAddr(tx, kPageLimit));
      page.Data["ArchiveUsers"] = UsersJson(findUsersToArchive(tx, kPageLimit));
      page.Data["DeleteUsers"] = UsersJson(findUsersToDelete(tx, kPageLimit));
      throw PreviewDone("preview done");
    });
  } catch (const PreviewDone&) {
  }
  return page;
}

}  // namespace vyro::janitor
