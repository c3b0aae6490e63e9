// Loaded before the page is drawn: the dark theme of the setting ui.darkMode, without a flash
// of the light one.
(function () {
  try {
    var data = JSON.parse(document.getElementById("page-data").textContent);
    var ui = data.config && data.config.ui;
    if (ui && ui.darkMode === true) document.documentElement.setAttribute("data-theme", "dark");
  } catch (e) {
    // A page without settings stays light.
  }
})();
