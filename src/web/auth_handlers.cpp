/*
 * Signs browsers in and out. With an OpenID Connect provider, the login page sets a state and a
 * verifier cookie and redirects to the provider; the callback checks them, has the code exchanged
 * on another thread and resumes the waiting request. With the mock provider, the page offers its
 * users and the posted choice is turned into a token and verified. Both ways end in completeLogin,
 * which checks the groups, saves the user, creates the session and sets its cookie. Logout deletes
 * the session and clears that cookie.
 */
#include "auth/mock_provider.hpp"
#include "auth/oidc_provider.hpp"
#include "auth/user.hpp"
#include "platform/log.hpp"
#include "services/session.hpp"
#include "services/user.hpp"
#include "web/frame.hpp"
#include "web/handlers.hpp"
#include "web/login_page.hpp"

namespace tamsel::web {

namespace {

constexpr std::string_view kSessionCookie = "tamsel_session";
constexpr std::string_view kStateCookie = "tamsel_oidc_state";
constexpr std::string_view kVerifierCookie = "tamsel_oidc_verifier";
// Five minutes to finish at the provider. After that the browser drops both cookies and the
// callback answers 400.
constexpr int kOIDCCookieSeconds = 300;

// Every cookie of the web front end: Path "/", Secure, HttpOnly, SameSite Lax.
http::Cookie webCookie(std::string_view name, std::string value) {
    // Lax matters for the callback: browsers send such cookies when the provider redirects back
    // with a top-level GET, while Strict would hold them back. No lifetime is set here; callers
    // that need one add it.
    return http::Cookie{.name = std::string(name),
                        .value = std::move(value),
                        .path = "/",
                        .expires = std::nullopt,
                        .maxAge = 0,
                        .secure = true,
                        .httpOnly = true,
                        .sameSite = http::SameSite::Lax};
}

void clearCookie(http::Response& res, std::string_view name) {
    // Built by webCookie so that the name and path match the cookie being removed; a browser would
    // otherwise treat it as a different cookie.
    auto c = webCookie(name, "");
    c.maxAge = -1;  // Max-Age=0
    res.setCookie(c);
}

}  // namespace

void Handlers::HandleLoginPage(http::Request& req, http::Response& res) const {
    if (UserFromContext(req)) return res.redirect(303, "/");
    auto next = safeNext(req.query("next").value_or(""));

    if (OIDC) {
        // An OpenID Connect sign-in always lands on "/": next is not carried
        // through the provider.
        auto state = randomHex(16);
        auto verifier = auth::NewPKCEVerifier();
        auto stateCookie = webCookie(kStateCookie, state);
        stateCookie.maxAge = kOIDCCookieSeconds;
        res.setCookie(stateCookie);
        // The code exchange needs this same verifier again, and the cookie is what carries it to
        // the callback.
        auto verifierCookie = webCookie(kVerifierCookie, verifier);
        verifierCookie.maxAge = kOIDCCookieSeconds;
        res.setCookie(verifierCookie);
        platform::log::info("oidc login: redirecting to authorization endpoint", {{"remote_addr", req.remoteAddr}});
        return res.redirect(303, OIDC->AuthCodeURL(state, verifier));
    }

    // Without a mock provider the span stays empty, and the page is rendered with no users to
    // choose from.
    std::span<const auth::MockUser> users;
    if (Mock) users = Mock->Users();
    render(res, [&](html::Writer& w) { LoginPage(w, users, next); });
}

void Handlers::HandlePostMockLogin(http::Request& req, http::Response& res) const {
    if (!Mock) return notFound(res);
    if (!req.parseForm()) return res.error(400, "bad form");
    auto sub = req.formValue("sub");
    // An unknown subject is the client's mistake and answers 400. A token that fails verification
    // right after being issued is the server's own failure, hence the 500 below.
    auto token = Mock->IssueToken(sub);
    if (!token) {
        platform::log::warn("mock login: unknown user", {{"sub", sub}, {"remote_addr", req.remoteAddr}});
        return res.error(400, "unknown mock user");
    }
    auto user = Mock->Verify(*token);
    if (!user) {
        platform::log::error("mock login: failed to verify token", {{"sub", sub}, {"error", user.error()}});
        return res.error(500, "failed to verify mock token");
    }
    // The form's next comes back from the browser and may differ from what the login page put
    // there, so it goes through safeNext again.
    completeLogin(res, safeNext(req.formValue("next")), *user);
}

void Handlers::HandleOIDCCallback(http::Request& req, http::Response& res) const {
    if (!OIDC) return notFound(res);
    if (auto error = req.query("error").value_or(""); !error.empty()) {
        platform::log::warn("oidc login: provider returned an error",
                            {{"error", error},
                             {"description", req.query("error_description").value_or("")},
                             {"remote_addr", req.remoteAddr}});
        return res.error(502, "oidc login failed");
    }
    auto state = req.cookie(kStateCookie);
    // The state in the query must equal the one HandleLoginPage left in this browser, which ties
    // the callback to a sign-in begun there. An expired cookie fails the same way as a wrong
    // value.
    if (!state || *state != req.query("state").value_or("")) {
        platform::log::warn("oidc login: state mismatch", {{"remote_addr", req.remoteAddr}});
        return res.error(400, "invalid state");
    }
    auto verifier = req.cookie(kVerifierCookie);
    if (!verifier) {
        platform::log::warn("oidc login: missing pkce verifier cookie", {{"remote_addr", req.remoteAddr}});
        return res.error(400, "invalid state");
    }
    // The pair serves one attempt: both are cleared before the exchange begins, so trying again
    // means starting from the login page.
    clearCookie(res, kStateCookie);
    clearCookie(res, kVerifierCookie);

    // The exchange with the provider runs on its own threads while the
    // request waits holding only its connection; the sign-in's deadline runs
    // from now, the wait for one of those threads included.
    struct Outcome {
        // Starts as a failure, so an outcome that was never filled in cannot pass for a signed-in
        // user.
        platform::Result<auth::User> user = platform::fail("sign-in not run");
    };
    // Shared because the offloaded task and the answering callback both use it after this handler
    // has returned.
    auto out = std::make_shared<Outcome>();
    // The first callback starts the exchange, and the second writes the answer once the request is
    // resumed. The code and verifier are captured as owned strings because the task may run after
    // the callback that queued it is over.
    req.park(
        res,
        [this, out, call = auth::ProviderCall{}, code = std::string(req.query("code").value_or("")),
         verifier = std::string(*verifier)](std::shared_ptr<http::Wakeup> wake) mutable {
            bool queued =
                OIDC->offload([this, out, wake, call, code = std::move(code), verifier = std::move(verifier)] {
                    // The outcome must be stored before resume, since the answering callback reads
                    // it. An abandoned request skips the provider call but is still resumed.
                    if (!wake->abandoned()) out->user = OIDC->Login(call, code, verifier);
                    wake->resume();
                });
            // A refused task will not run, so nothing else would wake the request; this branch
            // records the reason and resumes it.
            if (!queued) {
                out->user = platform::fail(auth::ErrTooManySignIns);
                wake->resume();
            }
        },
        [this, out](http::Request& parked, http::Response& answer) {
            if (!out->user) {
                platform::log::error("oidc login: failed",
                                     {{"error", out->user.error()}, {"remote_addr", parked.remoteAddr}});
                return answer.error(502, "failed to complete oidc login");
            }
            completeLogin(answer, "/", *out->user);
        });
}

void Handlers::completeLogin(http::Response& res, const std::string& next, const auth::User& user) const {
    // Checked first, so that someone without a recognized group leaves neither a user row nor a
    // session behind.
    if (!user.Authorized()) {
        platform::log::warn("login denied: user not in any recognized group",
                            {{"sub", user.Sub}, {"name", user.DisplayName}, {"groups", user.Groups}});
        return res.error(403, "your account isn't a member of any recognized group");
    }
    if (auto saved = Users.Upsert(user.Sub, user.Email, user.DisplayName); !saved) {
        platform::log::error("login: failed to save user",
                             {{"sub", user.Sub}, {"name", user.DisplayName}, {"error", saved.error()}});
        return res.error(500, "failed to save user");
    }
    // The session receives the groups as they stand at this sign-in.
    auto session = Sessions.Create(user.Sub, user.Groups);
    if (!session) {
        platform::log::error("login: failed to create session",
                             {{"sub", user.Sub}, {"name", user.DisplayName}, {"error", session.error()}});
        return res.error(500, "failed to create session");
    }
    platform::log::info(
        "login succeeded",
        {{"sub", user.Sub}, {"name", user.DisplayName}, {"email", user.Email}, {"groups", user.Groups}});
    // The cookie is set only after every step above has succeeded, and it expires together with
    // the session it names.
    auto cookie = webCookie(kSessionCookie, session->ID);
    cookie.expires = session->ExpiresAt;
    res.setCookie(cookie);
    res.redirect(303, next);
}

void Handlers::HandleLogout(http::Request& req, http::Response& res) const {
    if (auto sessionID = sessionIDFromContext(req)) {
        if (const auto* user = UserFromContext(req))
            platform::log::info("logout", {{"sub", user->Sub}, {"name", user->DisplayName}});
        // A failed deletion is only logged; the browser still loses its cookie and is redirected.
        // A request without a session skips straight to that part.
        if (auto deleted = Sessions.Delete(*sessionID); !deleted)
            platform::log::error("logout: failed to delete session", {{"error", deleted.error()}});
    }
    clearCookie(res, kSessionCookie);
    res.redirect(303, "/");
}

}  // namespace tamsel::web
