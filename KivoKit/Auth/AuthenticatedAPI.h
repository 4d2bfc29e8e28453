#pragma once

// The REST client of a signed-in account: the one place where an AuthSession meets a KivoAPI.

#include "KivoKit/API/KivoAPI.h"
#include "KivoKit/Auth/AuthSession.h"

#include <memory>

namespace KivoKit {

// A client for the server URL of the session's current credentials (read now; a later renewal does not move
// it) that sends the session's current token with every request and with the attachment transfers to that
// server, and after a 401 renews the refused token through the session (one login for all callers) and sends
// the request once more. Sets KivoDiagnostics::shared()'s server URL, as every client does.
KivoAPI authenticatedAPI(std::shared_ptr<AuthSession> session, URLSession urlSession,
                         KivoAPILogger logger = KivoAPILogger::disabled());

} // namespace KivoKit
