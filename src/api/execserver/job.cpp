#include "api/execserver/job.h"

#include <boost/json.hpp>

#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "crypto/base64.h"
#include "json/json.h"

namespace vyro::execserver {

namespace bj = boost::json;

namespace {

// ---- writing

bj::value strList(const std::vector<std::string>& v, bool nullWhenEmpty) {
  if (v.empty() && nullWhenEmpty) return nullptr;
  bj::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

bj::value jobValue(const Job& j) {
  bj::object o;
  o["JobID"] = j.JobID;
  o["Timeout"] = j.Timeout.count();
  o["Async"] = j.Async;
  o["Priority"] = j.Priority;
  o["Token"] = j.Token;
  if (j.Commands.empty()) {
    o["Commands"] = nullptr;
  } else {
    bj::array cmds;
    for (const Command& c : j.Commands) {
      bj::object co;
      co["Timeout"] = c.Timeout.count();
      co["Prog"] = c.Prog;
      co["Stdin"] = bj::object{{"Type", c.Stdin.Type}, {"URL", c.Stdin.URL}};
      co["Stdout"] = bj::object{{"Type", c.Stdout.Type},
                                {"URL", c.Stdout.URL},
                                {"Method", c.Stdout.Method},
                                {"File", c.Stdout.File}};
      if (c.Args.empty()) {
        co["Args"] = nullptr;
      } else {
        bj::array args;
        for (const Arg& a : c.Args) {
          bj::object ao{{"Type", a.Type},
                        {"Key", a.Key},
                        {"Value", a.Value},
                        {"Int", a.Int},
                        {"File", bj::object{{"Method", a.File.Method},
                                            {"Url", a.File.Url},
                                            {"Name", a.File.Name},
                                            {"Cache", a.File.Cache},
                                            {"Suffix", a.File.Suffix}}}};
          if (a.LogValue) ao["LogValue"] = *a.LogValue;
          args.push_back(std::move(ao));
        }
        co["Args"] = std::move(args);
      }
      cmds.push_back(std::move(co));
    }
    o["Commands"] = std::move(cmds);
  }
  o["PluginURL"] = j.PluginURL;
  return o;
}

bj::value receiptValue(const JobReceipt& r) {
  bj::object o;
  o["JobID"] = r.JobID;
  o["Start"] = base::FormatRecordTime(r.Start);
  o["End"] = base::FormatRecordTime(r.End);
  if (r.Exec.empty()) {
    o["Exec"] = nullptr;
  } else {
    bj::array ex;
    for (const ExecResult& e : r.Exec) {
      bj::object eo;
      eo["Command"] = e.Command;
      eo["Args"] = strList(e.Args, false);
      eo["WorkDir"] = e.WorkDir;
      eo["Stdout"] = e.Stdout;
      eo["Stderr"] = e.Stderr;
      eo["ExitCode"] = e.ExitCode;
      if (!e.Files) {
        eo["Files"] = nullptr;
      } else {
        bj::object files;
        for (const auto& [name, content] : *e.Files) {
          if (content) {
            files[name] = crypto::Base64Std(*content);
          } else {
            files[name] = nullptr;
          }
        }
        eo["Files"] = std::move(files);
      }
      eo["Duration"] = e.Duration.count();
      eo["Env"] = strList(e.Env, true);
      ex.push_back(std::move(eo));
    }
    o["Exec"] = std::move(ex);
  }
  o["Error"] = r.Error;
  o["Status"] = r.Status;
  return o;
}

std::string write(const bj::value& v, bool indent) {
  json::WriteOptions opts;
  if (indent) opts.Indent = "    ";
  return json::Write(v, opts);
}

// ---- reading

[[noreturn]] void wrongKind(std::string_view key, std::string_view want) {
  throw base::Error(std::string("json: cannot unmarshal into field ") + std::string(key) +
                    " of type " + std::string(want));
}

// Calls f(lower-case key, value) for every member of an object; null is
// the empty record.
template <class F>
void members(const bj::value& v, std::string_view what, F&& f) {
  if (v.is_null()) return;
  if (!v.is_object()) wrongKind(what, "object");
  for (const auto& kv : v.as_object()) {
    f(base::AsciiLower(std::string_view(kv.key())), kv.value());
  }
}

std::string str(const bj::value& v, std::string_view key) {
  if (v.is_null()) return {};
  if (!v.is_string()) wrongKind(key, "string");
  return std::string(v.as_string());
}

int64_t integer(const bj::value& v, std::string_view key) {
  if (v.is_null()) return 0;
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= uint64_t(INT64_MAX)) return int64_t(v.as_uint64());
  wrongKind(key, "int64");
}

bool boolean(const bj::value& v, std::string_view key) {
  if (v.is_null()) return false;
  if (!v.is_bool()) wrongKind(key, "bool");
  return v.as_bool();
}

template <class F>
void elements(const bj::value& v, std::string_view key, F&& f) {
  if (v.is_null()) return;
  if (!v.is_array()) wrongKind(key, "array");
  for (const auto& e : v.as_array()) f(e);
}

std::vector<std::string> strings(const bj::value& v, std::string_view key) {
  std::vector<std::string> out;
  elements(v, key, [&](const bj::value& e) { out.push_back(str(e, key)); });
  return out;
}

Arg readArg(const bj::value& v) {
  Arg a;
  members(v, "Args", [&](const std::string& k, const bj::value& m) {
    if (k == "type")
      a.Type = str(m, "Type");
    else if (k == "key")
      a.Key = str(m, "Key");
    else if (k == "value")
      a.Value = str(m, "Value");
    else if (k == "logvalue")
      a.LogValue = str(m, "LogValue");
    else if (k == "int")
      a.Int = integer(m, "Int");
    else if (k == "file") {
      members(m, "File", [&](const std::string& fk, const bj::value& fm) {
        if (fk == "method")
          a.File.Method = str(fm, "Method");
        else if (fk == "url")
          a.File.Url = str(fm, "Url");
        else if (fk == "name")
          a.File.Name = str(fm, "Name");
        else if (fk == "cache")
          a.File.Cache = boolean(fm, "Cache");
        else if (fk == "suffix")
          a.File.Suffix = str(fm, "Suffix");
      });
    }
  });
  return a;
}

Command readCommand(const bj::value& v) {
  Command c;
  members(v, "Commands", [&](const std::string& k, const bj::value& m) {
    if (k == "timeout")
      c.Timeout = std::chrono::nanoseconds(integer(m, "Timeout"));
    else if (k == "prog")
      c.Prog = str(m, "Prog");
    else if (k == "stdin") {
      members(m, "Stdin", [&](const std::string& sk, const bj::value& sm) {
        if (sk == "type")
          c.Stdin.Type = str(sm, "Type");
        else if (sk == "url")
          c.Stdin.URL = str(sm, "URL");
      });
    } else if (k == "stdout") {
      members(m, "Stdout", [&](const std::string& sk, const bj::value& sm) {
        if (sk == "type")
          c.Stdout.Type = str(sm, "Type");
        else if (sk == "url")
          c.Stdout.URL = str(sm, "URL");
        else if (sk == "method")
          c.Stdout.Method = str(sm, "Method");
        else if (sk == "file")
          c.Stdout.File = str(sm, "File");
      });
    } else if (k == "args") {
      elements(m, "Args", [&](const bj::value& e) { c.Args.push_back(readArg(e)); });
    }
  });
  return c;
}

bj::value parse(std::string_view text) {
  // Jobs and receipts are JSON texts: a byte that starts no UTF-8 sequence
  // would be written back as another character than it was read.
  if (const size_t at = base::InvalidUTF8Offset(text); at != std::string_view::npos) {
    throw base::Error("invalid UTF-8 at offset " + std::to_string(at));
  }
  try {
    return json::ParseStrict(text);
  } catch (const std::exception& e) {
    throw base::Error(e.what());
  }
}

base::TimeNs readTime(const bj::value& v, std::string_view key) {
  const std::string s = str(v, key);
  auto t = base::ParseRecordTime(s);
  if (!t) throw base::Error("parsing time \"" + s + "\" as RFC 3339");
  return *t;
}

// "name=value" as "name=***".
std::string maskEnv(std::string_view entry) {
  const size_t eq = entry.find('=');
  return std::string(entry.substr(0, eq)) + "=***";
}

}  // namespace

std::string ReceiptJSON(const JobReceipt& r, bool indent) { return write(receiptValue(r), indent); }
std::string JobJSON(const Job& job, bool indent) { return write(jobValue(job), indent); }
std::string Job::MustJSON() const { return JobJSON(*this); }

JobReceipt JobReceipt::TrimForLog() const {
  JobReceipt out = *this;
  for (ExecResult& e : out.Exec) {
    if (e.Files) {
      for (auto& [name, content] : *e.Files) content.reset();
    }
    for (std::string& env : e.Env) env = maskEnv(env);
    for (std::string& a : e.Args) a = MaskURL(a);
  }
  return out;
}

Job Job::TrimForLog() const {
  Job out = *this;
  for (Command& c : out.Commands) {
    c.Stdin.URL = MaskURL(c.Stdin.URL);
    c.Stdout.URL = MaskURL(c.Stdout.URL);
    for (Arg& a : c.Args) {
      if (a.LogValue) a.Value = *std::exchange(a.LogValue, std::nullopt);
      a.Value = MaskURL(a.Value);
      a.File.Url = MaskURL(a.File.Url);
    }
  }
  out.PluginURL = MaskURL(out.PluginURL);
  if (!out.Token.empty()) out.Token = "***";
  return out;
}

Job ParseJob(std::string_view text) {
  const bj::value v = parse(text);
  Job j;
  members(v, "Job", [&](const std::string& k, const bj::value& m) {
    if (k == "jobid")
      j.JobID = str(m, "JobID");
    else if (k == "timeout")
      j.Timeout = std::chrono::nanoseconds(integer(m, "Timeout"));
    else if (k == "async")
      j.Async = boolean(m, "Async");
    else if (k == "priority")
      j.Priority = integer(m, "Priority");
    else if (k == "token")
      j.Token = str(m, "Token");
    else if (k == "commands") {
      elements(m, "Commands", [&](const bj::value& e) { j.Commands.push_back(readCommand(e)); });
    } else if (k == "pluginurl")
      j.PluginURL = str(m, "PluginURL");
  });
  return j;
}

JobReceipt ParseReceipt(std::string_view text) {
  const bj::value v = parse(text);
  JobReceipt r;
  members(v, "JobReceipt", [&](const std::string& k, const bj::value& m) {
    if (k == "jobid")
      r.JobID = str(m, "JobID");
    else if (k == "start")
      r.Start = readTime(m, "Start");
    else if (k == "end")
      r.End = readTime(m, "End");
    else if (k == "error")
      r.Error = str(m, "Error");
    else if (k == "status")
      r.Status = int(integer(m, "Status"));
    else if (k == "exec") {
      elements(m, "Exec", [&](const bj::value& e) {
        ExecResult x;
        members(e, "Exec", [&](const std::string& ek, const bj::value& em) {
          if (ek == "command")
            x.Command = str(em, "Command");
          else if (ek == "args")
            x.Args = strings(em, "Args");
          else if (ek == "workdir")
            x.WorkDir = str(em, "WorkDir");
          else if (ek == "stdout")
            x.Stdout = str(em, "Stdout");
          else if (ek == "stderr")
            x.Stderr = str(em, "Stderr");
          else if (ek == "exitcode")
            x.ExitCode = int(integer(em, "ExitCode"));
          else if (ek == "duration")
            x.Duration = std::chrono::nanoseconds(integer(em, "Duration"));
          else if (ek == "env")
            x.Env = strings(em, "Env");
          else if (ek == "files") {
            if (em.is_null()) return;
            x.Files.emplace();
            members(em, "Files", [&](const std::string&, const bj::value&) {});
            for (const auto& kv : em.as_object()) {
              if (kv.value().is_null()) {
                (*x.Files)[std::string(kv.key())] = std::nullopt;
              } else {
                (*x.Files)[std::string(kv.key())] =
                    crypto::Base64StdDecode(str(kv.value(), "Files"));
              }
            }
          }
        });
        r.Exec.push_back(std::move(x));
      });
    }
  });
  return r;
}

std::string MaskURL(std::string_view text) {
  static constexpr std::string_view kSecretNames[] = {
      "x-amz-signature", "x-amz-credential", "signature", "sig", "access_token", "token"};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    out += c;
    ++i;
    if (c != '?' && c != '&') continue;
    const size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text.substr(i, eq - i);
    if (name.find_first_of("&?# ") != std::string_view::npos) continue;
    const std::string lower = base::AsciiLower(name);
    bool secret = false;
    for (std::string_view s : kSecretNames) secret = secret || lower == s;
    if (!secret) continue;
    size_t end = text.find_first_of("&# \"", eq + 1);
    if (end == std::string_view::npos) end = text.size();
    out.append(name);
    out += "=***";
    i = end;
  }
  return out;
}

}  // namespace vyro::execserver
