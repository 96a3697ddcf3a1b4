// Keeps the lesson edit page's autosaving forms (marked data-autosave: the
// chapter form and the lesson settings) saving through failures, and keeps
// the author from losing text that is not stored yet.
//
// - An error answer (4xx, 5xx) or no answer at all never replaces the form's
//   status element: htmx would lose its target and stop saving for good.
//   The status shows the error instead, and the form saves again at the next
//   edit or after a short back-off.
// - A save refused as changed elsewhere (409) carries its own status and
//   notice; the form then stops saving until the author reloads it.
// - Leaving the page while a form holds text that is not stored, or while its
//   save is refused, asks first.
// - A page brought back from the back-forward cache reads each form again
//   from the server (a form with unsaved text is saved instead, against the
//   version it was loaded with).
// - A form that an answer replaces with one holding text not yet stored (the
//   image upload adds the image's reference to the body) keeps what was
//   stored as its saved state, counts as unsaved and saves at once.
(function () {
  "use strict";

  var RETRY_MS = [1000, 2000, 5000, 10000, 30000];
  var states = new WeakMap();
  // The saved state of a form being replaced by a request of its own
  // controls, by the form's id, until its successor loads.
  var handedOver = new Map();

  // What the form would save, without the version the server hands back.
  // Fields that follow an editor of their own are brought up to date first.
  function snapshot(form) {
    form.dispatchEvent(new Event("autosave:sync"));
    var data = new FormData(form);
    data.delete("version");
    data.delete("file");
    return new URLSearchParams(data).toString();
  }

  function stateOf(form) {
    var st = states.get(form);
    if (!st) {
      st = { saved: snapshot(form), sending: null, failures: 0, retry: null, conflict: false };
      states.set(form, st);
    }
    return st;
  }

  function autosaveForm(elt) {
    return elt && elt.closest ? elt.closest("form[data-autosave]") : null;
  }

  function statusOf(form) {
    var target = form.getAttribute("hx-target");
    return target ? document.querySelector(target) : null;
  }

  function showError(form, text) {
    var status = statusOf(form);
    if (!status) return;
    status.textContent = text;
    status.style.color = "var(--status-danger)";
  }

  function clearError(form) {
    var status = statusOf(form);
    if (status && status.style.color) {
      status.textContent = "";
      status.style.color = "";
    }
  }

  function errorText(xhr) {
    if (!xhr || xhr.status === 0) return "no answer from the server";
    var text = (xhr.responseText || "").trim().slice(0, 200);
    return text ? text + " (" + xhr.status + ")" : "error " + xhr.status;
  }

  function save(form) {
    htmx.trigger(form, "change");
  }

  function scheduleRetry(form, st) {
    clearTimeout(st.retry);
    var delay = RETRY_MS[Math.min(st.failures - 1, RETRY_MS.length - 1)];
    st.retry = setTimeout(function () {
      st.retry = null;
      if (document.body.contains(form)) save(form);
    }, delay);
  }

  function reload(form) {
    var options = { target: form.dataset.reloadTarget, swap: form.dataset.reloadSwap };
    if (form.dataset.reloadSelect) options.select = form.dataset.reloadSelect;
    return htmx.ajax("GET", form.dataset.reloadGet, options);
  }

  function unsaved(form) {
    var st = stateOf(form);
    return st.conflict || snapshot(form) !== st.saved;
  }

  function loaded(form) {
    var was = handedOver.get(form.id);
    if (!was) return stateOf(form);
    handedOver.delete(form.id);
    states.set(form, { saved: was.saved, sending: null, failures: 0, retry: null, conflict: was.conflict });
    // After the page's other load handlers (the code editor mounts on this
    // form's content), so the save sends what the form shows.
    if (snapshot(form) !== was.saved) setTimeout(function () { save(form); }, 0);
  }

  htmx.onLoad(function (content) {
    if (!content.querySelectorAll) return;
    if (content.matches && content.matches("form[data-autosave]")) loaded(content);
    content.querySelectorAll("form[data-autosave]").forEach(loaded);
  });

  // A form whose save was refused saves nothing more until it is reloaded.
  document.addEventListener("htmx:confirm", function (evt) {
    var form = evt.detail.elt;
    if (form.matches && form.matches("form[data-autosave]") && stateOf(form).conflict) evt.preventDefault();
  });

  document.addEventListener("htmx:configRequest", function (evt) {
    var form = evt.detail.elt;
    if (!form.matches || !form.matches("form[data-autosave]")) return;
    var st = stateOf(form);
    clearTimeout(st.retry);
    st.sending = snapshot(form);
  });

  // The page swaps error answers like results (the layout's response
  // handling), so errors are told by their status, not by htmx's flags.
  function failed(xhr) {
    return !xhr || xhr.status === 0 || xhr.status >= 400;
  }

  // Errors from any request that would replace the form or its status (the
  // autosave, the image upload) stay out of the page; the status tells.
  document.addEventListener("htmx:beforeSwap", function (evt) {
    var xhr = evt.detail.xhr;
    // The event is raised on the target; the request's own element is here.
    var source = evt.detail.requestConfig ? evt.detail.requestConfig.elt : null;
    var form = autosaveForm(source);
    if (!form) return;
    var target = evt.detail.target;
    if (!failed(xhr)) {
      if (target === form && source !== form) handedOver.set(form.id, stateOf(form));
      return;
    }
    if (xhr.resentWithNewToken) return; // sent again, its answer tells
    if (target !== form && target !== statusOf(form)) return;
    if (xhr.status === 409 && source === form) return; // its own status and notice
    evt.detail.shouldSwap = false;
    if (source === form) showError(form, "Not saved: " + errorText(xhr) + ". Saving again shortly.");
    else showError(form, "Failed: " + errorText(xhr) + ".");
  });

  document.addEventListener("htmx:afterRequest", function (evt) {
    var form = evt.detail.elt;
    if (!form.matches || !form.matches("form[data-autosave]")) return;
    var st = stateOf(form);
    var xhr = evt.detail.xhr;
    if (xhr && xhr.resentWithNewToken) return;
    if (!failed(xhr)) {
      st.saved = st.sending;
      st.failures = 0;
      clearError(form);
      return;
    }
    if (xhr.status === 409) {
      st.conflict = true;
      return;
    }
    if (xhr.status === 0) showError(form, "Not saved: " + errorText(xhr) + ". Saving again shortly.");
    st.failures++;
    scheduleRetry(form, st);
  });

  document.addEventListener("click", function (evt) {
    var button = evt.target.closest ? evt.target.closest("[data-autosave-reload]") : null;
    if (!button) return;
    var form = autosaveForm(button);
    if (!form) return;
    if (snapshot(form) !== stateOf(form).saved &&
        !confirm("Load the newest version? Your changes that were not saved are lost.")) return;
    reload(form);
  });

  window.addEventListener("beforeunload", function (evt) {
    var pending = Array.prototype.some.call(document.querySelectorAll("form[data-autosave]"), unsaved);
    if (!pending) return;
    evt.preventDefault();
    evt.returnValue = "";
  });

  window.addEventListener("pageshow", function (evt) {
    if (!evt.persisted) return;
    document.querySelectorAll("form[data-autosave]").forEach(function (form) {
      if (unsaved(form)) save(form);
      else reload(form);
    });
  });
})();
