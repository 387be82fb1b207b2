#pragma once

#include <string>

// What one core sustains in FP32 fused multiply-adds, in GFLOP/s, with the widest vectors it
// has; `isa` names them. Nominal clock times lanes overstates it on shared or throttled machines.
double measuredFp32Peak(std::string& isa);
