/*
 * Keeps one row per locked href and decides by token who may refresh or remove it. TakeLock and
 * Unlock first take the database lock through the caller's LockHold and only then read the live
 * row, so their decision rests on the current state and not on what was resolved earlier. Expiry
 * is judged by comparing the stored time with the clock; no timer is involved.
 */
#include "api/webdav/lock.h"

#include <optional>
#include <utility>

#include "api/webdav/errors.h"
#include "api/webdav/resource.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "crypto/uuid.h"
#include "db/dblock/dblock.h"

namespace vyro::webdav {
namespace {

// Whole seconds: a lock taken at 12:00:00.9 counts from 12:00:00 and expires at 12:10:00.
Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Strips any run of either character from both ends, so "<a>" and "<<a" both give "a". The result
// points into the caller's text.
std::string_view Trim(std::string_view s, char open, char close) {
  while (!s.empty() && (s.front() == open || s.front() == close)) s.remove_prefix(1);
  while (!s.empty() && (s.back() == open || s.back() == close)) s.remove_suffix(1);
  return s;
}

// The comparison is strict: a row whose expires_at equals now is already expired.
std::optional<Lock> FindLockAt(database::Tx& tx, std::string_view href, Time now) {
  std::optional<Lock> l =
      tx.Get<Lock>("SELECT * FROM \"webdav_lock\" WHERE \"url\" = ? AND \"expires_at\" > ?",
                   {std::string(href), now});
  if (l && l->ID > 0) return l;
  return std::nullopt;
}

}  // namespace

bool Lock::MatchToken(std::string_view token) const { return Trim(token, '<', '>') == Token; }

void Lock::Delete(database::Tx& tx) const {
  tx.Exec("DELETE FROM \"webdav_lock\" WHERE \"id\" = ?", {ID});
}

std::string Lock::ToXML() const { return LockDiscoveryXML(Token); }

std::string LockDiscoveryXML(std::string_view token) {
  std::string out;
  out.reserve(400);
  out += "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";
  out += "\t<D:prop xmlns:D=\"DAV:\">\n";
  out += "\t\t<D:lockdiscovery>\n";
  out += "\t\t\t<D:activelock>\n";
  out += "\t\t\t\t<D:locktype><D:write/></D:locktype>\n";
  out += "\t\t\t\t<D:lockscope><D:exclusive/></D:lockscope>\n";
  out += "\t\t\t\t<D:depth>0</D:depth>\n";
  out += "\t\t\t\t<D:timeout>Second-" + std::to_string(kLockTimeout.count()) + "</D:timeout>\n";
  out += "\t\t\t\t<D:locktoken>\n";
  out += "\t\t\t\t\t<D:href>";
  out += token;
  out += "</D:href>\n";
  out += "\t\t\t\t</D:locktoken>\n";
  out += "\t\t\t</D:activelock>\n";
  out += "\t\t</D:lockdiscovery>\n";
  out += "\t</D:prop>";
  return out;
}

LockHold::~LockHold() {
  // Empty when Take was never called or did not succeed; then there is nothing to release.
  if (!release_) return;
  // A failed release only ends the lock's own connection, which frees it.
  try {
    // An exception leaving a destructor would end the process, so it is swallowed here.
    release_();
  } catch (const std::exception&) {
  }
}

void LockHold::Take(const global::Context& ctx) {
  // Lets several steps of a request ask for the same hold; only the first one locks.
  if (release_) return;
  release_ = dblock::Lock(ctx, global::G().DB.get(), "webdav");
}

std::optional<Lock> FindLock(database::Tx& tx, std::string_view href) {
  return FindLockAt(tx, href, Now());
}

Lock TakeLock(database::Tx& tx, const Resource& r, std::string_view token, LockHold& hold) {
  // A mismatch already known from resolving r is refused without waiting for the database lock.
  // The check below, made under that lock, is the one that decides.
  if (r.lock && !r.lock->MatchToken(token)) throw ErrResourceLocked();
  hold.Take(tx.Ctx());
  const Time now = Now();
  // Under the database lock: the live lock as it is now, which a request
  // that committed since r was resolved may have stored.
  std::optional<Lock> current = FindLockAt(tx, r.href, now);
  if (current && !current->MatchToken(token)) throw ErrResourceLocked();
  Lock l;
  // A refresh keeps the row's token and creation time; only the expiry moves.
  if (current) {
    l = std::move(*current);
  } else {
    // The unique index on "url" would reject the insert while an expired row remains. Using the
    // same now as the lookup means a row counts as either live or expired, never as neither.
    tx.Exec("DELETE FROM \"webdav_lock\" WHERE \"url\" = ? AND \"expires_at\" <= ?", {r.href, now});
    l.URL = r.href;
    l.Token = "urn:uuid:" + crypto::NewUUID();
    l.CreatedAt = now;
  }
  l.ExpiresAt = now + kLockTimeout;
  // A row found above has a positive ID, so only a new lock is inserted.
  if (l.ID < 1) {
    tx.Insert("webdav_lock", l);
    l.Created = true;
  } else {
    tx.Exec("UPDATE \"webdav_lock\" SET \"expires_at\" = ? WHERE \"id\" = ?", {l.ExpiresAt, l.ID});
  }
  return l;
}

void Unlock(database::Tx& tx, const Resource& r, std::string_view token, LockHold& hold) {
  hold.Take(tx.Ctx());
  const std::optional<Lock> current = FindLockAt(tx, r.href, Now());
  // An expired lock counts as absent here, whatever token is given.
  if (!current) throw ErrResourceNotFound().Resource(r.href);
  if (!current->MatchToken(token)) throw ErrResourceLocked();
  current->Delete(tx);
}

}  // namespace vyro::webdav
