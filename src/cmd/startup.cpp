/*
 * Builds the process state from the configuration and takes the server, or the one-off instance
 * setup, through its start and its end. Server::Run redirects standard error into a capture,
 * handles a service action if one is given, and otherwise loads the state and hands Start and Stop
 * to the service wrapper. Start launches startup() on its own thread, which opens the configured
 * listeners one after the other and registers them with the shared shutdown handler. Stop joins
 * that thread before it shuts the handler down. Init::Run shares the state construction but sets
 * up the storage on the calling thread under a database lock.
 */
#include "cmd/startup.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "api/backup/backup.h"
#include "api/baseconfig/language.h"
#include "api/filesync/filesync.h"
#include "api/indexer/client.h"
#include "api/system/system.h"
#include "base/count_writer.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "cmd/hooks.h"
#include "cmd/logwriter.h"
#include "cmd/routes.h"
#include "cmd/sections.h"
#include "core/config/config.h"
#include "core/config/sections.h"
#include "core/global/context.h"
#include "core/logging/logger_config.h"
#include "core/logging/terminal.h"
#include "db/dblock/dblock.h"
#include "db/setup/setup.h"
#include "filecapture/filecapture.h"
#include "http/router.h"
#include "json/json.h"
#include "loca/localization.h"
#include "server/apiserver/server.h"
#include "server/backend/backend.h"
#include "server/execserver/server.h"
#include "server/httpserver/httpserver.h"
#include "server/webapp/webapp.h"

