// Fills the content page from its query; missing or blank values leave their line empty.
(function () {
  'use strict';
  function param(name) {
    var value = new URLSearchParams(location.search).get(name);
    return value === null ? '' : value.trim();
  }
  document.addEventListener('DOMContentLoaded', function () {
    if (param('isHighDpi') === 'true') document.getElementById('icon').src = 'images/productIcon2x.png';
    document.getElementById('name').textContent = param('productName') || param('packageName');
    if (param('hideVersion') !== 'true') document.getElementById('version').textContent = param('productVersion');
  });
})();
