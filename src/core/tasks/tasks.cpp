#include "core/tasks/tasks.h"

#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "base/recover.h"
#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::tasks {

namespace {

struct Task {
  std::jthread thread;
  bool done = false;  // guarded by Runner::mu
};

// The process's tasks. A finished task stays in the list until the next Go
// or StopAll joins it, so that no thread is ever left unjoined.
struct Runner {
  std::mutex mu;  // guards running
  std::list<Task> running;
};

Runner& TheRunner() {
  static Runner r;
  return r;
}

// Joins the finished tasks outside the lock: a finished one only returns.
void Reap(std::list<Task>& finished) {
  for (Task& t : finished) t.thread.join();
}

}  // namespace

void Go(const global::Context& ctx, std::string name, Work work) {
  Runner& r = TheRunner();
  std::list<Task> finished;
  std::unique_lock lock(r.mu);
  for (auto it = r.running.begin(); it != r.running.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), r.running, it);
    it = next;
  }
  Task& task = r.running.emplace_back();
  task.thread = std::jthread(
      [&r, &task, ctx, name = std::move(name), work = std::move(work)](std::stop_token stop) {
        base::Recover([&] { work(stop); },
                      [&](const base::Error& err) {
                        global::Log(ctx).Error().Err(err).Msg("Task " + name + " failed");
                      });
        std::lock_guard done(r.mu);
        task.done = true;
      });
  lock.unlock();
  Reap(finished);
}

void StopAll() {
  Runner& r = TheRunner();
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    std::list<Task> stopping;
    {
      std::lock_guard lock(r.mu);
      for (auto it = r.running.begin(); it != r.running.end();) {
        auto next = std::next(it);
        if (it->thread.get_id() != self) stopping.splice(stopping.end(), r.running, it);
        it = next;
      }
    }
    if (stopping.empty()) return;
    for (Task& t : stopping) t.thread.request_stop();
    for (Task& t : stopping) t.thread.join();
  }
}

global::Context Background(const global::Context& ctx, std::string_view name) {
  return ctx.Get(kBackgroundKey).make(ctx, name);
}

}  // namespace vyro::tasks
