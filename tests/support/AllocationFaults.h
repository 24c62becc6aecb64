// Allocation failures on demand, for the fault-injection tests. The test
// executable is linked with -Wl,--wrap=calloc, so every calloc call made by
// the code linked into it (the plug-in's objects included) goes through a
// wrapper that fails when asked and otherwise calls the real calloc.
#ifndef KELP_TESTS_SUPPORT_ALLOCATIONFAULTS_H_
#define KELP_TESTS_SUPPORT_ALLOCATIONFAULTS_H_

// The next `count` calloc calls return null; later ones succeed again.
void failNextCallocs(int count);
// Number of calloc calls seen since the last failNextCallocs.
int callocCallsSeen();

#endif  // KELP_TESTS_SUPPORT_ALLOCATIONFAULTS_H_
