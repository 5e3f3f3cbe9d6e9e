// The shelf plugin's front-end script: marks the page it was loaded into.
(function () {
  const marks = (window.pwshelf = window.pwshelf || []);
  marks.push({ loaded: true, at: Date.now() });
})();
