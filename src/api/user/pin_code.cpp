/*
 * Compares the collection PINs in a user record with the stored ones and keeps count of wrong
 * guesses. CheckPinCodes skips pairs the current record already holds, loads the other collections
 * in one query and asks the limiter before each comparison. The limiter is a single object per
 * process, its map guarded by a mutex, so its counts are lost on restart.
 */
#include "api/user/pin_code.h"

#include <algorithm>

#include "api/acl/errors.h"
#include "api/user/user.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "crypto/digest.h"

namespace vyro::user {

namespace {

struct CollectionPin {
  int64_t Id = 0;
  std::string PinCode;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Id", &CollectionPin::Id).Column("id"),
                            Field("PinCode", &CollectionPin::PinCode).Column("pin_code"));
  }
};

}  // namespace

// Touches the lists without locking; Allowed and Wrong call it with mu_ held. A guess exactly
// kWindow old is dropped.
void PinGuessLimiter::prune(std::vector<Time>& times, Time now) const {
  std::erase_if(times, [&](Time t) { return now - t >= kWindow; });
}

bool PinGuessLimiter::Allowed(int64_t caller, int64_t collection, Time now) {
  std::lock_guard lock(mu_);
  auto it = wrong_.find({caller, collection});
  if (it == wrong_.end()) return true;
  prune(it->second, now);
  // Erasing the emptied entry keeps the map from holding pairs whose guesses have all aged out.
  if (it->second.empty()) {
    wrong_.erase(it);
    return true;
  }
  return static_cast<int>(it->second.size()) < kMaxWrong;
}

void PinGuessLimiter::Wrong(int64_t caller, int64_t collection, Time now) {
  std::lock_guard lock(mu_);
  auto& times = wrong_[{caller, collection}];
  prune(times, now);
  times.push_back(now);
}

void PinGuessLimiter::Reset() {
  std::lock_guard lock(mu_);
  wrong_.clear();
}

PinGuessLimiter& PinGuesses() {
  // Constructed on first use, which the language makes safe between threads.
  static PinGuessLimiter limiter;
  return limiter;
}

void CheckPinCodes(database::Tx& tx, const User& u, const User* cur) {
  const global::Context& ctx = tx.Ctx();
  std::vector<const UserCollectionPinCode*> posted;
  for (const UserCollectionPinCode& p : u.PinCodes) {
    // Collection and PIN must both match, so a changed PIN for a known collection is checked
    // again. Without a current record every entry is.
    const bool known = cur != nullptr && std::any_of(cur->PinCodes.begin(), cur->PinCodes.end(),
                                                     [&](const UserCollectionPinCode& s) {
                                                       return s.CollectionID == p.CollectionID &&
                                                              s.PinCode == p.PinCode;
                                                     });
    if (!known) posted.push_back(&p);
  }
  if (posted.empty()) return;
  std::vector<int64_t> ids;
  for (const auto* p : posted) ids.push_back(p->CollectionID);
  std::vector<CollectionPin> rows;
  try {
    tx.Query(rows, R"(SELECT id, pin_code FROM "collection" WHERE id IN ?)", {ids});
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Problems loading collections");
  }
  const User* caller = nullptr;
  if (const Session* s = SessionFromContext(ctx)) caller = s->User.get();
  // Callers without a session user share the key 0.
  const int64_t callerId = caller != nullptr ? caller->Id : 0;
  // A steady clock keeps the window unaffected by changes to the system time.
  const auto now = std::chrono::steady_clock::now();
  for (const auto* p : posted) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const CollectionPin& r) { return r.Id == p->CollectionID; });
    if (it == rows.end()) throw acl::ErrWrongCollection();
    // Asked before comparing, so once the limit is reached even the right PIN is refused until old
    // guesses age out.
    if (!PinGuesses().Allowed(callerId, p->CollectionID, now)) {
      throw ErrPinCodeGuessLimit().CollectionID(p->CollectionID);
    }
    if (!crypto::EqualConstantTime(p->PinCode, it->PinCode)) {
      PinGuesses().Wrong(callerId, p->CollectionID, now);
    }
  }
}

}  // namespace vyro::user
