// How a fuzz target reports a broken invariant: one line on stderr naming the
// target and what broke, then abort(), which libFuzzer and the replay tests
// both count as a crash. Each target defines kFuzzTargetName, the words that
// begin the line.
#ifndef KELP_FUZZ_FUZZCHECK_H_
#define KELP_FUZZ_FUZZCHECK_H_

#include <stdio.h>
#include <stdlib.h>

extern const char* const kFuzzTargetName;

[[noreturn]] inline void fail(const char* what) {
  fprintf(stderr, "%s invariant broken: %s\n", kFuzzTargetName, what);
  abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

#endif  // KELP_FUZZ_FUZZCHECK_H_
