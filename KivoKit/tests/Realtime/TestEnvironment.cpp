// The login behind re-authentication writes to the shared diagnostics log: keep it out of the user's own data
// folder for every test of this binary.

#include "../API/ApiTestSupport.h"

static auto* const isolatedDataHome = ::testing::AddGlobalTestEnvironment(new ApiTest::IsolatedDataHome);
