// What the object endpoints share (package-internal): the query flags, the
// work of refused and committed transitions, and the save handler with its
// plugin steps.
#pragma once

#include <string>
#include <string_view>

#include "api/object/model/object.h"
#include "base/query.h"
#include "core/global/context_fwd.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vyro::database {
class Tx;
}
namespace vyro::object {
class TransitionActions;
}

namespace vyro::dbapi {

// A flag: "1", "yes" or "true" in any letter case.
bool Flag(const base::UrlValues& q, std::string_view name);

// The answer text of an object list (compact JSON), indented when the
// query asks for it.
void ReplyObjects(const global::Context& ctx, http::ResponseWriter& w, const http::Request& req,
                  const std::string& body);

// Registers on the transaction the after-commit work of the transitions:
// once it committed, a background context of the log name (a failure logs
// "Unable to get environment" and ends it) and a task (tasks::Go) that runs
// the after-commit actions; that task's faults are caught and logged
// ("Caught panic in transitionAfterCommit"). No actions: nothing is
// registered.
void AfterCommitTransitions(database::Tx& tx, const global::Context& reqCtx,
                            std::string_view logName, object::TransitionActions actions);

// Runs the reject actions of a refused request after its rollback, in a
// short write transaction of their own, so that their queued work (the
// rejection mails) is not lost with the rollback; a failure is only
// logged: the refusal is the answer.
void QueueRejected(const global::Context& ctx, object::TransitionActions& actions);

// The plugins' "db_pre_save" steps over the save list of an object type
// (its table name): for each enabled plugin of the context's list in order,
// each step in manifest order (numbered from 0 within the plugin) whose
// filter matches runs its callback, which may rewrite the objects in place.
// A filter type other than "" and "objecttype" is a programming fault
// (base::Panic "Unknown filter type <type>"). Runs inside the save's write
// transaction.
void RunPluginPreSave(const global::Context& ctx, const http::Request* req,
                      object::ObjectList& list, std::string_view objecttype);

// Objects that the expansion added on its own (a pool move, a removal from
// a reverse field) change stored objects: the session user needs "write"
// on each stored version as on the posted ones, else
// verrors::ObjectInsufficientRights naming "write".
void CheckAddedWrite(const global::Context& ctx, const object::ObjectList& expanded);

// POST "/db/{objecttype}": saves the posted objects.
void dbPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);

}  // namespace vyro::dbapi
