// object crawl: the one walk over an object's values in the order of a mask.
//
// The crawl visits the fields of the mask in order, takes each field's first
// value in the record (or the value the context object inherits), sets the
// value's context and hands it to the callback; then it descends into the
// files of a files value, the rows of a nested value (each announced by a
// RECORD value and closed by RECORD_END, the rows closed by NESTED_END) and
// the objects of a reverse-nested value (RECORD / RECORD_END per object,
// REVERSE_NESTED_END after them). The markers live on the walk's stack: a
// callback must not keep a reference to them beyond its call.
//
// The callback steers by its answer: kContinue, kSkipField (do not descend;
// at a marker, leave the rest of that field) or kStop (end the walk of the
// record that met it, with success). It may also throw ErrSkipField() or
// ErrCrawlStop(), also wrapped, for the same answers; any other exception
// ends the whole walk, wrapped "Crawl Error: Field: <field> Value: <value>".
//
// A crawl runs in the calling thread and writes the context of the values
// it visits; two crawls must not walk one object at the same time.
#pragma once

#include <functional>

#include "base/error.h"

namespace vyro::vcontext {
struct Output;
}

namespace vyro::object {

struct Object;
struct Value;
struct ValueContext;
class Record;

enum class Step { kContinue, kSkipField, kStop };
using CrawlFn = std::function<Step(Value& v)>;

// The sentinels, "skip field" and "crawl stop"; recognised by their type
// anywhere in a cause chain.
class SkipFieldError : public base::ErrorBase<SkipFieldError> {
 public:
  SkipFieldError() : ErrorBase("skip field") {}
};
class CrawlStopError : public base::ErrorBase<CrawlStopError> {
 public:
  CrawlStopError() : ErrorBase("crawl stop") {}
};
inline SkipFieldError ErrSkipField() { return {}; }
inline CrawlStopError ErrCrawlStop() { return {}; }

// Walks record r (none: nothing) through the state's mask (none: base::Error
// "Record.Crawl: mask cannot be <nil>").
void Crawl(Record* r, const CrawlFn& cb, const ValueContext& state);
// Walks the object's record with the object as the context object.
void Crawl(Object& o, const CrawlFn& cb, const ValueContext& state);
// Walks the object through the output's mask (else its own; none:
// base::Error "Object.DeepCrawl: Output.mask is <nil>.") and, where the
// options ask for values, into linked objects with the options made for
// each link.
void CrawlWithLinked(Object& o, const CrawlFn& cb, const vcontext::Output& out);

}  // namespace vyro::object
