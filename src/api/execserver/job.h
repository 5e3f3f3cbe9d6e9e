// execserver job: the job a client sends to the exec server and the receipt
// it gets back, with their one JSON form.
//
// The JSON form writes every field under its own capitalised name, nothing
// omitted; spans are integer nanoseconds, times RFC 3339 in UTC (the zero
// time "0001-01-01T00:00:00Z"), byte contents standard Base64, absent lists
// null. Reading matches keys in any letter case and ignores unknown ones;
// a value of the wrong kind fails with a base::Error. Plain values: safe
// from any thread on distinct records.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/times.h"

namespace vyro::execserver {

struct ArgFile {
  std::string Method;
  std::string Url;
  std::string Name;
  bool Cache = false;
  std::string Suffix;
};

struct Arg {
  std::string Type;  // "param", "value", "int", "file_in", "file_out"
  std::string Key;
  std::string Value;
  int64_t Int = 0;
  ArgFile File;
  // What logs and receipts show in place of Value ("LogValue", sent only
  // when set): the value before information for the program alone was
  // filled in.
  std::optional<std::string> LogValue;
};

struct Stdin {
  std::string Type;
  std::string URL;
};

struct Stdout {
  std::string Type;
  std::string URL;
  std::string Method;
  std::string File;
};

struct Command {
  std::chrono::nanoseconds Timeout{0};
  std::string Prog;
  execserver::Stdin Stdin;
  execserver::Stdout Stdout;
  std::vector<Arg> Args;
};

struct ExecResult {
  std::string Command;
  std::vector<std::string> Args;  // written [] when empty
  std::string WorkDir;
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
  // Null when the command failed; a content of nullopt is written null
  // (trimmed receipts keep the names only).
  std::optional<std::map<std::string, std::optional<std::string>>> Files;
  std::chrono::nanoseconds Duration{0};
  std::vector<std::string> Env;  // written null when empty
};

struct JobReceipt {
  std::string JobID;
  base::TimeNs Start{};
  base::TimeNs End{};
  std::vector<ExecResult> Exec;  // written null when empty
  std::string Error;
  int Status = 0;
  // Not written: a command streamed its output into the answer body.
  bool StdoutToBody = false;

  // A copy for logs and stored events: every file name kept, each content
  // null.
  JobReceipt TrimForLog() const;
};

struct Job {
  std::string JobID;
  std::chrono::nanoseconds Timeout{0};
  bool Async = false;
  int64_t Priority = 0;
  std::string Token;
  std::vector<Command> Commands;
  std::string PluginURL;

  // The job's JSON text (compact); encoding cannot fail.
  std::string MustJSON() const;
  // A copy for logs: every Env-like secret and signed-URL signature masked
  // (see MaskURL) in the addresses and argument values.
  Job TrimForLog() const;
};

// The JSON texts of the records.
std::string ReceiptJSON(const JobReceipt& r, bool indent = false);
std::string JobJSON(const Job& job, bool indent = false);

// Reads a job from its JSON text; throws base::Error with the reader's
// message when the text is no job.
Job ParseJob(std::string_view text);
// Reads a receipt from its JSON text; throws base::Error likewise.
JobReceipt ParseReceipt(std::string_view text);

// The text with the values of query parameters that carry signatures or
// tokens ("X-Amz-Signature", "X-Amz-Credential", "signature", "sig",
// "access_token", "token", in any case) written as "***"; other text stays.
std::string MaskURL(std::string_view text);

}  // namespace vyro::execserver
