// rowsmith errors: the sentinels callers test for and the driver error.
//
// ErrEmptyResult() ("Query returned 0 rows.") is what a read into a single
// target throws when it found no row; ErrAffectedRowsDiffer() ("Mismatched
// rows affected.") is what an execution throws when it changed another
// number of rows than expected. Both are typed (codes "EmptyResult" and
// "AffectedRowsDiffer") so that they are found through wrapping with
// base::Is or base::As. A DriverError is a failure reported by
// PostgreSQL or SQLite; its facts are the SQLSTATE (SQLite result codes are
// translated to the matching SQLSTATE) and the driver's own code, never the
// bound values.
#pragma once

#include <exception>
#include <string>

#include "base/error.h"

namespace rowsmith {

class ErrEmptyResultError : public base::ErrorBase<ErrEmptyResultError> {
 public:
  ErrEmptyResultError() : ErrorBase("Query returned 0 rows.") {}
  std::string ErrorCode() const override { return "EmptyResult"; }
  bool IsTyped() const override { return true; }
};

class ErrAffectedRowsDifferError : public base::ErrorBase<ErrAffectedRowsDifferError> {
 public:
  ErrAffectedRowsDifferError() : ErrorBase("Mismatched rows affected.") {}
  std::string ErrorCode() const override { return "AffectedRowsDiffer"; }
  bool IsTyped() const override { return true; }
};

inline ErrEmptyResultError ErrEmptyResult() { return {}; }
inline ErrAffectedRowsDifferError ErrAffectedRowsDiffer() { return {}; }

// True when the error or one of its causes is ErrEmptyResult.
bool IsEmptyResult(const std::exception& e);
// True when the error or one of its causes is ErrAffectedRowsDiffer.
bool IsAffectedRowsDiffer(const std::exception& e);

// A hook that ran after the transaction ended failed; the transaction itself
// ended as asked (its changes are stored after a commit). Thrown once every
// hook has run, wrapping the first failure. Panics of hooks pass unchanged.
class HookError : public base::ErrorBase<HookError, base::WrapError> {
 public:
  HookError(std::string context, std::shared_ptr<const base::Error> cause)
      : ErrorBase(std::move(context), std::move(cause)) {}
};

// A text bound for the database holds a NUL character, which neither
// database stores as sent (PostgreSQL refuses it, SQLite cuts some texts
// at it). Raised before the driver sees the statement; typed (code
// "TextHasNul") so that callers can answer it as bad input.
class ErrTextHasNulError : public base::ErrorBase<ErrTextHasNulError> {
 public:
  ErrTextHasNulError()
      : ErrorBase("rowsmith: a text with a NUL byte cannot be sent to the database") {}
  std::string ErrorCode() const override { return "TextHasNul"; }
  bool IsTyped() const override { return true; }
};

inline ErrTextHasNulError ErrTextHasNul() { return {}; }

// A statement failed: "Database Error: <handle> SQL: <statement> ARGS:
// <types>: <cause>". Its text names the statement, so that it belongs in
// logs, not in answers to clients.
class StatementError : public base::ErrorBase<StatementError, base::WrapError> {
 public:
  StatementError(std::string context, std::shared_ptr<const base::Error> cause)
      : ErrorBase(std::move(context), std::move(cause)) {}
};

class DriverError : public base::ErrorBase<DriverError> {
 public:
  DriverError(std::string message, std::string sqlState, int nativeCode = 0)
      : ErrorBase(std::move(message)), sqlState_(std::move(sqlState)), nativeCode_(nativeCode) {}
  // Five-character SQLSTATE ("23505" for a unique violation on both
  // databases); empty when the driver gave none.
  const std::string& SqlState() const { return sqlState_; }
  // SQLite's extended result code; 0 on PostgreSQL.
  int NativeCode() const { return nativeCode_; }

 private:
  std::string sqlState_;
  int nativeCode_;
};

// The SQLSTATE of the first DriverError in the chain, or "".
std::string SqlStateOf(const std::exception& e);

}  // namespace rowsmith
