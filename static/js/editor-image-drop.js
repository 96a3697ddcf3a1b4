// Uploads an image dropped onto the chapter body editor and inserts its
// Markdown reference at the caret. The drop zone is any element carrying
// data-image-upload-url (the editor mount); the upload asks for JSON and gets
// back the stored image's path. The editor's own change event then reaches the
// hidden body field and the form's autosave.
(function () {
  "use strict";

  function zoneOf(target) {
    return target && target.closest ? target.closest("[data-image-upload-url]") : null;
  }

  function carriesFiles(evt) {
    var types = evt.dataTransfer ? evt.dataTransfer.types : null;
    return !!types && Array.prototype.indexOf.call(types, "Files") >= 0;
  }

  function csrfToken() {
    var meta = document.querySelector('meta[name="csrf-token"]');
    return meta ? meta.getAttribute("content") : "";
  }

  function send(zone, file) {
    var body = new FormData();
    body.append("file", file);
    return fetch(zone.getAttribute("data-image-upload-url"), {
      method: "POST",
      headers: { Accept: "application/json", "X-CSRF-Token": csrfToken() },
      body: body,
      credentials: "same-origin",
    });
  }

  // A token made void by a restart of the server is renewed (csrf-refresh.js)
  // and the upload sent once more.
  function upload(zone, file) {
    return send(zone, file)
      .then(function (res) {
        if (res.status !== 403 || !window.tamselRenewCsrfToken) return res;
        return res.clone().text().then(function (text) {
          if (!window.tamselVoidCsrfToken(res.status, text)) return res;
          return window.tamselRenewCsrfToken().then(function () {
            return send(zone, file);
          }, function () {
            return res;
          });
        });
      })
      .then(function (res) {
        if (!res.ok) throw new Error("Upload failed (" + res.status + ")");
        return res.json();
      });
  }

  function insertReference(zone, path) {
    var editor = zone.env && zone.env.editor;
    if (editor) editor.insert("![](" + path + ")");
  }

  document.addEventListener(
    "dragover",
    function (evt) {
      var zone = zoneOf(evt.target);
      if (!zone || !carriesFiles(evt)) return;
      evt.preventDefault(); // allows the drop
      evt.dataTransfer.dropEffect = "copy";
      zone.classList.add("drag-over");
    },
    true
  );

  document.addEventListener(
    "dragleave",
    function (evt) {
      var zone = zoneOf(evt.target);
      if (!zone || zone.contains(evt.relatedTarget)) return;
      zone.classList.remove("drag-over");
    },
    true
  );

  document.addEventListener(
    "drop",
    function (evt) {
      var zone = zoneOf(evt.target);
      if (!zone) return;
      zone.classList.remove("drag-over");
      if (!carriesFiles(evt)) return;
      var file = evt.dataTransfer.files[0];
      if (!file) return;
      evt.preventDefault();
      evt.stopPropagation(); // the editor would otherwise handle the drop as text
      upload(zone, file)
        .then(function (image) {
          insertReference(zone, image.path);
        })
        .catch(function (err) {
          alert("Image upload failed: " + err.message);
        });
    },
    true
  );
})();
