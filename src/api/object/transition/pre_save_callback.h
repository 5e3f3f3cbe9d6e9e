// object pre-save callbacks: objects about to be saved handed to a plugin
// callback or a "pre_save" webhook, and the objects it sends back written
// into the same records, matched by their callback hash.
//
// Contract: runs on the request's thread inside the save's write
// transaction, which the write-back reads in; the
// objects are changed in place, so every later step of the save sees what
// the callback made of them. Objects the answer does not name stay as they
// were. Failures throw; the records are then left as far as the write-back
// got.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "api/baseconfig/callback/callback.h"
#include "api/object/model/object.h"
#include "base/error.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}

namespace vyro::object {

// Gives every object a new random callback hash ("_callback_hash") and
// renders them for a callback: the long form for plugins with empty fields,
// through the table's all-fields mask, standard texts in the database
// languages. Throws "Preparing db_pre_save update failed: <cause>".
boost::json::array PreSaveObjectsJson(const global::Context& ctx, const ObjectList& list);

// Writes the returned objects into the objects of list with the same
// callback hash, keeping each object's mask. Every returned object must
// name the mask "_all_fields" ("Unable to process object data with mask %q.
// Mask needs to be %q") and a callback hash ("Unable to process empty
// callback hash in plugin returned data") that it names once ("Unable to
// process repeated callback hash %q in plugin returned data"); a failing
// conversion is thrown as "Error readback data from plugin: <cause>".
void ApplyPreSaveObjects(database::Tx& tx, ObjectList& list, const boost::json::array& returned);

// The runner of a plugin's "db_pre_save" or "callback_transition_pre_save"
// callback, or of a "pre_save" webhook, over the objects. Init makes the
// pipe whose reading end is the job's standard input; Start writes
// {"info": <info>, "objects": [...]} and a line end into it as the objects
// are rendered (a failing Start closes the pipe at once and Done throws its
// failure). A job that ended well answers {"objects": [...]} (written back)
// and/or "error" (any letter case; thrown as that API error); an answer
// that does not decode throws "Error unmarshal db_pre_save". After a failed
// job an answer that is exactly an API error record with a code is thrown as that
// error; otherwise "Unable to parse received data from plugin" is logged and
// the job's failure thrown. A webhook's answer outside 2xx counts as a failed
// job ("webhook answered with status %d").
class DbPreSave : public baseconfig::callback::CallbackRunner {
 public:
  DbPreSave(database::Tx& tx, ObjectList& list, boost::json::object info);
  ~DbPreSave() override;

  void Done(const global::Context& ctx, baseconfig::callback::Answer* answer,
            const std::exception* err) override;
  baseconfig::callback::CallbackInfo Info(const global::Context& ctx) override;
  std::shared_ptr<baseconfig::callback::BodyReader> Init(const global::Context& ctx) override;
  void Start(const global::Context& ctx) override;

 private:
  database::Tx& tx_;  // the save's, which the write-back reads in
  ObjectList& list_;
  boost::json::object info_;
  std::shared_ptr<baseconfig::callback::Pipe> pipe_;
  // Waits until Start ended, after closing the pipe's reading end so that
  // a Start the job stopped reading ends as well.
  void finishStart();

  std::mutex mu_;
  std::condition_variable startEnded_;
  bool startDone_ = false;                       // guarded by mu_
  bool answered_ = false;                        // guarded by mu_: Done has the answer
  std::shared_ptr<const base::Error> startErr_;  // guarded by mu_
};

// The runner of an "after_commit_async" webhook over saved objects: Start
// writes {"info": <info>, "objects": [...]} (rendered as for DbPreSave, no
// callback hashes given) into the pipe as one text, without a line end;
// Info is null; Done closes the answer unread and throws the incoming
// failure: the receiver's status has no effect.
class WebhookAsync : public baseconfig::callback::CallbackRunner {
 public:
  WebhookAsync(const ObjectList& list, boost::json::object info);
  ~WebhookAsync() override;

  void Done(const global::Context& ctx, baseconfig::callback::Answer* answer,
            const std::exception* err) override;
  baseconfig::callback::CallbackInfo Info(const global::Context& ctx) override;
  std::shared_ptr<baseconfig::callback::BodyReader> Init(const global::Context& ctx) override;
  void Start(const global::Context& ctx) override;

 private:
  const ObjectList& list_;
  boost::json::object info_;
  std::shared_ptr<baseconfig::callback::Pipe> pipe_;
};

}  // namespace vyro::object
