// Checks the registration form while the visitor types: the page's own
// check mode answers the form with each field's "Invalid" flag.
(function () {
  var form = document.getElementById("register");
  if (!form || !window.fetch) return;
  var timer = null;
  function check() {
    var body = new URLSearchParams(new FormData(form));
    body.set("check", "true");
    fetch(form.action, { method: "POST", body: body, credentials: "same-origin" })
      .then(function (r) { return r.json(); })
      .then(function (fields) {
        Object.keys(fields).forEach(function (name) {
          var input = document.getElementById(name);
          if (!input) return;
          var bad = fields[name].Invalid && input.value !== "";
          input.classList.toggle("invalid", bad);
          input.setAttribute("aria-invalid", bad ? "true" : "false");
        });
      })
      .catch(function () {});
  }
  form.addEventListener("input", function () {
    clearTimeout(timer);
    timer = setTimeout(check, 400);
  });
})();
