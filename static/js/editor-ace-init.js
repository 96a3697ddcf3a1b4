// Mounts the Markdown code editor on the chapter form's #chapter-body-editor
// and keeps the form's hidden body field (#chapter-body-source) in step with
// it, so that the form's own autosave, preview and image upload send what the
// editor shows. The form autosaves on "keyup changed" and "change"; the editor
// raises both on the hidden field: keyup when it has copied an edit there,
// change when it loses focus.
//
// Copying the whole text (and the autosave's comparison of it) costs in
// proportion to the chapter's length, so edits are copied at most once per
// autosave delay, not per key; anything about to read the form (a request
// that includes it, the autosave's own check for unsaved text, leaving the
// editor) gets the text copied first.
(function () {
  "use strict";

  // The form's autosave waits this long after a keyup before it saves.
  var COPY_INTERVAL_MS = 1000;

  if (typeof ace === "undefined") return;

  ace.config.set("basePath", "/static/js/ace");

  // A light theme drawn from the style sheet's custom properties, so the
  // editor follows the page's colours (dark mode included).
  ace.define("ace/theme/tamsel", ["require", "exports", "module", "ace/lib/dom"], function (require, exports) {
    exports.isDark = false;
    exports.cssClass = "ace-tamsel";
    exports.cssText =
      ".ace-tamsel { background: var(--surface); color: var(--text-primary); }" +
      ".ace-tamsel .ace_gutter { background: var(--surface-sunken); color: var(--text-secondary); }" +
      ".ace-tamsel .ace_gutter-active-line { background: var(--border); }" +
      ".ace-tamsel .ace_cursor { color: var(--accent); }" +
      ".ace-tamsel .ace_marker-layer .ace_selection { background: var(--accent-soft); }" +
      ".ace-tamsel .ace_marker-layer .ace_active-line { background: var(--surface-sunken); }" +
      ".ace-tamsel .ace_marker-layer .ace_bracket { border: 1px solid var(--border-strong); }" +
      ".ace-tamsel .ace_heading, .ace-tamsel .ace_markup.ace_heading { color: var(--accent); font-weight: bold; }" +
      ".ace-tamsel .ace_list, .ace-tamsel .ace_markup.ace_list { color: var(--status-warning); }" +
      ".ace-tamsel .ace_strong { font-weight: bold; }" +
      ".ace-tamsel .ace_emphasis { font-style: italic; }" +
      ".ace-tamsel .ace_string, .ace-tamsel .ace_blockquote { color: var(--status-success); }" +
      ".ace-tamsel .ace_support.ace_function, .ace-tamsel .ace_code { color: var(--status-danger); }" +
      ".ace-tamsel .ace_constant, .ace-tamsel .ace_link, .ace-tamsel .ace_url { color: var(--accent-hover); }" +
      ".ace-tamsel .ace_comment { color: var(--text-secondary); font-style: italic; }" +
      ".ace-tamsel .ace_invisible { color: var(--border-strong); }";
    require("ace/lib/dom").importCssString(exports.cssText, exports.cssClass, false);
  });

  function monospaceFont() {
    var font = getComputedStyle(document.documentElement).getPropertyValue("--font-mono");
    return font ? font.trim() : "monospace";
  }

  function raise(target, type) {
    target.dispatchEvent(new Event(type, { bubbles: true }));
  }

  function mount(el) {
    if (el.env && el.env.editor) return; // already mounted
    var form = el.closest("form");
    var source = form ? form.querySelector("#chapter-body-source") : null;
    if (!source) return;

    var editor = ace.edit(el, {
      mode: "ace/mode/markdown",
      theme: "ace/theme/tamsel",
      wrap: true,
      showPrintMargin: false,
      fontFamily: monospaceFont(),
      fontSize: 16,
      // Tab indents inside the editor; in this mode Escape hands the focus
      // back to the editor's frame, from which Tab moves on, so a keyboard
      // user is never trapped (the form's help text says how).
      enableKeyboardAccessibility: true,
    });
    editor.session.setValue(source.value);

    var pending = false;
    var timer = null;
    var copiedAt = -Infinity;
    function copy() {
      clearTimeout(timer);
      timer = null;
      if (!pending) return;
      pending = false;
      copiedAt = Date.now();
      source.value = editor.getValue();
      raise(source, "keyup");
    }

    // Listeners come after the text is loaded, so loading it saves nothing.
    editor.session.on("change", function () {
      pending = true;
      if (!timer) timer = setTimeout(copy, Math.max(0, copiedAt + COPY_INTERVAL_MS - Date.now()));
    });
    editor.on("blur", function () {
      copy();
      raise(source, "change");
    });
    form.addEventListener("autosave:sync", copy);

    // htmx cleans an element up before a swap removes it.
    el.addEventListener("htmx:beforeCleanupElement", function (evt) {
      if (evt.target !== el) return;
      copy();
      form.removeEventListener("autosave:sync", copy);
      editor.destroy();
    });
  }

  // Every request from the form or a control in it (autosave, preview, image
  // upload) gathers the form's fields after this event.
  document.addEventListener("htmx:confirm", function (evt) {
    var form = evt.detail.elt && evt.detail.elt.closest ? evt.detail.elt.closest("form") : null;
    if (form) form.dispatchEvent(new Event("autosave:sync"));
  });

  htmx.onLoad(function (content) {
    if (content.id === "chapter-body-editor") mount(content);
    if (!content.querySelectorAll) return;
    content.querySelectorAll("#chapter-body-editor").forEach(mount);
  });

  // The editor measures zero size while its tab is hidden; measure again
  // whenever the lesson page's tab changes.
  document.addEventListener("change", function (evt) {
    if (!evt.target.matches || !evt.target.matches('input[name="pagetab"]')) return;
    document.querySelectorAll("#chapter-body-editor").forEach(function (el) {
      if (el.env && el.env.editor) el.env.editor.resize();
    });
  });
})();
