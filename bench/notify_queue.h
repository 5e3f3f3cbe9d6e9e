// Benchmark support: a notification queue of exactly n welcome mails
// ("user_welcome") to the user, due now; what earlier calls left in the
// queue is cleared first.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/json.hpp>

#include "api/notification/notification.h"
#include "core/database/tx.h"
#include "core/global/context.h"

namespace vyro::bench {

inline void QueueWelcomeMails(const global::Context& ctx, int n, int64_t userId) {
  database::ExecWriteTX(ctx, [n, userId](database::Tx& tx) {
    tx.Exec("DELETE FROM notification");
    notification::NotificationList list;
    for (int i = 0; i < n; ++i) {
      notification::Notification note;
      note.Type = "email";
      note.Notifier = {{"Template", "user_welcome"}, {"Data", boost::json::object()}};
      notification::NotificationUser row;
      row.UserID = userId;
      row.RunAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      note.Users.push_back(row);
      list.push_back(std::move(note));
    }
    list.Save(tx);
  });
}

}  // namespace vyro::bench
