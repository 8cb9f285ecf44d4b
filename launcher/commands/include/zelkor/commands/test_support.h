// Forwards to zelkor/test_support/test_app.h for the test code that still
// names the test application handle here and in zelkor::launcher; it goes
// once those users include the new header.
#pragma once

#include "zelkor/test_support/test_app.h"

namespace zelkor::launcher {

using test_support::IsolatedCredentialStore;
using test_support::RecordedEvent;
using test_support::TestApp;

}  // namespace zelkor::launcher
