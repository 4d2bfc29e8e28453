// Which redirects an exchange follows, for the cases a loopback server cannot show (https, other schemes) and
// the way a Location is read. The wire behaviour is in the REST client's RedirectTest.

#include "KivoKit/HTTP/Redirect_p.h"

#include <gtest/gtest.h>

using namespace KivoKit;

namespace {

// The header and the flag are set together here, but the redirect rule goes by carriesCredential.
// The body and Content-Type give the method test something to drop.
HTTPRequest requestTo(const char* url, bool withToken) {
    HTTPRequest request;
    request.url = QUrl(QString::fromLatin1(url));
    request.method = QStringLiteral("PUT");
    request.setHeader("Content-Type", "application/octet-stream");
    request.body = QByteArray("bytes");
    if (withToken) {
        request.setHeader("Authorization", "Bearer t");
        request.carriesCredential = true;
    }
    return request;
}

} // namespace

TEST(RedirectRuleTest, FollowsOnlyWhereTheRequestMayGo) {
    // With a credential, a redirect is followed only within the origin: the same scheme, host and
    // port, where a default port counts the same written out or not and the host's letter case is
    // ignored. Without one, the host may change and http may become https. Statuses 300, 304 and
    // 305 are not followed, whatever their Location.
    const struct {
        const char* from;
        bool withToken;
        int status;
        const char* location;
        const char* expected; // the next URL, or nullptr when the reply stands
    } cases[] = {
        {"https://a.example/x", false, 308, "http://a.example/y", nullptr}, // never from https to http
        {"https://a.example/x", false, 308, "https://b.example/y", "https://b.example/y"},
        {"http://a.example/x", false, 308, "https://a.example/y", "https://a.example/y"}, // a proxy's upgrade
        {"http://a.example/x", true, 308, "https://a.example/y", nullptr}, // another scheme: another origin
        {"https://a.example/x", true, 307, "https://a.example:8443/y", nullptr},
        {"https://a.example/x", true, 307, "https://b.example/y", nullptr},
        {"https://a.example/x", true, 307, "https://A.EXAMPLE:443/y", "https://a.example:443/y"},
        {"http://a.example:80/x", true, 307, "http://a.example/y", "http://a.example/y"},
        {"http://a.example/x", true, 307, "http://a.example:8080/y", nullptr},
        {"https://a.example/d/x", true, 302, "../y?q=1", "https://a.example/y?q=1"},
        {"https://a.example/x", false, 301, "//b.example/y", "https://b.example/y"},
        {"https://a.example/x", false, 307, "ftp://a.example/y", nullptr},
        {"https://a.example/x", false, 307, "file:///etc/passwd", nullptr},
        {"https://a.example/x", false, 307, "data:text/plain,x", nullptr},
        {"https://a.example/x", false, 307, "", nullptr},
        {"https://a.example/x", false, 307, "https:///y", nullptr}, // no host to go to
        {"https://a.example/x", false, 307, "https://:8443/y", nullptr},
        {"https://a.example/x", false, 300, "/y", nullptr},
        {"https://a.example/x", false, 304, "/y", nullptr},
        {"https://a.example/x", false, 305, "/y", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + std::to_string(c.status) + " " + c.location);
        const std::optional<HTTPRequest> next =
            detail::redirectedRequest(requestTo(c.from, c.withToken), c.status, c.location);
        // A mismatch ends the test here, so below this line expected is known to be set whenever
        // next is.
        ASSERT_EQ(next.has_value(), c.expected != nullptr);
        if (next) {
            // The Location is resolved against the request's URL: "../y?q=1" from /d/x gives
            // /y?q=1, and "//b.example/y" takes over the https scheme.
            EXPECT_EQ(next->url, QUrl(QString::fromLatin1(c.expected)));
            EXPECT_EQ(next->header("Authorization"), c.withToken ? QByteArray("Bearer t") : QByteArray());
        }
    }
}

