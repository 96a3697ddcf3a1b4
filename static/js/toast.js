// Notices arrive in #toast-region out of band; each one leaves 3 s later
// through the style sheet's exit animation.
(function () {
  "use strict";
  var LIFETIME_MS = 3000;

  function dismissLater(toast) {
    setTimeout(function () {
      toast.addEventListener("animationend", function () { toast.remove(); }, { once: true });
      toast.classList.add("toast-leaving");
      // Without animations (reduced motion, hidden tab) animationend never fires.
      if (getComputedStyle(toast).animationName === "none") toast.remove();
    }, LIFETIME_MS);
  }

  function start() {
    var region = document.getElementById("toast-region");
    if (!region) return;
    Array.prototype.forEach.call(region.children, function (el) {
      if (el.classList.contains("toast")) dismissLater(el);
    });
    new MutationObserver(function (mutations) {
      mutations.forEach(function (m) {
        m.addedNodes.forEach(function (node) {
          if (node.nodeType === 1 && node.classList.contains("toast")) dismissLater(node);
        });
      });
    }).observe(region, { childList: true });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
