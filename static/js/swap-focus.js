// Keeps keyboard focus somewhere sensible when htmx replaces the element that
// had it (a moved chapter's button, a revoked voucher's row, the whole reading
// split). Left alone, focus falls back to <body> and a keyboard or screen
// reader user starts again from the top of the page.
//
// - A swap that navigates (it pushes a new address, as moving to another
//   chapter does) puts focus on the first heading of what came in.
// - Any other swap puts focus back on the same control in the new markup (the
//   same element, recognised by its tag, request attributes and text), so it
//   can be used again; when there is none (the row was deleted, the button is
//   gone or disabled), on the first heading of what came in or, failing that,
//   of the nearest surrounding part of the page that has one.
(function () {
  "use strict";

  var KEY_ATTRIBUTES = ["id", "name", "type", "href", "hx-get", "hx-post", "hx-put", "hx-patch", "hx-delete", "hx-vals", "placeholder"];
  var HEADINGS = "h1, h2, h3, h4, h5, h6";

  var pending = null;

  function keyOf(el) {
    var parts = [el.tagName];
    KEY_ATTRIBUTES.forEach(function (name) {
      parts.push(el.getAttribute(name) || "");
    });
    if (el.tagName === "BUTTON" || el.tagName === "A") parts.push(el.textContent.trim());
    return parts.join("\u0000");
  }

  function usable(el) {
    return el.isConnected && !el.disabled && !el.closest("[hidden], [inert]") && el.getClientRects().length > 0;
  }

  function counterpart(key, tag) {
    var found = null;
    document.querySelectorAll(tag).forEach(function (el) {
      if (!found && keyOf(el) === key && usable(el)) found = el;
    });
    return found;
  }

  function headingIn(scope) {
    if (!scope || !scope.querySelectorAll) return null;
    var all = scope.matches && scope.matches(HEADINGS) ? [scope] : Array.prototype.slice.call(scope.querySelectorAll(HEADINGS));
    for (var i = 0; i < all.length; i++) if (usable(all[i])) return all[i];
    return null;
  }

  // Headings are not focusable by themselves; -1 lets a script, not Tab, focus them.
  function focusHeading(heading) {
    if (!heading.hasAttribute("tabindex")) heading.setAttribute("tabindex", "-1");
    heading.focus();
  }

  function lostFocus() {
    var active = document.activeElement;
    return !active || active === document.body || !active.isConnected;
  }

  document.addEventListener("htmx:beforeSwap", function (evt) {
    var active = document.activeElement;
    var target = evt.detail.target;
    var trigger = evt.detail.requestConfig && evt.detail.requestConfig.elt;
    pending =
      !active || active === document.body
        ? null
        : {
            element: active,
            key: keyOf(active),
            tag: active.tagName,
            target: target,
            targetId: target && target.id,
            // Where to look for a heading if the swapped-in content has none:
            // the nearest ancestor of the target that survives the swap.
            around: target && target.parentElement,
            navigates:
              !!(trigger && trigger.closest && trigger.closest("[hx-push-url]")) ||
              !!(evt.detail.xhr && evt.detail.xhr.getResponseHeader("HX-Push-Url")),
          };
  });

  // htmx raises afterSettle once per settled element (out-of-band ones
  // included); the focus is placed once they have all been raised.
  document.addEventListener("htmx:afterSettle", function () {
    var was = pending;
    pending = null;
    if (was) setTimeout(function () { place(was); }, 0);
  });

  function place(was) {
    if (was.element.isConnected || !lostFocus()) return;
    if (!was.navigates) {
      var same = counterpart(was.key, was.tag);
      if (same) {
        same.focus();
        return;
      }
    }
    // An outer swap replaced the target by an element of the same id; an
    // inner one kept the target.
    var landed = was.target && was.target.isConnected ? was.target : was.targetId ? document.getElementById(was.targetId) : null;
    var heading = headingIn(landed);
    for (var scope = was.around; !heading && scope && scope !== document.documentElement; scope = scope.parentElement) {
      if (scope.isConnected) heading = headingIn(scope);
    }
    if (heading) focusHeading(heading);
  }
})();