TEST(RedirectRuleTest, A303OrARedirectedPostBecomesAGetWithoutItsBody) {
    // A 303 turns the methods here into GET except for HEAD, 301 and 302 do so for POST but not
    // for PUT or DELETE, and 307 and 308 keep the method.
    const struct {
        const char* method;
        int status;
        const char* expectedMethod;
    } cases[] = {
        {"PUT", 303, "GET"},   {"DELETE", 303, "GET"}, {"POST", 303, "GET"}, {"HEAD", 303, "HEAD"},
        {"POST", 301, "GET"},  {"POST", 302, "GET"},   {"PUT", 301, "PUT"},  {"DELETE", 302, "DELETE"},
        {"POST", 307, "POST"}, {"POST", 308, "POST"},  {"PUT", 308, "PUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
        HTTPRequest request = requestTo("https://a.example/x", true);
        request.method = QString::fromLatin1(c.method);
        request.setHeader("Content-Language", "en");
        request.setHeader("X-Kivo-Client", "ios/1.0.0");

        const std::optional<HTTPRequest> next = detail::redirectedRequest(request, c.status, "/y");

        ASSERT_TRUE(next);
        EXPECT_EQ(next->effectiveMethod(), QString::fromLatin1(c.expectedMethod));
        // The body and the headers that describe it go with the method. POST with 302 becomes GET,
        // so kept is false and all three must be gone; PUT with 301 stays PUT, so they must still
        // be there.
        const bool kept = next->effectiveMethod() == request.effectiveMethod();
        EXPECT_EQ(next->body, kept ? request.body : std::nullopt);
        EXPECT_EQ(next->hasHeader("Content-Type"), kept);
        EXPECT_EQ(next->hasHeader("Content-Language"), kept);
        EXPECT_EQ(next->header("X-Kivo-Client"), "ios/1.0.0");
        // "/y" stays at the origin, so the credential is passed on even when the method changes.
        EXPECT_EQ(next->header("Authorization"), "Bearer t");
    }
}

// A request proves the account by what its caller says it carries, not by its headers: the login's signed
// challenge travels in the body.
TEST(RedirectRuleTest, ACredentialInTheBodyStaysAtItsOriginToo) {
    // No Authorization header is set, so the flag alone marks this request as carrying a
    // credential.
    HTTPRequest login;
    login.url = QUrl(QStringLiteral("https://a.example/v1/auth"));
    login.method = QStringLiteral("POST");
    login.body = QByteArray(R"({"challenge":"c","publicKey":"k","signature":"s"})");
    login.carriesCredential = true;
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        EXPECT_FALSE(detail::redirectedRequest(login, status, "https://b.example/v1/auth"));
        EXPECT_FALSE(detail::redirectedRequest(login, status, "https://a.example:8443/v1/auth"));
        // Followed at its origin, and from there still kept to it.
        const std::optional<HTTPRequest> same = detail::redirectedRequest(login, status, "/v2/auth");
        ASSERT_TRUE(same);
        // The followed request must inherit the flag; otherwise a first hop within the origin
        // would free the second one to leave it. This holds too for the statuses that turn the
        // POST into a GET and drop its body.
        EXPECT_FALSE(detail::redirectedRequest(*same, 307, "https://b.example/v1/auth"));
    }
}

TEST(RedirectRuleTest, OnlyHttpAndHttpsURLsWithAHostAreFetched) {
    const struct {
        const char* url;
        bool fetched;
    } cases[] = {
        {"http://a.example/x", true},
        {"HTTPS://a.example:8443/x", true},
        {"http://127.0.0.1:1/", true},
        {"http://[::1]:8080/x", true},
        {"http:/x", false},
        {"http:///x", false},
        {"http://:8080/x", false},
        {"https://:443", false},
        {"ftp://a.example/x", false},
        {"file:///etc/passwd", false},
        {"data:text/plain,x", false},
        {"a.example/x", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isHttpURL(QUrl::fromEncoded(c.url)), c.fetched) << c.url;
}
