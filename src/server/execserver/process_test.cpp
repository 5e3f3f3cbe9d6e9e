#include "server/execserver/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace vyro::execserver {
namespace {

// A descriptor the server opened without close-on-exec, such as a
// listener's socket, never reaches the program.
TEST(RunProcess, TheProgramGetsOnlyItsThreeStandardDescriptors) {
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  const int leaked = ::fcntl(opened, F_DUPFD, 200);
  ::close(opened);
  ASSERT_GE(leaked, 200);
  std::string out;
  ProcessSpec spec;
  spec.Path = "/bin/sh";
  spec.Argv = {"sh", "-c", "/bin/ls /proc/$$/fd"};
  spec.Stdout = [&](std::string_view piece) { out += piece; };
  const ProcessResult r = RunProcess(spec);
  ::close(leaked);
  EXPECT_TRUE(r.Started);
  EXPECT_EQ(out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace vyro::execserver
