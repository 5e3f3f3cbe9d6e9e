/*
 * Keeps a TLS certificate for each managed domain: loads it from storage, obtains or renews it
 * over ACME, and hands it out during handshakes. ManageSync runs Ensure for each domain and starts
 * a thread that repeats the check in Maintain; Ensure calls Obtain when storage holds nothing
 * usable. GetCertificate reads certs_ and, for TLS-ALPN-01 checks, challenges_, both filled by the
 * other methods. mu_ guards these maps and domains_ and is not held during storage or network
 * calls; obtainMu_ serializes issuing within the manager, and a storage lock does so between
 * processes.
 */
#include "acme/manager.h"

#include <boost/json.hpp>

#include "acme/client.h"
#include "acme/crypto.h"
#include "http/engine/server.h"
#include "json/json.h"

namespace acme {
namespace {

using Clock = std::chrono::system_clock;

// Replaces characters outside the list by a dash, so that a slash cannot split a storage path:
// "a/b:1" becomes "a-b-1". Distinct names can meet, as "a/b" and "a:b" do.
std::string SafeKeyPart(std::string s) {
  for (char& c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == '@' || c == '+';
    if (!ok) c = '-';
  }
  return s;
}

}  // namespace

Manager::Manager(ManagerConfig config) : config_(std::move(config)) {}

Manager::~Manager() {
  // The thread uses the members, so it is joined before they are destroyed. Maintain looks at the
  // stop request only between domains, so this can wait for a running renewal to end.
  if (maintenance_.joinable()) {
    maintenance_.request_stop();
    wake_.notify_all();
    maintenance_.join();
  }
}

void Manager::Log(LogLevel level, std::string msg, std::vector<LogField> fields) const {
  acme::Log(config_.Logger, level, std::move(msg), fields);
}

std::string Manager::IssuerKey() const {
  std::string s = config_.DirectoryURL;
  if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  return SafeKeyPart(s);
}

std::string Manager::CertPrefix(const std::string& domain) const {
  std::string d = SafeKeyPart(domain);
  return "certificates/" + IssuerKey() + "/" + d + "/" + d;
}

bool Manager::Due(const http::engine::Certificate& cert) const {
  auto from = cert.NotBefore(), to = cert.NotAfter();
  auto now = Clock::now();
  if (now >= to) return true;
  auto lifetime = to - from;
  // RenewWhenLeft is a fraction of the lifetime: at 1/3, a 90-day certificate is due once fewer
  // than 30 days are left.
  return (to - now) < std::chrono::duration_cast<Clock::duration>(lifetime * config_.RenewWhenLeft);
}

std::shared_ptr<Manager::Managed> Manager::LoadStored(const std::string& domain) {
  std::string prefix = CertPrefix(domain);
  try {
    std::string pem = config_.Storage->Load(prefix + ".crt");
    std::string key = config_.Storage->Load(prefix + ".key");
    auto m = std::make_shared<Managed>();
    m->cert = http::engine::Certificate::FromPem(pem, key);
    m->pem = std::move(pem);
    return m;
  } catch (const std::exception& e) {
    // A missing file is normal on a first run and stays silent; other failures are logged. Both
    // return null, which makes Ensure obtain a new certificate.
    if (!IsNotExist(e))
      Log(LogLevel::kWarn, "unable to load stored certificate",
          {{"domain", domain}, {"error", e.what()}});
    return nullptr;
  }
}

void Manager::ManageSync(const std::vector<std::string>& domains) {
  for (const auto& d : domains) {
    Ensure(d, true);
    std::lock_guard lock(mu_);
    // Recorded only after Ensure succeeded, and once, even when ManageSync is called again with
    // the same name.
    if (std::find(domains_.begin(), domains_.end(), d) == domains_.end()) domains_.push_back(d);
  }
  if (!maintenance_.joinable()) {
    maintenance_ = std::jthread([this](std::stop_token stop) { Maintain(stop); });
  }
}

void Manager::Ensure(const std::string& domain, bool wait) {
  auto stored = LoadStored(domain);
  if (stored && !Due(*stored->cert)) {
    std::lock_guard lock(mu_);
    certs_[domain] = stored;
    return;
  }
  std::lock_guard issuing(obtainMu_);
  std::string lockName = "issue_cert_" + SafeKeyPart(domain);
  auto until = std::chrono::steady_clock::now() + config_.LockWait;
  for (;;) {
    try {
      config_.Storage->Lock(lockName);
      break;
    } catch (const std::exception& e) {
      // Without wait the first refusal is thrown, and Maintain logs it and tries again at its next
      // check; with wait the lock is retried about every second until LockWait has passed.
      if (!wait || std::chrono::steady_clock::now() >= until) {
        throw base::Wrap(e, "acme: unable to obtain lock for " + domain);
      }
      Log(LogLevel::kInfo, "waiting on certificate lock",
          {{"domain", domain}, {"error", e.what()}});
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  try {
    // Another process may have renewed it while this one waited.
    stored = LoadStored(domain);
    if (stored && !Due(*stored->cert)) {
      std::lock_guard lock(mu_);
      certs_[domain] = stored;
    } else {
      Obtain(domain);
    }
  } catch (...) {
    // A failing Unlock is swallowed here so that the original error reaches the caller.
    try {
      config_.Storage->Unlock(lockName);
    } catch (...) {
    }
    throw;
  }
  config_.Storage->Unlock(lockName);
}

void Manager::Obtain(const std::string& domain) {
  Log(LogLevel::kInfo, "obtaining certificate", {{"identifiers", domain}});
  // The account: one key per authority and e-mail address, kept in storage.
  std::string userPrefix = "acme/" + IssuerKey() + "/users/" +
                           SafeKeyPart(config_.Email.empty() ? "default" : config_.Email) + "/";
  std::string accountKeyPem;
  std::string accountUrl;
  try {
    // Key first, then URL: with the key stored but account.json absent, accountUrl stays empty and
    // Register finds the account again with the same key.
    accountKeyPem = config_.Storage->Load(userPrefix + "account.key");
    auto meta = json::ParseStrict(config_.Storage->Load(userPrefix + "account.json"));
    if (meta.is_object() && meta.as_object().contains("url") && meta.at("url").is_string()) {
      accountUrl = std::string(meta.at("url").as_string());
    }
  } catch (const std::exception& e) {
    if (!IsNotExist(e)) throw;
  }
  EcKey accountKey = accountKeyPem.empty() ? EcKey::Generate() : EcKey::FromPem(accountKeyPem);
  Client client(config_.DirectoryURL, config_.HTTP, accountKey);
  if (accountUrl.empty()) {
    // Agreement is required only when an account has to be registered.
    if (!config_.Agreed) throw base::Error("acme: the terms of service are not agreed");
    accountUrl = client.Register(config_.Email);
    config_.Storage->Store(userPrefix + "account.key", accountKey.PrivatePem());
    boost::json::object meta{{"url", accountUrl}, {"email", config_.Email}};
    config_.Storage->Store(userPrefix + "account.json", json::Write(meta));
  } else {
    client.SetAccountUrl(accountUrl);
  }

  // One deadline spans all the polling loops below together, not each wait.
  auto deadline = std::chrono::steady_clock::now() + config_.IssueTimeout;
  auto overdue = [&] { return std::chrono::steady_clock::now() >= deadline; };
  Order order = client.NewOrder({domain});
  std::vector<std::string> solved;
  auto cleanup = [&] {
    // Takes mu_, so it must not be called with that lock held.
    std::lock_guard lock(mu_);
    for (const auto& d : solved) challenges_.erase(d);
  };
  std::unique_ptr<http::engine::Server> solver;
  try {
    if (!config_.ChallengeAddr.empty()) {
      http::engine::Options o;
      o.IoThreads = 1;
      o.Workers = 1;
      o.ReadHeaderTimeout = o.IdleTimeout = std::chrono::seconds(5);
      http::engine::TlsOptions t;
      t.Strict = true;
      t.Protocols = {kAlpnProtocol};
      t.GetCertificate = [this](const http::engine::ClientHello& hello) {
        return GetCertificate(hello);
      };
      o.Tls = std::move(t);
      // The handshake itself answers the challenge, so a plain 404 handler is enough.
      auto s = std::make_unique<http::engine::Server>(
          std::move(o), [](http::Request&, http::ResponseWriter& w) { w.WriteHeader(404); });
      try {
        s->Listen(config_.ChallengeAddr);
        s->Start();
        // Assigned only once the server runs; after a failure the authority's check has to reach
        // GetCertificate through another listener.
        solver = std::move(s);
      } catch (const std::exception& e) {
        // Taken, most likely by the listener that serves this manager.
        Log(LogLevel::kDebug, "challenge address not free, relying on the running listener",
            {{"address", config_.ChallengeAddr}, {"error", e.what()}});
      }
    }
    for (const auto& authzUrl : order.Authorizations) {
      Authorization authz = client.GetAuthorization(authzUrl);
      if (authz.Status == "valid") continue;
      // ch points into authz.Challenges, so it must not be used once authz is reassigned in the
      // polling loop below.
      const Challenge* ch = nullptr;
      for (const auto& c : authz.Challenges) {
        if (c.Type == "tls-alpn-01") ch = &c;
      }
      if (ch == nullptr)
        throw base::Error("acme: no tls-alpn-01 challenge offered for " + authz.Domain);
      EcKey challengeKey = EcKey::Generate();
      auto cert = http::engine::Certificate::FromPem(
          challengeKey.AlpnChallengeCertPem(authz.Domain, client.KeyAuthorization(ch->Token)),
          challengeKey.PrivatePem());
      {
        std::lock_guard lock(mu_);
        // Published before Accept, since the authority may connect as soon as it has that request.
        challenges_[authz.Domain] = cert;
        solved.push_back(authz.Domain);
      }
      client.Accept(*ch);
      for (;;) {
        authz = client.GetAuthorization(authzUrl);
        if (authz.Status == "valid") break;
        if (authz.Status != "pending" && authz.Status != "processing") {
          throw base::Error("acme: authorization for " + authz.Domain + " is " + authz.Status);
        }
        if (overdue()) throw base::Error("acme: authorization for " + authz.Domain + " timed out");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
    solver.reset();
    cleanup();
  } catch (...) {
    solver.reset();
    cleanup();
    throw;
  }

  EcKey certKey = EcKey::Generate();
  for (;;) {
    order = client.GetOrder(order.Url);
    if (order.Status == "ready" || order.Status == "valid" || order.Status == "processing") break;
    if (order.Status == "invalid") throw base::Error("acme: order for " + domain + " is invalid");
    if (overdue()) throw base::Error("acme: order for " + domain + " timed out");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Finalize is sent only from ready; processing and valid skip it and go to the loop that waits
  // for valid.
  if (order.Status == "ready") order = client.Finalize(order, certKey.CsrDer({domain}));
  while (order.Status != "valid") {
    if (order.Status == "invalid") throw base::Error("acme: order for " + domain + " is invalid");
    if (overdue()) throw base::Error("acme: order for " + domain + " timed out");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    order = client.GetOrder(order.Url);
  }
  std::string chain = client.DownloadCertificate(order.Certificate);
  std::string keyPem = certKey.PrivatePem();
  auto m = std::make_shared<Managed>();
  // Parsed before the results are stored, so a pair that FromPem rejects with an exception reaches
  // neither storage nor certs_.
  m->cert = http::engine::Certificate::FromPem(chain, keyPem);
  m->pem = chain;

  std::string prefix = CertPrefix(domain);
  // LoadStored reads .crt first, so on a first issue a stop between these two writes looks like no
  // certificate, not like one without its key.
  config_.Storage->Store(prefix + ".key", keyPem);
  config_.Storage->Store(prefix + ".crt", chain);
  boost::json::object meta{{"sans", boost::json::array{boost::json::string(domain)}},
                           {"issuer", config_.DirectoryURL}};
  config_.Storage->Store(prefix + ".json", json::Write(meta));
  {
    std::lock_guard lock(mu_);
    certs_[domain] = m;
  }
  Log(LogLevel::kInfo, "certificate obtained successfully", {{"identifier", domain}});
}

void Manager::Maintain(std::stop_token stop) {
  std::mutex waitMu;
  for (;;) {
    {
      std::unique_lock lock(waitMu);
      // The predicate is constantly false, so the wait ends only by timeout or stop request, not
      // by a spurious wakeup.
      wake_.wait_for(lock, stop, config_.CheckInterval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    std::vector<std::string> domains;
    {
      std::lock_guard lock(mu_);
      // Copied, so that mu_ is not held during the storage and network calls below.
      domains = domains_;
    }
    for (const auto& d : domains) {
      if (stop.stop_requested()) return;
      try {
        std::shared_ptr<Managed> current;
        {
          std::lock_guard lock(mu_);
          auto it = certs_.find(d);
          if (it != certs_.end()) current = it->second;
        }
        // Pick up what another process stored, then renew when still due.
        auto stored = LoadStored(d);
        // A different PEM text means that another process renewed; its certificate is then served
        // without placing an order.
        if (stored && (!current || stored->pem != current->pem)) {
          std::lock_guard lock(mu_);
          certs_[d] = stored;
          current = stored;
        }
        if (!current || Due(*current->cert)) {
          Log(LogLevel::kInfo, "renewing certificate", {{"identifier", d}});
          Ensure(d, false);
        }
      } catch (const std::exception& e) {
        // Logged and not rethrown: the other domains still get their turn, and this one is tried
        // again after CheckInterval.
        Log(LogLevel::kError, "could not renew certificate",
            {{"identifier", d}, {"error", e.what()}});
      }
    }
  }
}

std::shared_ptr<const http::engine::Certificate> Manager::GetCertificate(
    const http::engine::ClientHello& hello) const {
  std::lock_guard lock(mu_);
  // A challenge handshake offers kAlpnProtocol and nothing else. It is answered from challenges_
  // alone, so other clients never get a challenge certificate and a check never gets a regular
  // one.
  bool challenge = hello.Protocols.size() == 1 && hello.Protocols[0] == kAlpnProtocol;
  if (challenge) {
    auto it = challenges_.find(hello.ServerName);
    return it == challenges_.end() ? nullptr : it->second;
  }
  if (hello.ServerName.empty()) {
    // Without a server name the choice is clear only when exactly one certificate is held; with
    // none or several the result is null.
    return certs_.size() == 1 ? certs_.begin()->second->cert : nullptr;
  }
  auto it = certs_.find(hello.ServerName);
  return it == certs_.end() ? nullptr : it->second->cert;
}

}  // namespace acme
