// The stand-in front end: shows whom the stored access token belongs to.
(function () {
  var status = document.getElementById("status");
  var token = window.vyroAccessToken && window.vyroAccessToken();
  if (!token) {
    return;
  }
  fetch("/api/oauth2/userinfo", { headers: { Authorization: "Bearer " + token } })
    .then(function (res) { return res.ok ? res.json() : Promise.reject(res.status); })
    .then(function (info) {
      status.textContent = "Signed in as " + info.name;
      status.setAttribute("data-user", info.name);
    })
    .catch(function (err) { status.textContent = "Not signed in (" + err + ")"; });
})();
