// apiserver workers: the periodic background work of the instance and the
// hooks through which the subsystems that own that work plug it in.
//
// Contract: a subsystem sets its hook at program initialisation or on the
// start-up thread before the instance connects; a worker whose hook is
// empty is not started. The hooks are read when the instance connects
// (start-up and the end of a purge), never changed afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/global/context_fwd.h"

namespace vyro::apiserver {

class Server;

struct WorkerHooks {
  using Work = std::function<void(const global::Context& ctx)>;
  // The four switched workers; each run gets a context with the request
  // cache attached and runs only while its base-configuration switch is on.
  Work CustomDataTypeUpdate;
  Work Export;
  // A failure is saved as the event NOTIFICATION_SCHEDULER_FAILED.
  Work Notification;
  Work Janitor;
  // Runs under the database lock "plugin_update" (a round is skipped
  // while another task holds it), with the current request cache for the
  // base configuration only.
  Work PluginUpdate;
  // The file-queue worker of an exec-server slot and the index-queue worker
  // of a worker number (from 0); the index worker gets the server for its
  // request cache and status.
  std::function<void(const global::Context& ctx, Server& s, int slot)> FileWorker;
  std::function<void(const global::Context& ctx, Server& s, int worker)> IndexWorker;
  // The search client: connects it into the process state (throws on
  // failure), and deletes one index when it exists.
  std::function<void(const global::Context& ctx)> ConnectSearch;
  std::function<void(const global::Context& ctx, const std::string& index)> PurgeIndex;
  // Reads the plugins the start-up configuration names, for a web
  // application running without a backend.
  std::function<global::Context(const global::Context& ctx)> LoadPluginsFromConfig;
};
WorkerHooks& Hooks();

// A periodic worker: its name (before the suffix), period and work.
struct WorkerSpec {
  std::string name;
  std::chrono::milliseconds period{0};
  std::function<void(const global::Context&)> work;
};
// The workers the instance connection starts beside the file and index
// workers, in this order: custom data types, exports, plugin updates,
// notifications, janitor; those without work are left out.
std::vector<WorkerSpec> InstanceWorkers(Server& s);

}  // namespace vyro::apiserver
