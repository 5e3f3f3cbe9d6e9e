// vyro: the server and command-line tool.
#include "cmd/cmd.h"

// The program allocates through jemalloc, linked in (cmake/deps.cmake):
// rendering and loading pages of objects and saving them allocate many
// small blocks from many threads, where glibc's allocator spent about a
// quarter of the server's time. The embedded search engine builds segments
// on short-lived threads; background threads give back the pages their
// freed memory held (after jemalloc's decay of 10 s) also while the process
// is idle. MALLOC_CONF adds to or overrides these options.
// jemalloc reads its built-in options from this name.
extern "C" const char* malloc_conf;
const char* malloc_conf = "background_thread:true";

int main(int argc, char** argv) { return vyro::cmd::Main(argc, argv); }
