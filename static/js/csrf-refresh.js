// Keeps a page that was open across a restart of the server working. The
// CSRF key is drawn anew at every start, so the token the page was loaded
// with is refused afterwards, while the login session behind it is still
// good. On such a refusal the page reads its session's current token from a
// fresh page of the site, puts it wherever this page carries its token (the
// meta element, the body's htmx headers, the hidden fields of plain forms)
// and sends the refused request once more; a second refusal is shown as any
// other answer.
(function () {
  "use strict";

  var REFUSAL = "invalid csrf token";
  var resending = new WeakSet();
  var reading = null;

  function voidToken(status, text) {
    return status === 403 && (text || "").trim() === REFUSAL;
  }

  // Any page of the site carries the session's token; the catalog is small.
  function currentToken() {
    if (!reading) {
      reading = fetch("/", { credentials: "same-origin", headers: { Accept: "text/html" }, cache: "no-store" })
        .then(function (res) {
          if (!res.ok) throw new Error("token page answered " + res.status);
          return res.text();
        })
        .then(function (text) {
          var meta = new DOMParser().parseFromString(text, "text/html").querySelector('meta[name="csrf-token"]');
          var token = meta ? meta.getAttribute("content") : "";
          if (!token) throw new Error("no token in the page");
          return token;
        })
        .finally(function () {
          reading = null;
        });
    }
    return reading;
  }

  function carry(token) {
    var meta = document.querySelector('meta[name="csrf-token"]');
    if (meta) meta.setAttribute("content", token);
    document.body.setAttribute("hx-headers", JSON.stringify({ "X-CSRF-Token": token }));
    document.querySelectorAll('input[name="csrf_token"]').forEach(function (input) {
      input.value = token;
    });
  }

  // For scripts that send their own requests (the image drop): the current
  // token, read afresh and carried into the page.
  window.tamselRenewCsrfToken = function () {
    return currentToken().then(function (token) {
      carry(token);
      return token;
    });
  };
  window.tamselVoidCsrfToken = voidToken;

  // The refusal is held back from the page (it would take the place of the
  // target) and the request goes out again from the same element, which
  // names the same target, swap and values.
  document.addEventListener("htmx:beforeSwap", function (evt) {
    var xhr = evt.detail.xhr;
    var config = evt.detail.requestConfig;
    if (!xhr || !voidToken(xhr.status, xhr.responseText) || !config || !config.elt) return;
    var elt = config.elt;
    if (resending.has(elt)) {
      resending.delete(elt);
      return;
    }
    evt.detail.shouldSwap = false;
    xhr.resentWithNewToken = true;
    window
      .tamselRenewCsrfToken()
      .then(function () {
        if (!elt.isConnected) return;
        resending.add(elt);
        return htmx.ajax(config.verb.toUpperCase(), config.path, { source: elt, target: evt.detail.target });
      })
      .catch(function () {
        // No new token: show the refusal after all, as it came.
        var target = evt.detail.target;
        if (target && target.isConnected) target.textContent = REFUSAL;
      })
      .finally(function () {
        resending.delete(elt);
      });
  });
})();
