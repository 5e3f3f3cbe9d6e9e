/*
 * Builds, stores, finds and retires the rows of user_action_code. NewUserActionCode fills a code
 * in memory, Save writes its row, and FindActionCode later fetches it by hashing the presented
 * secret again. A find does not reserve the row: the claim is made by MarkUsed, so callers run
 * both, together with the action itself, in one write transaction, and a rollback frees the code
 * again.
 */
#include "api/user/action_code.h"

#include "base/error.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/run.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "rowsmith/errors.h"

namespace vyro::user {

namespace {

constexpr std::string_view kTable = "user_action_code";

std::string timeText(Time t) { return base::FormatRfc3339(base::TimeNs(t)); }

}  // namespace

UserActionCode NewUserActionCode(std::string_view action, std::chrono::seconds lifetime,
                                 std::string subject, std::shared_ptr<user::User> user, Time now) {
  if (user == nullptr) throw base::Panic("NewUserActionCode: no user");
  UserActionCode c;
  base::WithContext("Unable to generate OTP", [&] {
    c.Code = crypto::GenerateOTP(6, "0123456789");
    c.Secret = crypto::RandStr(6);
  });
  // Only the hash has a column, so Secret is empty in a code read back by FindActionCode.
  c.SecretHash = crypto::Sha256Hex(c.Secret);
  c.CreatedAt = now;
  c.ExpiresAt = now + lifetime;
  c.Action = std::string(action);
  c.Subject = std::move(subject);
  // Read the ID before the next line moves the pointer away.
  c.UserID = user->Id;
  c.User = std::move(user);
  return c;
}

void UserActionCode::Save(database::Tx& tx) { tx.Save(kTable, *this); }

void UserActionCode::MarkUsed(database::Tx& tx) {
  const Time now = std::chrono::system_clock::now();
  try {
    // The update must touch exactly one row. Once used_at is set the condition matches none, and
    // the count mismatch becomes the error below.
    tx.ExecExp(1, R"(UPDATE "user_action_code" SET used_at = ? WHERE id = ? AND used_at IS NULL)",
               {now, ID});
  } catch (const rowsmith::ErrAffectedRowsDifferError&) {
    throw base::Error("Code already used");
  }
  // Set only after the update succeeded, so a refused call leaves the object unchanged.
  UsedAt = now;
}

void UserActionCode::Delete(database::Tx& tx) {
  if (ID == 0) throw base::Panic("UserAction Delete without ID not possible");
  tx.Exec(R"(DELETE FROM "user_action_code" WHERE id=?)", {ID});
}

UserActionCode FindActionCode(database::Tx& tx, std::string_view action, std::string_view secret,
                              std::string_view code, Time now) {
  const global::Context& ctx = tx.Ctx();
  const logging::Logger& log = global::Log(ctx);
  std::optional<UserActionCode> found =
      tx.Get<UserActionCode>(R"(SELECT * FROM "user_action_code" WHERE secret = ? AND code = ?)",
                             {crypto::Sha256Hex(secret), std::string(code)});
  if (!found) {
    log.Info().Msg("Action code not found");
    throw base::Error("Action code not found");
  }
  if (found->Action != action) {
    log.Info().Int("ActionCode", found->ID).Msgf("Mismatching action %q", std::string(action));
    throw base::Error("Mismatching action");
  }
  // The comparison is strict: a code with a 600 s lifetime still passes at 600 s and fails at 601
  // s.
  if (found->ExpiresAt < now) {
    log.Info().Int("ActionCode", found->ID).Msgf("Code expired %q", timeText(found->ExpiresAt));
    throw base::Error("Code expired");
  }
  if (found->UsedAt) {
    log.Info()
        .Int("ActionCode", found->ID)
        .Msgf("Action code already used at %q", timeText(*found->UsedAt));
    throw base::Error("Code already used");
  }
  try {
    std::optional<UserRow> row =
        tx.Get<UserRow>(R"(SELECT * FROM "user" WHERE id = ?)", {found->UserID});
    if (!row) throw base::Error("user not found");
    found->User = std::make_shared<user::User>();
    // Fills only the UserRow part; the other members of User keep their defaults.
    static_cast<UserRow&>(*found->User) = std::move(*row);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "Unable to load user for action code");
  }
  return std::move(*found);
}

}  // namespace vyro::user
