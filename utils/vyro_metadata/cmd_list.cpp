/*
 * Runs exiftool with -listx and delivers its tag catalogue to the one positional argument, as the
 * tool's own XML or converted to JSON. For "xml" the child writes straight to the output
 * descriptor. For every other format its standard output is a pipe, which a second thread reads
 * and converts while the main thread waits for the child. CmdList ends the process itself, so
 * nothing returns to its caller.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/error.h"
#include "base/sprintf.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/process.h"
#include "utils/prog.h"
#include "vyro_metadata/helper.h"

namespace vyro::vyro_metadata {

void CmdList(const Options& o) {
  if (o.Positional.size() != 1) {
    utils::Stderr(o.Usage);
    std::_Exit(1);
  }
  const std::string& output = o.Positional[0];
  utils::Stderr(base::Sprintf("Output: %q\n", output));
  int out = -1;
  try {
    out = utils::OpenOutput(output);
  } catch (const base::Error& e) {
    utils::Fatal(e.Message());
  }
  const bool xml = o.Format == "xml";
  const std::string prog = utils::ProgName("exiftool");
  const std::vector<std::string> args = {"-listx"};
  utils::ChildSpec spec{.Prog = prog, .Args = args};
  spec.Out = xml ? utils::StreamSpec{utils::StreamMode::kFd, out}
                 : utils::StreamSpec{utils::StreamMode::kPipe, -1};
  spec.Err.Mode = utils::StreamMode::kInherit;
  utils::Stderr(utils::CommandLine(prog, args) + "\n");
  utils::Child tool;
  try {
    tool.Start(spec);
  } catch (const base::Error& e) {
    utils::Fatal(e.Message());
  }
  std::thread convert;
  // The pipe must be drained while the child runs: a catalogue larger than the pipe would block
  // the tool's writes, and Wait would not return.
  if (!xml) {
    const int catalogue = tool.TakeStdout();
    convert = std::thread([catalogue, out, &output] {
      try {
        ExiftoolTagInfo(
            [catalogue](char* buf, size_t n) -> size_t {
              for (;;) {
                const ssize_t r = read(catalogue, buf, n);
                // A result of 0 is the end of the pipe and passes through as the converter's end
                // mark; only EINTR repeats the read.
                if (r >= 0) return static_cast<size_t>(r);
                if (errno != EINTR) throw base::Error(std::string("read: ") + std::strerror(errno));
              }
            },
            [out, &output](std::string_view piece) {
              if (!utils::WriteAll(out, piece.data(), piece.size())) {
                throw base::Error("write " + output + ": " + std::strerror(errno));
              }
            });
      } catch (const base::Error& e) {
        utils::Fatal(e.Message());
      }
      close(catalogue);
    });
  }
  const utils::ExitState st = tool.Wait();
  if (!st.Success()) utils::Fatal(st.Error);
  if (convert.joinable()) convert.join();
  utils::CloseFile(out);
  std::_Exit(0);
}

}  // namespace vyro::vyro_metadata
