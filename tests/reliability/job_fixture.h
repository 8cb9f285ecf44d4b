// Whole update and repair jobs, as the page starts them, against the loopback
// devserver (test_support::JobRunTest), with this program's own credential
// service names.
#pragma once

#include <unistd.h>

#include <string>

#include "support.h"
#include "zelkor/test_support/job_run.h"

namespace zelkor::reliability {

using devserver::SourceFile;

class JobFixture : public test_support::JobRunTest {
 protected:
  JobFixture() : JobRunTest("-reliability-" + std::to_string(::getpid())) {}
};

}  // namespace zelkor::reliability
