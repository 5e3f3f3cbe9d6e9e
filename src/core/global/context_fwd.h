// The declaration of Context alone, for headers that only pass a context
// on (`const global::Context&` parameters, Context return types): their
// users then do not recompile when the context's interface changes.
// Code that calls a context's members includes core/global/context.h.
#pragma once

namespace vyro::global {
class Context;
}  // namespace vyro::global