namespace vyro::cmd {
namespace {

// The start-up's fatal line: logged with the failure, then the process
// ends with exit status 1.
[[noreturn]] void Fatal(const global::Context& ctx, std::string_view message,
                        const std::exception& e) {
  global::Log(ctx).Fatal().Err(e).Msg(message);
  std::exit(1);  // a logger that writes nothing does not end the process
}

const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// On the way out the lines still in the capture's pipe reach the console.
void DrainCapture() {
  // Both the C++ stream and the C buffers are flushed first, so that their text is in the pipe
  // before it is drained.
  std::cerr.flush();
  std::fflush(nullptr);
  if (const auto& capture = filecapture::ProcessCapture()) {
    capture->Drain(STDERR_FILENO, std::chrono::seconds(2));
  }
}

}  // namespace

std::string StartedLine(const std::vector<std::string>& listeners) {
  std::string list;
  // The separator is added only when something precedes it: "api@:8080" and "webapp@:80" give
  // "api@:8080 webapp@:80", and no listeners give an empty text.
  for (const std::string& l : listeners) list += (list.empty() ? "" : " ") + l;
  const base::HeapStat heap = base::Heap();
  return base::Sprintf("🤓 VYRO started [ %s ] Heap: %s Sys: %s OS: %s/%s. Press CTRL+C to exit.",
                       list, base::HumanByteSize(heap.InUse), base::HumanByteSize(heap.FromSystem),
                       "linux", BuildArch());
}

global::Global& StartupParams::initGlobal(const Service* svc) const {
  global::Global& g = global::G();
  // The loader must know the sections before LoadConfig runs.
  RegisterSections();
  try {
    g.Config = config::LoadConfig(Config, Set, EnvPrefix);
  } catch (const std::exception& e) {
    // The configured logger does not exist yet, so the failure goes to a plain console writer
    // built with fixed settings.
    g.LogWriter = logging::NewConsoleWriter(
        std::cerr, {.timeFormat = "15:04:05", .noColor = !logging::StderrIsTerminal()});
    g.Logger = logging::Logger(g.LogWriter, logging::Level::kInfo);
    g.Logger.Fatal().Err(e).Msgf("Unable to load config %q", Config);
    std::exit(1);
  }

  // The dump goes to standard output before any logging is set up, so the output can be redirected
  // to a file without log lines in it. The process ends here with status 0.
  if (DumpConfig) {
    const std::string text =
        json::Write(config::ConfigToJson(g.Config.RemoveSensitiveInformation()),
                    {.Indent = "    ", .EscapeHtml = false});
    std::cout << text << std::flush;
    std::exit(0);
  }

  const logging::ConfigLogger& lc = g.Config.Section(logging::kLoggerSection);
  std::shared_ptr<logging::LogWriter> writer;
  // Colours only on a terminal: a log that goes to a file or a pipe gets
  // plain lines.
  const logging::ConsoleOptions console{.timeFormat = lc.TimeFormat,
                                        .noColor = lc.NoColor || !logging::StderrIsTerminal()};
  if (lc.Format == "json") {
    writer = logging::NewJsonWriter(std::cerr);
  } else if (lc.Format == "console" || lc.Format.empty()) {
    writer = logging::NewConsoleWriter(std::cerr, console);
  } else {
    throw base::Error(base::Sprintf(
        "Unknown vyro.logger.format %q. Supported: \"json\", \"console\"", lc.Format));
  }
  // Under the service manager this replaces the writer chosen above, so lines go to the system log
  // and to standard error in console form whatever the format. The format is still checked first,
  // and an unknown one throws here too.
  if (svc != nullptr && !Service::Interactive()) {
    writer = logging::NewMultiWriter({std::make_shared<logWriter>(svc->Logger()),
                                      logging::NewConsoleWriter(std::cerr, console)});
  }
  g.LogWriter = writer;
  baseconfig::InitLogger(nullptr, g);

  const global::Context none;
  global::Log(none).Info().Msgf("Built with Sqlite %q", setup::SqliteBuild);
  global::Log(none).Info().Msgf("Read config file %q", Config);
  try {
    g.LoadLoca();
  } catch (const std::exception& e) {
    Fatal(none, "Unable to load loca", e);
  }
  const baseconfig::LanguageConfigs& langs = baseconfig::DefaultLanguageConfigs();
  // The first configured language becomes the default; with an empty list the localization keeps
  // its own. g.Loca is used only after LoadLoca has succeeded.
  if (!langs.empty()) g.Loca->SetDefaultLang(langs.front().Language);
  global::Log(none)
      .Info()
      .Int("Keys", static_cast<int64_t>(g.Loca->Count()))
      .Msg("Localization file loaded successfully");
  return g;
}

void Server::Run() {
  // The capture's reader is the first thread: it must not take the stop
  // signals that the service waits for.
  if (ServiceAction.empty()) Service::BlockStopSignals();
  // The capture stays for the life of the process: the inspector's console
  // page reads its lines.
  std::shared_ptr<filecapture::Capture> capture = filecapture::NewCapture(STDERR_FILENO);
  // From here on whatever the process writes to descriptor 2 goes into the capture, including
  // output of libraries that bypass the logger.
  dup2(capture->NewTarget, STDERR_FILENO);
  filecapture::SetProcessCapture(capture);
  // The drain is hooked in twice: atexit covers std::exit and a return from main, the logger's
  // hook covers a fatal log line.
  std::atexit(DrainCapture);
  logging::SetBeforeFatalExit(DrainCapture);

  std::error_code ec;
  const std::filesystem::path wd = std::filesystem::current_path(ec);
  if (ec) {
    throw base::Error(base::Sprintf("Unable to get workdir while reading config %q: %s",
                                    Startup.Config, ec.message()));
  }
  std::filesystem::path cfgPath(Startup.Config);
  // The unit starts in the directory of the executable, not in the present one, so the path is
  // made absolute: "vyro.yml" called from /srv/data becomes /srv/data/vyro.yml.
  if (cfgPath.is_relative()) cfgPath = wd / cfgPath;
  // On Linux this link names the running binary, however it was called.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = "vyro";

  ServiceConfig sc{
      .Name = "vyro",
      .DisplayName = "vyro - asset and metadata repository",
      .Description = "This service runs the API, Web & Execserver servers for vyro.",
      .Option = {{"StartType", "automatic"}, {"OnFailure", "noaction"}},
      .Executable = exe.string(),
      .Arguments = {"server", "-c", cfgPath.lexically_normal().string()},
  };
  Service svc(
      sc, [this] { Start(); }, [this] { Stop(); });

  // A control action ends before the configuration is loaded, so a service can be stopped or
  // removed even when its configuration does not load.
  if (!ServiceAction.empty()) {
    try {
      svc.Control(ServiceAction);
    } catch (const std::exception& e) {
      // Standard error is the capture's pipe by now; the message reaches the console through
      // DrainCapture, which std::exit runs.
      std::cerr << e.what() << "\n";
      std::exit(1);
    }
    return;
  }

  global::Global& g = Startup.initGlobal(&svc);
  system::SetBuildInfo();
  if (g.Config.Vyro.Debug.UxoDownloadSkipCheckRights) {
    global::Log({}).Warn().Msg(
        "vyro.debug.uxoDownloadSkipCheckRights is on: file downloads skip the right checks");
  }
  InstallSetupHooks();

  // The handler must exist before svc.Run: startup() passes it to each listener and Stop calls
  // Shutdown on it.
  handler_ = std::make_unique<shutdown::Handler>();
  handler_->AfterShutdown(
      [](global::Context& ctx) { global::Log(ctx).Info().Msg("VYRO server stopped."); });
  svc.Run();
}

void Server::Start() {
  // Start returns at once, so Service::Run gets to its wait while the listeners are still coming
  // up.
  starter_ = std::jthread([this] { startup(); });
}

void Server::Stop() {
  // A stop during the start-up waits for it: shutting down what is half
  // started would race the thread that starts it.
  if (starter_.joinable()) starter_.join();
  global::Context ctx;
  handler_->Shutdown(ctx);
}

// Runs on starter_. An exception that left this thread's function would terminate the process
// without a message, so the steps that are expected to fail are caught and end in Fatal.
void Server::startup() {
  global::Global& g = global::G();
  const config::Config& cfg = g.Config;
  std::vector<std::string> listeners;

  const auto& exec = cfg.Section(config::kExecserverServiceSection);
  // An empty address turns a listener off; the same rule holds for the other three.
  if (!exec.Addr.empty()) {
    std::shared_ptr<execserver::Server> es;
    try {
      es = execserver::NewHandler(exec, global::Log({}));
    } catch (const std::exception& e) {
      Fatal({}, "Error creating execserver", e);
    }
    try {
      httpserver::StartServer("execserver", exec.Addr, execserver::ServeHTTP(es), nullptr,
                              *handler_);
    } catch (const std::exception& e) {
      Fatal({}, "Error creating execserver", e);
    }
    listeners.push_back("execserver@" + exec.Addr);
  }

  const auto& api = cfg.Section(httpserver::kAPISection);
  const auto& backend = cfg.Section(httpserver::kBackendSection);
  const auto& webapp = cfg.Section(httpserver::kWebappSection);
  // The remote-file check refuses the system's own listeners: the backend
  // serves stored files to jobs without a login.
  std::vector<std::string> own;
  // The list also holds the addresses of listeners that start later, so it is complete before the
  // API or the backend takes its first request.
  for (const std::string* addr : {&exec.Addr, &api.Addr, &backend.Addr, &webapp.Addr}) {
    if (!addr->empty()) own.push_back(*addr);
  }
  filesync::SetOwnListenerAddresses(std::move(own));
  // With only the execserver configured, no API server is built and no database or index is
  // touched.
  if (!api.Addr.empty() || !backend.Addr.empty() || !webapp.Addr.empty()) {
    const global::Context ctx = g.LogContext(global::Context(), "startup");
    try {
      server_ = apiserver::Server::NewServer(g, *handler_);
      // The routes hook is set before ServeAPI is called below.
      server_->APIRoutes = &AddAPIRoutes;
    } catch (const std::exception& e) {
      Fatal(ctx, "Error creating server", e);
    }
    if (!api.Addr.empty()) {
      try {
        httpserver::StartServer("server", api.Addr, server_->ServeAPI(),
                                api.TLS ? &*api.TLS : nullptr, *handler_);
      } catch (const std::exception& e) {
        Fatal(ctx, "Error starting server", e);
      }
      listeners.push_back("api@" + api.Addr);
    }
    if (!backend.Addr.empty()) {
      // The backend serves the inspector below "/inspect", then the job
      // routes; the documentation pages come with their subsystem.
      static http::Router backendRouter;
      // The initializer of a static runs once per process, so the routes are added to the static
      // router a single time.
      static const bool inspectRoutes = [this] {
        AddInspectRoutes(*server_, backendRouter);
        backend::ServeBackend(*server_, backendRouter);
        return true;
      }();
      (void)inspectRoutes;
      try {
        httpserver::StartServer("backend", backend.Addr,
                                server_->serveHTTP(backendRouter, "backend"),
                                backend.TLS ? &*backend.TLS : nullptr, *handler_);
      } catch (const std::exception& e) {
        Fatal(ctx, "Error starting backend", e);
      }
      listeners.push_back("backend@" + backend.Addr);
    }
    global::Context connected = ctx;
    // The setup runs under the same "global" lock that the init command takes, so two processes do
    // not set up one instance at the same time.
    if (Init) {
      dblock::ReleaseFunc release;
      try {
        release = dblock::Lock(ctx, nullptr, "global");
      } catch (const std::exception& e) {
        Fatal(ctx, "Error locking database", e);
      }
      try {
        setup::InitIndexDatabaseStorage(ctx, g, nullptr);
      } catch (const std::exception& e) {
        // Fatal ends in std::exit, which does not unwind the stack, so the lock is given back by
        // hand before it.
        release();
        Fatal(ctx, "Unable to initialize", e);
      }
      release();
    }
    try {
      // Connecting comes after the setup, which may first have to create what is connected to.
      connected = server_->ConnectIndexDatabaseStorage(ctx);
    } catch (const std::exception& e) {
      Fatal(ctx, "Error initializing server, missing --init ?", e);
    }
    // A backup whose run a stop of this or another process ended.
    backup::FailAbandoned(connected);
    // This listener opens only after the storage is connected, while the API and the backend are
    // already listening during the setup.
    if (!webapp.Addr.empty()) {
      try {
        httpserver::StartServer("webapp", webapp.Addr, vyro::webapp::ServeWebapp(*server_),
                                webapp.TLS ? &*webapp.TLS : nullptr, *handler_);
      } catch (const std::exception& e) {
        Fatal(ctx, "Error starting webapp", e);
      }
      listeners.push_back("webapp@" + webapp.Addr);
    }
    server_->SetLocalStatus("");
  }
  // The entries stand in the order of starting: execserver, api, backend, webapp.
  global::Log({}).Info().Msg(StartedLine(listeners));
}

void Init::Run() {
  global::Global& g = Startup.initGlobal(nullptr);
  InstallSetupHooks();
  const global::Context ctx = g.LogContext(global::Context(), "init");
  dblock::ReleaseFunc release;
  try {
    release = dblock::Lock(ctx, nullptr, "global");
  } catch (const std::exception& e) {
    Fatal(ctx, "Error locking database", e);
  }
  // The guard gives the lock back on a normal return and also when the setup throws and the
  // exception passes on to the caller.
  struct Release {
    dblock::ReleaseFunc& f;
    ~Release() { f(); }
  } guard{release};
  // The search client goes before the process's exit: the embedded engine's
  // background threads end with it and must not run on while the static
  // objects are destroyed.
  struct Disconnect {
    global::Global& g;
    ~Disconnect() { g.Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>()); }
  } disconnect{g};
  setup::InitIndexDatabaseStorage(ctx, g, nullptr);
}

}  // namespace vyro::cmd
