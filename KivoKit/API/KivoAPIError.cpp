/*
 * Builds the REST client's failures and keeps their printable text in step with them. Each factory
 * lets the constructor set the kind, fills in the payload, then calls describe() again, because
 * what() only returns the stored string. Changing a payload field from outside leaves that string
 * as it was.
 */
#include "KivoKit/API/KivoAPIError.h"

namespace KivoKit {

KivoAPIError::KivoAPIError(Case kind_) : kind(kind_) {
    describe();
}

KivoAPIError KivoAPIError::makeNetwork(int urlErrorCode) {
    KivoAPIError error(network);
    error.urlErrorCode = urlErrorCode;
    error.describe();
    return error;
}

KivoAPIError KivoAPIError::makeHTTP(int status, std::optional<QString> message) {
    KivoAPIError error(http);
    error.status = status;
    error.message = std::move(message);
    error.describe();
    return error;
}

KivoAPIError KivoAPIError::makeDecoding(QString text) {
    KivoAPIError error(decoding);
    error.message = std::move(text);
    error.describe();
    return error;
}

// Compares only the payload that belongs to the kind: two http errors with status 404 but
// different messages differ, while two unauthorized errors are equal whatever their unused fields
// hold.
bool operator==(const KivoAPIError& a, const KivoAPIError& b) {
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case KivoAPIError::network:
        return a.urlErrorCode == b.urlErrorCode;
    case KivoAPIError::http:
        return a.status == b.status && a.message == b.message;
    case KivoAPIError::decoding:
        return a.message == b.message;
    default:
        return true;
    }
}

void KivoAPIError::describe() {
    switch (kind) {
    case network:
        m_text = "network(" + std::to_string(urlErrorCode) + ")";
        break;
    case http:
        // A missing message prints as nil, so status 500 without one gives "http(500, nil)", while
        // an empty message gives "http(500, )".
        m_text = "http(" + std::to_string(status) + ", " + (message ? message->toStdString() : "nil") + ")";
        break;
    case decoding:
        m_text = "decoding(" + message.value_or(QString()).toStdString() + ")";
        break;
    case invalidURL:
        m_text = "invalidURL";
        break;
    case invalidResponse:
        m_text = "invalidResponse";
        break;
    case unauthorized:
        m_text = "unauthorized";
        break;
    case conflictingQuery:
        m_text = "conflictingQuery";
        break;
    }
}

} // namespace KivoKit
