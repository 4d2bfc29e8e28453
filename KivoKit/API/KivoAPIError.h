#pragma once

#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace KivoKit {

// The REST client's failures. Its text (what()) is the case with its payload written out, e.g. "invalidURL",
// "network(-1001)", "http(404, not found)"; it never carries a token or a secret.
struct KivoAPIError : std::exception {
    enum class Case { network, http, decoding, invalidURL, invalidResponse, unauthorized, conflictingQuery };
    using enum Case;

    explicit KivoAPIError(Case kind);
    static KivoAPIError makeNetwork(int urlErrorCode);
    static KivoAPIError makeHTTP(int status, std::optional<QString> message);
    static KivoAPIError makeDecoding(QString text);

    Case kind;
    int urlErrorCode = 0;           // network: the URL loading error code (URLError), -1 when unknown
    int status = 0;                 // http
    std::optional<QString> message; // http: the server's message; decoding: the decoder's text

    const char* what() const noexcept override { return m_text.c_str(); }
    friend bool operator==(const KivoAPIError& a, const KivoAPIError& b);
    bool operator==(Case c) const { return kind == c; }

private:
    void describe();
    std::string m_text;
};

} // namespace KivoKit
