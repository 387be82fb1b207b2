#include <omp.h>

#include "cli.h"
#include "host_threads.h"

namespace korvane_tool {

void apply_thread_limit(const Args& args) {
  // Above the processors the process may run on, the runtime cuts the limit to them.
  if (args.has("--threads")) omp_set_num_threads(args.get_int("--threads", 1, 1, 4096));
}

std::string threads_text() {
  const int threads = host_threads();
  return std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

}  // namespace korvane_tool
