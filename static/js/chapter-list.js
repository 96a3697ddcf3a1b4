// Keeps the active chapter of a sidebar in view: scrolls the sidebar's own
// window body (never the page) so the active row sits in its middle.
(function () {
  "use strict";

  function centreActiveRow() {
    var row = document.querySelector(".sidebar .chapter-row.active");
    if (!row) return;
    var body = row.closest(".window-body");
    if (!body) return;
    var rowTop = row.getBoundingClientRect().top - body.getBoundingClientRect().top + body.scrollTop;
    body.scrollTop = rowTop - (body.clientHeight - row.offsetHeight) / 2;
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", centreActiveRow);
  else centreActiveRow();
  document.addEventListener("htmx:afterSettle", centreActiveRow);
})();
