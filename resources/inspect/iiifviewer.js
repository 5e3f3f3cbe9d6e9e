// A small IIIF image viewer: reads the image's info.json from the
// inspector's IIIF routes of the file and shows the image, scaled by the
// size parameter of the image requests.
(function () {
  var box = document.getElementById("iiif-viewer");
  if (!box || !box.dataset.file) return;
  var base = "/inspect/files/file/iiif/" + encodeURIComponent(box.dataset.file);
  var pct = 100;
  var info = document.createElement("p");
  var img = document.createElement("img");
  var controls = document.createElement("p");
  [["−", 0.5], ["+", 2]].forEach(function (b) {
    var button = document.createElement("button");
    button.textContent = b[0];
    button.onclick = function () {
      pct = Math.max(1, Math.min(100, Math.round(pct * b[1])));
      show();
    };
    controls.appendChild(button);
  });
  box.appendChild(info);
  box.appendChild(controls);
  box.appendChild(img);
  function show() {
    img.src = base + "/full/" + (pct === 100 ? "max" : "pct:" + pct) + "/0/default.jpg";
  }
  fetch(base + "/info.json", { credentials: "same-origin" })
    .then(function (r) {
      if (!r.ok) throw new Error("info.json: " + r.status);
      return r.json();
    })
    .then(function (i) {
      info.textContent = i.width + " × " + i.height + " pixels";
      show();
    })
    .catch(function (e) {
      info.textContent = "No image: " + e.message;
    });
})();
