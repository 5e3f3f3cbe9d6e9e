// utils process: one outside program started with an argument vector
// (never through a shell), its three standard streams each thrown away,
// passed through from this process, given as a file descriptor or joined
// to this process by a pipe.
//
// Contract: a Child belongs to one thread; its pipe ends may be handed to
// other threads, which then own them until the Child is waited for. A
// Child that is destroyed without Wait kills and reaps its process.
#pragma once

#include <string>
#include <vector>

namespace vyro::utils {

enum class StreamMode {
  kNull,     // /dev/null
  kInherit,  // this process's own stream
  kPipe,     // a pipe whose other end the Child hands out
  kFd,       // a descriptor the caller gives (and keeps)
};

struct StreamSpec {
  StreamMode Mode = StreamMode::kNull;
  int Fd = -1;  // with kFd
};

struct ChildSpec {
  std::string Prog = {};               // what ProgName gave: a name on PATH or a path
  std::vector<std::string> Args = {};  // without the program
  // NAME=value entries added to this process's, replacing those of the name.
  std::vector<std::string> Env = {};
  std::string Dir = {};  // working directory; empty: this process's
  StreamSpec In = {};
  StreamSpec Out = {};
  StreamSpec Err = {};
  bool ErrToOut = false;  // standard error joins standard output
};

// How a program ended, with Go's texts: Error is "" for exit code 0, else
// "exit status <n>" or "signal: <name>".
struct ExitState {
  bool Exited = false;  // it ended with an exit code (not by a signal)
  int Code = -1;        // the exit code; -1 after a signal
  std::string Error;
  bool Success() const { return Exited && Code == 0; }
};

class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts the program. Throws base::Error when it cannot be started:
  // `exec: "<name>": executable file not found in $PATH` for a name, or
  // "fork/exec <path>: <reason>" for a path.
  void Start(const ChildSpec& spec);
  // This side of the pipes (-1 without one). Closing one is the caller's
  // business once taken; TakeStdin etc. hand the descriptor over.
  int TakeStdin();
  int TakeStdout();
  int TakeStderr();
  // Waits for the end (closing pipe ends not taken first).
  ExitState Wait();

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

// The program and its arguments separated by blanks (for log lines).
std::string CommandLine(const std::string& prog, const std::vector<std::string>& args);

// Runs the program to its end with standard input from /dev/null and both
// outputs collected (each read on a thread of its own). Throws as Start.
struct Collected {
  ExitState State;
  std::string Stdout;
  std::string Stderr;
};
Collected RunCollect(ChildSpec spec);

// Writes all bytes to the descriptor, retrying short writes and EINTR.
// Returns false on a failure (errno set), e.g. EPIPE once the reader has
// gone.
bool WriteAll(int fd, const char* data, size_t n);
// Reads the descriptor to its end into out. Returns false on a failure.
bool ReadAll(int fd, std::string& out);

}  // namespace vyro::utils
