/*
 * Formats a request and its answer in the chosen style and writes the entry to a stream. The
 * constructor fixes the style and the masked address; Write builds the whole entry in a local
 * string and takes the mutex just for the output, so formatting runs in parallel. The stream is
 * held by reference and must outlive the log.
 */
#include "api/indexer/request_log.h"

#include <ostream>

#include <boost/json.hpp>

#include "base/times.h"
#include "core/config/secrets.h"
#include "json/json.h"

namespace vyro::indexer {

namespace {

std::string Now() {
  return base::FormatRfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// Each line of text behind the prefix.
void Lines(std::string& out, std::string_view prefix, std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    out += prefix;
    out += text.substr(0, end);
    out += '\n';
    // The last line had no newline. Without the break, npos + 1 wraps to 0, nothing is removed and
    // the loop never ends.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// A shell word in single quotes.
std::string Quoted(std::string_view s) {
  std::string out = "'";
  // A shell knows no escape inside single quotes, so each one closes the word, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// Trailing slashes go because Write appends the target directly: "host/" and "/_bulk" would give
// "host//_bulk".
RequestLog::RequestLog(ElasticRequestLogger style, std::ostream& out, std::string address)
    : style_(style), out_(out), address_(config::MaskURLPassword(address)) {
  while (!address_.empty() && address_.back() == '/') address_.pop_back();
}

void RequestLog::Write(std::string_view method, std::string_view target,
                       std::string_view requestBody, int status, std::string_view answerBody,
                       std::chrono::nanoseconds took) const {
  const std::string url = address_ + std::string(target);
  const std::string duration = base::DurationString(took);
  std::string text;
  switch (style_) {
    case ElasticRequestLogger::kNone:
      return;
    case ElasticRequestLogger::kText:
    case ElasticRequestLogger::kColor: {
      const bool color = style_ == ElasticRequestLogger::kColor;
      // Green below 300, red from there on, so the 404 of an existence check is red too.
      const char* tint = !color ? "" : status < 300 ? "\x1b[32m" : "\x1b[31m";
      const char* bold = color ? "\x1b[1m" : "";
      const char* reset = color ? "\x1b[0m" : "";
      text = Now() + " " + bold + std::string(method) + reset + " " + url + " " + tint +
             "[status:" + std::to_string(status) + " request:" + duration + "]" + reset + "\n";
      Lines(text, "> ", requestBody);
      Lines(text, "< ", answerBody);
      break;
    }
    case ElasticRequestLogger::kCurl: {
      text = "curl -X " + std::string(method);
      if (!requestBody.empty()) text += " -H 'Content-Type: application/json'";
      text += " " + Quoted(url);
      if (!requestBody.empty()) text += " -d " + Quoted(requestBody);
      text += "\n";
      // The answer is written as shell comments, so the entry can be pasted into a shell as a
      // whole.
      Lines(text, "# ", "=> " + Now() + " [" + std::to_string(status) + "] " + duration);
      Lines(text, "# ", answerBody);
      break;
    }
    case ElasticRequestLogger::kJSON: {
      boost::json::object o;
      o["@timestamp"] = Now();
      // Nanoseconds as a number, unlike the duration text of the other styles.
      o["event"] = boost::json::object{{"duration", took.count()}};
      o["url"] = boost::json::object{{"full", url}};
      o["http"] = boost::json::object{
          {"request", boost::json::object{{"method", method}, {"body", requestBody}}},
          {"response", boost::json::object{{"status_code", status}, {"body", answerBody}}}};
      text = ::json::Write(o) + "\n";
      break;
    }
  }
  std::lock_guard lock(mu_);
  out_ << text << std::flush;
}

}  // namespace vyro::indexer
