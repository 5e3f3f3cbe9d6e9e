// The XSLT output filter: XML in through a pipe to an exec-server job, the
// job's answer out to the destination.
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/callback/callback.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/produce_config.h"
#include "api/baseconfig/version_replacer.h"
#include "api/exports/delivery.h"
#include "api/filesync/filesync.h"
#include "base/error.h"
#include "base/recover.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/tasks/tasks.h"

namespace vyro::exports {
namespace {

// What the caller's task and the filter's task share.
struct FilterState {
  baseconfig::callback::Pipe pipe;
  std::mutex mu;
  std::exception_ptr failure;  // guarded by mu
  bool finished = false;       // guarded by mu: the task has ended

  std::exception_ptr Failure() {
    std::lock_guard lock(mu);
    return failure;
  }
  bool Finished() {
    std::lock_guard lock(mu);
    return finished;
  }
  void Finish() {
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    // A job that ended before reading all input lets the writer go.
    pipe.Close();
  }
  void Fail(std::exception_ptr err) {
    {
      std::lock_guard lock(mu);
      if (!failure) failure = std::move(err);
    }
    // Pending and later writes end.
    pipe.Close();
  }
};

class FilterWriter : public XSLTWriter {
 public:
  FilterWriter(std::shared_ptr<FilterState> s, std::shared_ptr<WaitHandle> done)
      : s_(std::move(s)), done_(std::move(done)) {}
  // Once the job has answered, what it did not read is dropped: its
  // answer is the result.
  void Write(std::string_view data) override {
    if (auto f = s_->Failure()) std::rethrow_exception(f);
    if (s_->Finished()) return;
    try {
      s_->pipe.Write(data);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      // The job's side closed the pipe: it failed or answered early. Its
      // task tells which once it has ended.
      done_->Wait();
      if (auto f = s_->Failure()) std::rethrow_exception(f);
    }
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    s_->pipe.CloseWrite();
  }
  void Check() override {
    if (auto f = s_->Failure()) std::rethrow_exception(f);
  }

 private:
  std::shared_ptr<FilterState> s_;
  std::shared_ptr<WaitHandle> done_;
  bool closed_ = false;
};

}  // namespace

std::pair<std::unique_ptr<XSLTWriter>, std::shared_ptr<WaitHandle>> WriterWrapXSLT(
    const global::Context& ctx, ByteSink dst, const baseconfig::File& stylesheet) {
  // 1.
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (bc == nullptr || !bc->ProduceConfigCompiled || !bc->ProduceConfigCompiled->XSLT) {
    throw base::Error("No XSLT config found, unable to produce XSLT.");
  }
  // 2.
  baseconfig::VersionReplacer repl;
  repl.SetSource(ctx, &stylesheet);
  // 3.-5.
  const filesync::ProduceExec pe = base::WithContext("Creating job failed.", [&] {
    return filesync::CreateProduceExec(ctx, repl, *bc->ProduceConfigCompiled->XSLT);
  });
  execserver::Job job = pe.Exec.ConvertToExecserverJob();
  auto state = std::make_shared<FilterState>();
  // 6.
  auto wait = std::make_shared<WaitHandle>(1);
  // 7.
  const global::Context taskCtx = ctx;
  try {
    tasks::Go(ctx, "xslt filter",
              [state, wait, dst = std::move(dst), job = std::move(job), service = pe.Exec.Service,
               taskCtx](std::stop_token) mutable {
                struct Release {
                  FilterState& s;
                  WaitHandle& w;
                  ~Release() {
                    // A job that ended before reading all input lets the writer go.
                    s.pipe.Close();
                    w.Done();
                  }
                } release{*state, *wait};
                base::Recover(
                    [&] {
                      try {
                        std::unique_ptr<baseconfig::callback::Answer> answer =
                            baseconfig::callback::RunExecJob(taskCtx, service, &state->pipe,
                                                             std::move(job));
                        struct Closing {
                          baseconfig::callback::Answer& a;
                          ~Closing() { a.Close(); }
                        } closing{*answer};
                        char buf[64 * 1024];
                        for (size_t n; (n = answer->Read(buf, sizeof buf)) > 0;) {
                          dst(std::string_view(buf, n));
                        }
                      } catch (const base::Panic&) {
                        throw;
                      } catch (const std::exception& e) {
                        const base::WrapError err = base::Wrap(e, "XSLT exec failed");
                        try {
                          dst(err.what());
                        } catch (...) {
                          // The client is gone: the caller's writes tell it.
                        }
                        global::Log(taskCtx).Error().Err(err).Msg("XSLT failed");
                        state->Fail(std::make_exception_ptr(err));
                      }
                    },
                    [&](const base::Error& err) {
                      global::Log(taskCtx).Error().Err(err).Msg("XSLT failed");
                      state->Fail(std::make_exception_ptr(base::Wrap(err, "XSLT exec failed")));
                    });
              });
  } catch (...) {
    wait->Done();
    throw;
  }
  // 8.
  return {std::make_unique<FilterWriter>(state, wait), wait};
}

}  // namespace vyro::exports
