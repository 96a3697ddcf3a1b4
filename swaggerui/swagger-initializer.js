// Points the explorer at Tamsel's own description.
window.addEventListener("load", function () {
  window.ui = SwaggerUIBundle({
    url: "/api/openapi.json",
    dom_id: "#swagger-ui",
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    layout: "StandaloneLayout",
    onComplete: nameUnlabelledFields,
  });
});

// Swagger UI draws two fields without a label (the description's address in
// its top bar and the server choice); screen readers would announce them as
// bare "edit text" and "combo box".
function nameUnlabelledFields() {
  var names = { "download-url-input": "Address of the API description", servers: "Server" };
  Object.keys(names).forEach(function (id) {
    var field = document.getElementById(id);
    if (field && !field.hasAttribute("aria-label")) field.setAttribute("aria-label", names[id]);
  });
}
