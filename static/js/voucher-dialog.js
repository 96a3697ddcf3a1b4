// The anonymous visitor's "Redeem code" dialog. A refused code comes back as
// ?voucherError=1 on the next page: show the error and reopen the dialog.
(function () {
  "use strict";

  function start() {
    var dialog = document.getElementById("voucher-dialog");
    if (!dialog) return;

    var open = document.getElementById("voucher-dialog-open");
    if (open) open.addEventListener("click", function () { dialog.showModal(); });

    var cancel = document.getElementById("voucher-dialog-cancel");
    if (cancel) cancel.addEventListener("click", function () { dialog.close(); });

    // A click on the dialog element itself can only land on its backdrop.
    dialog.addEventListener("click", function (ev) {
      if (ev.target === dialog) dialog.close();
    });

    var params = new URLSearchParams(window.location.search);
    if (params.get("voucherError") !== "1") return;
    var error = document.getElementById("voucher-dialog-error");
    if (error) error.hidden = false;
    dialog.showModal();
    params.delete("voucherError");
    var rest = params.toString();
    history.replaceState(history.state, "", window.location.pathname + (rest ? "?" + rest : ""));
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
