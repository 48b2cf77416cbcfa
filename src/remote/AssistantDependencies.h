#pragma once

#include "assistant/mail/EmailCache.h"
#include "assistant/mail/EmailCredentials.h"
#include "assistant/mail/IMAPTransport.h"
#include "assistant/ivra/IvraComposeController.h"
#include "assistant/ivra/IvraControlController.h"
#include "assistant/mail/SMTPTransport.h"

#include <functional>
#include <memory>

// What the bridge builds the assistant's email and control parts with. Each
// part left empty takes the live default: the credentials of the standard
// user defaults, the outbox in the home folder, the mail provider's servers
// over TLS, the wall clock and the control server's usual port.
struct AssistantDependencies {
    std::unique_ptr<EmailCredentials> emailCreds;
    std::unique_ptr<IvraComposeController> compose;
    // A fresh transport for each send and each mailbox reading; called on a worker.
    std::function<std::unique_ptr<SMTPTransport>()> smtpTransport;
    std::function<std::unique_ptr<IMAPTransport>()> imapTransport;
    // Seconds since 1970, for the email cache's age; called on any thread.
    EmailCache::Clock emailClock;
    quint16 controlPort = IvraControlController::defaultPort;
};
