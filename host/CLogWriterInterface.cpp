#include "host/CLogWriterInterface.h"

#include "host/StderrLogWriter.h"

CLogWriterInterface::~CLogWriterInterface() = default;

// The stand-in host installs its stderr logger at load time, as a real host
// does before it creates any handler; programs and tests may replace it.
boost::shared_ptr<CLogWriterInterface> g_ptrLogWriter(new StderrLogWriter(0));
