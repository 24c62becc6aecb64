// Where a failure was reported: a source file text, the full signature text of
// the reporting function and a line. Stores the pointers it is given (the
// texts are static strings) and owns nothing.
#ifndef KELP_HOST_FXCODELOCATION_H_
#define KELP_HOST_FXCODELOCATION_H_

struct FXCodeLocation {
  const char* file;
  const char* function;
  int line;
};

#endif  // KELP_HOST_FXCODELOCATION_H_
