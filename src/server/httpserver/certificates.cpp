/*
 * Sets up automatic certificates for one domain and returns TLS settings that carry the running
 * manager. InitCertificates builds the manager's configuration with database storage and a log
 * adapter, then starts managing the domain. The adapter works in two steps: Check adds it to an
 * entry whose level the process logger accepts, and Write converts the entry's level and fields
 * for that logger.
 */
#include "base/error.h"
#include "acme/manager.h"
#include "server/httpserver/db_storage.h"
#include "server/httpserver/httpserver.h"

namespace vyro::httpserver {
namespace {

// Both panic levels become one. A value outside the enum falls through the switch and counts as an
// error.
logging::Level MapLevel(acme::LogLevel l) {
  switch (l) {
    case acme::LogLevel::kDebug:
      return logging::Level::kDebug;
    case acme::LogLevel::kInfo:
      return logging::Level::kInfo;
    case acme::LogLevel::kWarn:
      return logging::Level::kWarn;
    case acme::LogLevel::kError:
      return logging::Level::kError;
    case acme::LogLevel::kFatal:
      return logging::Level::kFatal;
    case acme::LogLevel::kDPanic:
    case acme::LogLevel::kPanic:
      return logging::Level::kPanic;
  }
  return logging::Level::kError;
}

// The certificate manager's log lines on the process logger. Fatal and
// panic lines are written like others: they neither end the process nor
// throw.
class logger final : public acme::LogCore {
 public:
  logger(logging::Logger target, std::string msgPre)
      : target_(std::move(target)), msgPre_(std::move(msgPre)) {}

  // The entry may arrive as null or with other cores already in it. It is created only when the
  // level is enabled, and a disabled level passes it on unchanged.
  std::shared_ptr<acme::CheckedEntry> Check(const acme::LogEntry& entry,
                                            std::shared_ptr<acme::CheckedEntry> checked) override {
    if (!target_.Enabled(MapLevel(entry.Level))) return checked;
    if (!checked) {
      checked = std::make_shared<acme::CheckedEntry>();
      checked->Entry = entry;
    }
    // This needs an object owned by a shared_ptr, which is why NewCertLogger and With create it
    // with make_shared.
    checked->Cores.push_back(shared_from_this());
    return checked;
  }
  // Levels are filtered in Check, where the target logger decides.
  bool Enabled(acme::LogLevel) const override { return true; }
  void Sync() override {}
  std::shared_ptr<acme::LogCore> With(const std::vector<acme::LogField>&) override {
    return std::make_shared<logger>(target_, msgPre_);
  }
  void Write(const acme::LogEntry& entry, const std::vector<acme::LogField>& fields) override {
    const auto& writer = target_.Writer();
    if (!writer) return;
    std::vector<logging::LogField> out;
    out.reserve(fields.size());
    for (const auto& f : fields) {
      // The value comes from the first member that is filled: a non-empty String, then a non-zero
      // Integer, otherwise Interface.
      if (!f.String.empty()) {
        out.emplace_back(f.Key, f.String);
      } else if (f.Integer != 0) {
        out.emplace_back(f.Key, f.Integer);
      } else {
        out.emplace_back(f.Key, f.Interface);
      }
    }
    std::string message = msgPre_ + entry.Message;
    writer->Write(logging::LogEntry{MapLevel(entry.Level), std::chrono::system_clock::now(),
                                   target_.Fields(), out, message});
  }

 private:
  logging::Logger target_;
  std::string msgPre_;
};

}  // namespace

std::shared_ptr<acme::LogCore> NewCertLogger(const logging::Logger& target, std::string msgPre) {
  return std::make_shared<logger>(target, std::move(msgPre));
}

std::optional<TLS> InitCertificates(global::Context&, std::shared_ptr<rowsmith::DB> db,
                                    const TLS& tls, const std::string& domain,
                                    const logging::Logger& log) {
  // No value means that automatic certificates are not configured.
  if (!tls.LetsEncrypt.has_value()) return std::nullopt;
  if (!db) throw base::Error("Automatic certificates need a database");
  const auto& le = *tls.LetsEncrypt;
  acme::ManagerConfig config;
  // A configured directory URL wins over the staging switch, which in turn wins over production.
  config.DirectoryURL = !le.DirectoryURL.empty() ? le.DirectoryURL
                        : le.UseStagingCA        ? kLetsEncryptStaging
                                                 : kLetsEncryptProduction;
  config.Email = le.Email;
  config.Agreed = true;
  config.HTTP.CaFile = le.CAFile;
  // Without a setting the address that ManagerConfig starts with stays.
  if (!le.ChallengeAddr.empty()) config.ChallengeAddr = le.ChallengeAddr;
  config.HTTP.Timeout = std::chrono::seconds(60);
  config.Storage = std::make_shared<DbStorage>(std::move(db));
  config.Logger = NewCertLogger(log, "tlsvault: ");

  TLS copy = tls;
  copy.Manager = std::make_shared<acme::Manager>(std::move(config));
  // Runs before the return, so an exception here reaches the caller and no settings are handed
  // out.
  copy.Manager->ManageSync({domain});
  return copy;
}

}  // namespace vyro::httpserver
