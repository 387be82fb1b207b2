#pragma once

// The team of the library's own parallel host loops. On the CPU platform it is the team that every
// region of the runtime and the engine uses, since GNU OpenMP ends and restarts the threads that a
// team of another size leaves out; on a GPU, OpenMP's limit.
int host_threads();
