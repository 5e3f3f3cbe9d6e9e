// cmd reindex: the creation of the search indexes with the mappings of the
// committed data model, and the full reindex into new index versions.
//
// Contract: IndexAll takes the database lock "reindex", raises both write
// versions, creates the new write indexes, then clears the index queue in
// the transaction that stores the versions, and returns; a task of its own
// fills the index queue (every record at the reindex priority, the index
// switch last), releases the lock and waits for the indexer's switch. A
// reindex that fails before its switch is queued clears the global status
// it set and records REINDEX_ERROR; the queue is kept when it fails before
// the versions are stored. The versions are read and stored under their
// row lock (LockIndexVersions), as the indexer's switch does: a reindex
// that finds one unswitched takes its switch row away before it deletes
// that one's write indexes, and stores its own versions only if they are
// still as it read them. The task runs on the process's task runner
// (tasks::Go), which a server stops when it shuts down, before its database
// closes: a task still filling the queue finishes that transaction first,
// one waiting for the switch ends within a second and records no
// REINDEX_DONE.
#pragma once

#include <string>

#include "core/global/context_fwd.h"

namespace vyro::global {
class Global;
}

namespace vyro::cmd {

// Creates the four indexes that do not exist yet: the base indexes with the
// base mapping template, the object indexes with the mapping of the
// context's committed data model. An existing index is left as it is.
void SetupIndex(const global::Context& ctx, global::Global& g, const std::string& baseRead,
                const std::string& baseWrite, const std::string& objectRead,
                const std::string& objectWrite);

// Starts the full reindex on the context (system configuration, committed
// data model, base configuration, the user if any); with block the global
// status "reindex" holds the front end until the switch. Failures are
// recorded as REINDEX_ERROR, logged and thrown.
void IndexAll(const global::Context& ctx, bool block);

}  // namespace vyro::cmd
