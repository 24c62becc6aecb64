// Allocation failures on demand, for the fault-injection tests.
//
// The fault-test executable is linked with -Wl,--wrap=calloc, so every calloc
// call made by the code linked into it (the plug-in's objects included) goes
// through a wrapper that fails when asked. It also replaces the global
// operator new, which then throws std::bad_alloc when asked; the host
// libraries' allocations go through it too, as a real host's would.
#ifndef KELP_TESTS_SUPPORT_ALLOCATIONFAULTS_H_
#define KELP_TESTS_SUPPORT_ALLOCATIONFAULTS_H_

// The next `count` calloc calls return null; later ones succeed again.
void failNextCallocs(int count);
// Number of calloc calls seen since the last failNextCallocs.
int callocCallsSeen();

// Operator new succeeds `skip` more times, then fails once; -1 disarms.
void failOperatorNewAfter(int skip);
// Whether the failure armed last has happened (disarming keeps the answer).
bool operatorNewFailed();

#endif  // KELP_TESTS_SUPPORT_ALLOCATIONFAULTS_H_
