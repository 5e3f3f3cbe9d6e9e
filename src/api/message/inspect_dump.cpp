// The message inspection pages.
#include <boost/json.hpp>

#include "api/group/group_api.h"
#include "api/message/message.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/with_context.h"
#include "core/database/tx.h"

namespace vyro::message {

// A non-empty path is read as one message id, an empty one lists all messages. Template and data
// key change together: "message" with "Msg", "messages" with "Msgs".
DumpPage ApiDump(database::Tx& tx, std::string_view path0) {
  DumpPage page;
  if (!path0.empty()) {
    const std::shared_ptr<Message> m =
        base::WithContext("msgs: message could not be loaded: " + std::string(path0),
                          [&] { return LoadById(tx, base::GetInt(path0, 0)); });
    page.Template = "message";
    page.Data["Msg"] = ObjectToApi(*m, group::Output{});
    return page;
  }
  std::vector<int64_t> ids;
  tx.Query(ids, "SELECT id FROM message");
  MessageList list;
  for (int64_t id : ids) {
    auto m = std::make_shared<Message>();
    m->Id = id;
    list.push_back(std::move(m));
  }
  // Without a condition the load goes by the ids set above; an empty table leaves nothing to load.
  list.Load(tx, LoadContext{});
  page.Template = "messages";
  page.Data["Msgs"] = ObjectToApi(list, group::Output{});
  return page;
}

}  // namespace vyro::message
