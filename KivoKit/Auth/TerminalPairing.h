#pragma once

// The phone's side of pairing a terminal (a computer running the Kivo CLI) with the signed-in account: read
// the terminal's public key from its QR code link, then post an answer sealed to that key, which only the
// terminal can open: the account's content public key (answer version 2) or, for a terminal that cannot take
// version 2 and only when the caller allows it, the account secret itself (version 1).

#include "KivoKit/API/KivoAPI.h"
#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Models/ServerRecords.h"
#include "KivoKit/Support/Cancellation.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <exception>
#include <string>

namespace KivoKit {

// The toolkit's own pairing error; the tray application has a type of the same name for its side.
struct TerminalPairingError : std::exception {
    enum class Case {
        unsupportedStatus,      // the terminal's state is none the approval knows, or it needs version 1
        invalidURL,             // the text is not a "kivo://terminal?" link
        invalidPublicKeyLength, // the link carries no 32-byte key
        alreadyAuthorized,      // nothing left to approve (version-2-only approval)
    };
    using enum Case;

    explicit TerminalPairingError(Case kind, QString status = {});
    static TerminalPairingError makeUnsupportedStatus(QString status) {
        return TerminalPairingError(unsupportedStatus, std::move(status));
    }

    Case kind;
    QString status; // unsupportedStatus: the server's status text, or "v2_required"

    const char* what() const noexcept override { return m_text.c_str(); }
    friend bool operator==(const TerminalPairingError& a, const TerminalPairingError& b) {
        return a.kind == b.kind && a.status == b.status;
    }
    bool operator==(Case c) const { return kind == c; }

private:
    std::string m_text;
};

struct TerminalPairingRequest {
    QByteArray publicKey; // the terminal's 32-byte Box public key

    friend bool operator==(const TerminalPairingRequest&, const TerminalPairingRequest&) = default;
};

struct TerminalPairing {
    TerminalPairing() = delete;

    static const QString urlPrefix; // "kivo://terminal?"

    struct ApprovalOutcome {
        enum class Kind { approved, alreadyAuthorized };
        Kind kind = Kind::alreadyAuthorized;
        SuccessResponse response; // the server's reply when approved

        static ApprovalOutcome approved(SuccessResponse reply) { return {Kind::approved, std::move(reply)}; }
        static ApprovalOutcome alreadyAuthorized() { return {}; }
        friend bool operator==(const ApprovalOutcome&, const ApprovalOutcome&) = default;
    };

    // "kivo://terminal?" (exact, nothing trimmed) followed by the URL-safe or standard Base64 of 32 bytes.
    // Throws invalidURL for another prefix, invalidPublicKeyLength for anything wrong after it.
    static TerminalPairingRequest parse(const QString& text);

    // Asks the server for the terminal's state, then posts the version-2 answer. Throws
    // TerminalPairingError::alreadyAuthorized when the terminal is "authorized" or "not_found",
    // unsupportedStatus("v2_required") when it cannot take version 2, unsupportedStatus(status) for any other
    // state than "pending"; the REST client's errors and the sealing's errors pass unchanged.
    static QCoro::Task<SuccessResponse> approve(TerminalPairingRequest request, AccountKeys accountKeys,
                                                KivoAPI api, CancellationToken token = {});
    // The same, but an authorized or unknown terminal is the outcome alreadyAuthorized, and a terminal that
    // cannot take version 2 gets the account secret (version 1) when `allowLegacyV1` is true.
    static QCoro::Task<ApprovalOutcome> approve(TerminalPairingRequest request, AccountKeys accountKeys,
                                                KivoAPI api, bool allowLegacyV1,
                                                CancellationToken token = {});
};

} // namespace KivoKit
