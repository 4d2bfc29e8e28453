/*
 * Reads a terminal's public key from a link and approves that terminal through the server. parse
 * yields the request that both approve overloads take, and both hand the work to approveTerminal,
 * which asks for the state first and posts an answer only when it is "pending". The overloads
 * differ in whether version 1 may be used and in how they report a terminal with nothing left to
 * approve: one throws, the other returns an outcome.
 */
#include "KivoKit/Auth/TerminalPairing.h"

#include "KivoKit/Crypto/Base64Coding.h"
#include "KivoKit/Crypto/TerminalAuthAnswer.h"

namespace KivoKit {

namespace {

// Fills the place of a server status in unsupportedStatus, so callers can tell this refusal from a
// state the server reported.
const QString v2Required = QStringLiteral("v2_required");

std::string describe(TerminalPairingError::Case kind, const QString& status) {
    switch (kind) {
    case TerminalPairingError::unsupportedStatus:
        return "unsupportedStatus(" + status.toStdString() + ")";
    case TerminalPairingError::invalidURL:
        return "invalidURL";
    case TerminalPairingError::invalidPublicKeyLength:
        return "invalidPublicKeyLength";
    case TerminalPairingError::alreadyAuthorized:
        return "alreadyAuthorized";
    }
    // Reached only by a value outside the enumeration, since each named case returns above.
    return "TerminalPairingError";
}

enum class Step { alreadyAuthorized, approved };

// For alreadyAuthorized nothing was posted, so response is just a default value and must not be
// read as a reply.
struct Approval {
    Step step;
    SuccessResponse response;
};

// The road both approvals share; without allowLegacyV1 a terminal that cannot take version 2 is refused.
QCoro::Task<Approval> approveTerminal(TerminalPairingRequest request, AccountKeys accountKeys, KivoAPI api,
                                      bool allowLegacyV1, CancellationToken token) {
    // The key and the token are needed again for the post below, so neither is moved from here.
    auto asked = api.terminalStatus(request.publicKey, token);
    const TerminalAuthStatusResponse state = co_await std::move(asked);
    if (state.status == QLatin1String("authorized") || state.status == QLatin1String("not_found"))
        co_return Approval{Step::alreadyAuthorized, {}};
    if (state.status != QLatin1String("pending"))
        throw TerminalPairingError::makeUnsupportedStatus(state.status);

    QByteArray answer;
    // Version 2 wins whenever the terminal supports it, even if allowLegacyV1 is true; the master
    // secret is used only as the permitted fallback.
    if (state.supportsV2)
        answer = TerminalAuthAnswer::v2(accountKeys.contentPublicKey(), request.publicKey);
    else if (allowLegacyV1)
        answer = TerminalAuthAnswer::v1(accountKeys.masterSecret, request.publicKey);
    else
        throw TerminalPairingError::makeUnsupportedStatus(v2Required);

    auto posted = api.approveTerminal(request.publicKey, answer, token);
    const SuccessResponse reply = co_await std::move(posted);
    co_return Approval{Step::approved, reply};
}

} // namespace

const QString TerminalPairing::urlPrefix = QStringLiteral("kivo://terminal?");

// Members are initialised in declaration order, so status already holds the text when describe
// reads it. The parameter status_ has been moved from by then and must not be used instead.
TerminalPairingError::TerminalPairingError(Case kind_, QString status_)
    : kind(kind_), status(std::move(status_)), m_text(describe(kind_, status)) {}

TerminalPairingRequest TerminalPairing::parse(const QString& text) {
    if (!text.startsWith(urlPrefix, Qt::CaseSensitive))
        throw TerminalPairingError(TerminalPairingError::invalidURL);
    const QStringView rest = QStringView(text).mid(urlPrefix.size());
    if (rest.isEmpty())
        throw TerminalPairingError(TerminalPairingError::invalidPublicKeyLength);
    QByteArray key;
    try {
        // The base64url variant maps "-" and "_" but still takes "+" and "/", so both alphabets
        // pass. White space is dropped and missing padding is completed.
        key = Base64Coding::decode(rest, Base64Variant::base64url);
    } catch (const Base64CodingError&) {
        throw TerminalPairingError(TerminalPairingError::invalidPublicKeyLength);
    }
    // A 32-byte key is 43 Base64 characters without padding: ten groups of four give 30 bytes and
    // the last three characters give 2.
    if (key.size() != 32)
        throw TerminalPairingError(TerminalPairingError::invalidPublicKeyLength);
    return TerminalPairingRequest{key};
}

QCoro::Task<SuccessResponse> TerminalPairing::approve(TerminalPairingRequest request, AccountKeys accountKeys,
                                                      KivoAPI api, CancellationToken token) {
    // The false is allowLegacyV1: through this overload a terminal without version 2 ends in an
    // error and the master secret is not sent.
    auto approval =
        approveTerminal(std::move(request), std::move(accountKeys), std::move(api), false, std::move(token));
    const Approval result = co_await std::move(approval);
    if (result.step == Step::alreadyAuthorized)
        throw TerminalPairingError(TerminalPairingError::alreadyAuthorized);
    co_return result.response;
}

QCoro::Task<TerminalPairing::ApprovalOutcome> TerminalPairing::approve(TerminalPairingRequest request,
                                                                       AccountKeys accountKeys, KivoAPI api,
                                                                       bool allowLegacyV1,
                                                                       CancellationToken token) {
    auto approval = approveTerminal(std::move(request), std::move(accountKeys), std::move(api), allowLegacyV1,
                                    std::move(token));
    const Approval result = co_await std::move(approval);
    if (result.step == Step::alreadyAuthorized)
        co_return ApprovalOutcome::alreadyAuthorized();
    co_return ApprovalOutcome::approved(result.response);
}

} // namespace KivoKit
