// config sections held by the core until their packages exist: the
// exec-server client (execserver) and the exec server's listener
// (services.execserver), the older S3 settings and the listeners' threads
// (services.threads).
// Each is registered like any package's
// section; a package that comes to own one takes over its declaration.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config/section.h"
#include "core/config/url.h"
#include "fields/fields.h"

namespace vyro::config {

// The client side of the exec servers: where file jobs go and how the jobs
// call back.
struct ConfigExecserverClient {
  int Parallel = 0;
  std::vector<std::string> Addresses;
  std::string CallbackBackendInternalURL;
  std::string CallbackApiInternalURL;
  int PluginJobTimeoutSec = 0;
  int ConnectTimeoutSec = 0;
  // The key that signs every request to the exec servers.
  std::string Secret;
  // A file-queue row claimed longer ago than this is put back (below 1:
  // 1800, longer than any job's time-out).
  int LeaseSec = 0;

  // derived
  std::optional<URL> CallbackBackendInternalURLParsed;
  std::optional<URL> CallbackApiInternalURLParsed;
  std::chrono::seconds PluginJobTimeoutDur{0};
  std::chrono::seconds ConnectTimeoutDur{0};

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Parallel", &ConfigExecserverClient::Parallel).Conf("parallel"),
        Field("Addresses", &ConfigExecserverClient::Addresses).Conf("addresses"),
        Field("CallbackBackendInternalURL", &ConfigExecserverClient::CallbackBackendInternalURL)
            .Conf("callbackBackendInternalURL"),
        Field("CallbackApiInternalURL", &ConfigExecserverClient::CallbackApiInternalURL)
            .Conf("callbackApiInternalURL"),
        Field("PluginJobTimeoutSec", &ConfigExecserverClient::PluginJobTimeoutSec)
            .Conf("pluginJobTimeoutSec"),
        Field("ConnectTimeoutSec", &ConfigExecserverClient::ConnectTimeoutSec)
            .Conf("connectTimeoutSec"),
        Field("Secret", &ConfigExecserverClient::Secret).Conf("secret"),
        Field("LeaseSec", &ConfigExecserverClient::LeaseSec).Conf("leaseSec"));
  }
};

void ExecserverClientDefaults(ConfigExecserverClient& ex, Loading& loading);
void MaskExecserverClient(ConfigExecserverClient& ex);
extern const Section<ConfigExecserverClient> kExecserverClientSection;

// Older S3 settings, read only by one schema migration.
struct ConfigS3 {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string BucketLocation;
  bool SSL = false;
  bool AllowPurge = false;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Endpoint", &ConfigS3::Endpoint).Conf("endpoint"),
        Field("AccessKeyID", &ConfigS3::AccessKeyID).Conf("accessKeyID"),
        Field("SecretAccessKey", &ConfigS3::SecretAccessKey).Conf("secretAccessKey"),
        Field("BucketLocation", &ConfigS3::BucketLocation).Conf("bucketLocation"),
        Field("SSL", &ConfigS3::SSL).Conf("ssl"),
        Field("AllowPurge", &ConfigS3::AllowPurge).Conf("allowPurge"));
  }
};

void MaskS3(ConfigS3& s3);
extern const Section<ConfigS3> kS3Section;

// The exec server listener's section as read from the file; the exec server
// checks and completes it when it starts.
struct ExecStartupCheck {
  std::vector<std::string> Args;
  std::string Regex;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Args", &ExecStartupCheck::Args).Conf("args"),
                            Field("Regex", &ExecStartupCheck::Regex).Conf("regex"));
  }
};

struct ExecServiceCommand {
  std::string Prog;
  std::vector<std::string> Env;
  std::vector<std::string> Args;
  std::optional<ExecStartupCheck> StartupCheck;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Prog", &ExecServiceCommand::Prog).Conf("prog"),
        Field("Env", &ExecServiceCommand::Env).Conf("env"),
        Field("Args", &ExecServiceCommand::Args).Conf("args"),
        Field("StartupCheck", &ExecServiceCommand::StartupCheck).Conf("startupCheck"));
  }
};

struct ExecService {
  std::string WorkDir;
  std::string Waitgroup;
  std::map<std::string, ExecServiceCommand> Commands;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("WorkDir", &ExecService::WorkDir).Conf("workDir"),
                            Field("Waitgroup", &ExecService::Waitgroup).Conf("waitgroup"),
                            Field("Commands", &ExecService::Commands).Conf("commands"));
  }
};

struct ExecWaitgroup {
  int Processes = 0;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Processes", &ExecWaitgroup::Processes).Conf("processes"));
  }
};

struct ConfigExecserverService {
  std::string Addr;
  std::string TokenResponseSendServerIP;
  std::string JobRemovalPolicy;
  std::string JanitorFileAge;
  std::map<std::string, ExecWaitgroup> Waitgroups;
  std::map<std::string, ExecService> Services;
  std::string TempDir;
  // The key whose signature every token and job request must carry.
  std::string Secret;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Addr", &ConfigExecserverService::Addr).Conf("addr"),
        Field("TokenResponseSendServerIP", &ConfigExecserverService::TokenResponseSendServerIP)
            .Conf("tokenResponseSendServerIP"),
        Field("JobRemovalPolicy", &ConfigExecserverService::JobRemovalPolicy)
            .Conf("jobRemovalPolicy"),
        Field("JanitorFileAge", &ConfigExecserverService::JanitorFileAge).Conf("janitorFileAge"),
        Field("Waitgroups", &ConfigExecserverService::Waitgroups).Conf("waitgroups"),
        Field("Services", &ConfigExecserverService::Services).Conf("services"),
        Field("TempDir", &ConfigExecserverService::TempDir).Conf("tempDir"),
        Field("Secret", &ConfigExecserverService::Secret).Conf("secret"));
  }
};

void ExecserverServiceDefaults(ConfigExecserverService& es, Loading& loading);
void MaskExecserverService(ConfigExecserverService& es);
extern const Section<ConfigExecserverService> kExecserverServiceSection;

// Whether the exec server listener is configured: its addr is not empty.
bool HasExecserver(const Config& config);

// The threads of each listener: I/O threads, and spare threads for the
// handlers that block (database, files, peers). 0 sizes them from the
// cores that the process may use.
struct ConfigThreads {
  int IO = 0;
  int Workers = 0;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("IO", &ConfigThreads::IO).Conf("io"),
                            Field("Workers", &ConfigThreads::Workers).Conf("workers"));
  }
};

// Refuses negative counts.
void ThreadsDefaults(ConfigThreads& t, Loading& loading);
extern const Section<ConfigThreads> kThreadsSection;

}  // namespace vyro::config
