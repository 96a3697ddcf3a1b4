// Keeps the active chapter of a sidebar in view: scrolls the sidebar's own
// window body, never the page, so that the active row sits about in its
// middle. Runs when the page is ready and after every htmx swap, so a chapter
// opened from the list or by the next-chapter action is in view too.
(function () {
  "use strict";

  function centreActiveRow() {
    var row = document.querySelector(".sidebar .chapter-row.active");
    if (!row) return;
    var body = row.closest(".window-body");
    if (!body) return;
    // Row and body share their offset parent (the body is not positioned),
    // so the difference is the row's place inside the scrolled content.
    body.scrollTop = row.offsetTop - body.offsetTop - body.clientHeight / 2;
  }

  document.addEventListener("DOMContentLoaded", centreActiveRow);
  document.addEventListener("htmx:afterSettle", centreActiveRow);
})();
