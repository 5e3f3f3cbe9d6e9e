// object index job: turns queued object versions into the documents of the
// object index and hands them to an index worker's send function.
//
// Each version gives one document per mask of its table, in the table's
// mask order: the version that the mask's tag filter picks (older ones
// loaded for it), or a delete document where no version passes. Versions
// whose object type has no stored settings give nothing. The ids are
// worked in chunks, each loaded in a read transaction of its own that is
// committed before its documents are built; with vyro.elastic.maxMem set
// the chunks start at one id and grow towards maxMem bytes of documents or
// of loaded versions, whichever is reached first.
//
// Contract: called by the indexer workers for the rows of type "object",
// once per priority, on the worker's thread with the worker's context
// (which must carry the request cache: data model, object types, base
// configuration). Failures throw base::Error; a programming fault inside
// the job is logged with its stack and thrown as "Unable to index object
// ids [<ids>]" wrapping it. Documents already sent stay sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <boost/json/fwd.hpp>

#include "api/indexer/worker.h"
#include "core/global/context_fwd.h"

namespace vyro::datamodel {
class Mask;
}

namespace vyro::object {

struct Object;

indexer::IndexDocsStat CreateObjIndexJobs(const global::Context& ctx, std::span<const int64_t> ids,
                                          int64_t priority, const indexer::IndexJobFunc& job);

// "object:<table>:<mask>:<system object id>", the same for every version.
std::string ElasticsearchID(const Object& o, const datamodel::Mask& mask);

// The size of the chunk after one of `current` ids, from the job's totals
// so far: maxMem 0 keeps the size; otherwise maxMem over the larger of the
// average document size and `heldPerId` (the average heap a loaded id held
// until its documents were built; 0 when not known), at most twice the
// current size, and 1 when that is below 1 or not known (no document yet,
// only delete documents). A loaded version holds several times the bytes
// of its documents, so sizing by the documents alone would let a chunk's
// versions take several times maxMem.
size_t NextChunkSize(uint64_t maxMem, const indexer::IndexDocsStat& total, size_t current,
                     double heldPerId);

// Whether every principal that may read o may read its ancestor a too, by
// the keys that the read check and the object read filter go by: a's owner
// and ACL principals and presets with the read right hold o's, a lies in
// o's pool, carries o's tags and lies in every collection o lies in. A
// document of o takes inherited values only from ancestors up to the first
// one not covered, so that no search finds o by a value that o's GET hides
// from one of its readers.
bool ReadersCovered(const Object& o, const Object& a);

// The document text: compact, keys in byte order, "<", ">" and "&" as they
// are.
std::string EncodeIndexDocument(const boost::json::object& doc);

}  // namespace vyro::object
