// The front end's side of the browser login: the web application listener
// calls loginRedirect from its login callback page and indexRedirect from
// the entry page. Tokens are kept in the browser's local storage.
(function () {
  "use strict";
  var accessKey = "vyro-access-token";
  var refreshKey = "vyro-refresh-token";

  // A path of this site, never another host ("//host", "/\host").
  function localPath(target) {
    return typeof target === "string" && /^\/(?![\/\\])/.test(target) &&
      !/[\u0000-\u0020\u007f]/.test(target);
  }

  window.loginRedirect = function (accessToken, refreshToken, redirect) {
    window.localStorage.setItem(accessKey, accessToken);
    if (refreshToken) {
      window.localStorage.setItem(refreshKey, refreshToken);
    }
    window.location.replace(localPath(redirect) ? redirect : "/");
  };

  // Without a token the entry page sends the browser to the login, which
  // brings it back to the same page.
  window.indexRedirect = function () {
    if (window.localStorage.getItem(accessKey)) {
      return;
    }
    var here = window.location.pathname + window.location.search;
    window.location.replace("/login?redirect=" + encodeURIComponent(here));
  };

  window.vyroAccessToken = function () {
    return window.localStorage.getItem(accessKey);
  };
})();
