// "Copy link" buttons (data-copy-text) of the voucher panel. One listener on
// the document, so panels that htmx swaps in later work too.
(function () {
  "use strict";

  function askToCopy(text) {
    window.prompt("Copy this link:", text);
  }

  document.addEventListener("click", function (ev) {
    var button = ev.target instanceof Element ? ev.target.closest("[data-copy-text]") : null;
    if (!button) return;
    var text = button.getAttribute("data-copy-text");
    if (!navigator.clipboard || !navigator.clipboard.writeText) {
      askToCopy(text);
      return;
    }
    navigator.clipboard.writeText(text).then(
      function () {
        // Kept once, so a second click while it reads "Copied" restores the
        // original label, not "Copied".
        if (button.dataset.copyLabel === undefined) button.dataset.copyLabel = button.textContent;
        button.textContent = "Copied";
        window.setTimeout(function () {
          button.textContent = button.dataset.copyLabel;
        }, 1500);
      },
      function () {
        askToCopy(text);
      }
    );
  });
})();
