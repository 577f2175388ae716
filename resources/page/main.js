// The installer page's script: it shows the screens and alerts the native side asks for through
// messageFromNative(name, data) and answers through JSObject.messageFromHtml(name, data).
//
// - Texts come from the dictionary sent with "initialize" (key -> {message}); "{0}", "{1}", ... in a
//   text are replaced by values. Values from outside (product and package names, paths, error
//   parameters, update descriptions) are always inserted as text, never as markup.
// - Only http and https addresses are ever asked to be opened.
// - An alert's parameter takes the "{0}" of its text, or follows the text when "appendParamsAtEnd" is
//   "true" (or, for the install-location alert, "errorParamType" is "1") or the text has no "{0}".
//   "<br>" in a parameter (lists of process names, escaped by the native side) becomes a line break.
// - An update description is shown as text, one paragraph per part between "#@##@#".
// - The two option answers that the workflow reads as XML are sent as messageData XML text with
//   escaped values; a product whose key is not a usable element name is left out (logged).
// - A key missing from the dictionary shows as the key itself.
// - pageRecord keeps every message received and sent (name and data) and the screen and dialog shown,
//   so that the page test library can read what happened.
(function () {
  'use strict';

  var MAX_RECORD = 1000;
  var record = { received: [], sent: [], screen: '', dialog: '' };
  var strings = {};
  var resources = {};
  var init = {};
  var state = {
    selectedPath: '',        // the last folder the folder browser chose
    installLocation: '',     // the folder of the install options, for "openFileURL" at the end
    updatedVersion: '',
    suiteProducts: {},       // key "<code>-<platform>-<version>" -> product details
    errorAlert: null,
    pathAlert: null,
    dialogBeforeQuit: ''
  };

  function keep(list, entry) {
    list.push(entry);
    if (list.length > MAX_RECORD) list.shift();
  }

  function $(id) { return document.getElementById(id); }

  function isTrue(v) { return v === 'true' || v === true; }

  function str(v) { return v === undefined || v === null ? '' : String(v); }

  function log(level, text) {
    var bridge = window.JSObject;
    if (bridge && typeof bridge[level] === 'function') bridge[level](str(text));
  }

  // ---- texts ----

  function lookup(key) {
    var entry = key && Object.prototype.hasOwnProperty.call(strings, key) ? strings[key] : null;
    if (entry && typeof entry === 'object' && entry.message !== undefined) return str(entry.message);
    if (typeof entry === 'string') return entry;
    return '';
  }

  // The dictionary text of a key with {0}, {1}, ... replaced; the key itself when the dictionary
  // lacks it, so a missing text shows up instead of leaving a blank.
  function t(key) {
    var text = lookup(key);
    if (!text) text = str(key);
    var values = Array.prototype.slice.call(arguments, 1);
    return text.replace(/\{(\d+)\}/g, function (all, n) {
      return Number(n) < values.length ? str(values[Number(n)]) : all;
    });
  }

  function setText(el, text) { el.textContent = str(text); }

  // An error parameter as DOM nodes: "<br>" separators (lists of process names) become line breaks;
  // everything else is text, with the entities the native side escapes names with decoded.
  function paramNodes(param) {
    var nodes = [];
    str(param).split(/<br\s*\/?>/i).forEach(function (part, i) {
      if (i > 0) nodes.push(document.createElement('br'));
      if (part) nodes.push(document.createTextNode(decodeEntities(part)));
    });
    return nodes;
  }

  function decodeEntities(text) {
    return text.replace(/&(#x[0-9a-f]+|#\d+|amp|lt|gt|quot|apos|#39);/gi, function (all, e) {
      var named = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
      var lower = e.toLowerCase();
      if (named[lower]) return named[lower];
      var code = lower.charAt(1) === 'x' ? parseInt(lower.slice(2), 16) : parseInt(lower.slice(1), 10);
      return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : all;
    });
  }

  // The message of an alert: the key's text with the parameter in place of "{0}", or after the text
  // when appendAtEnd is set or the text has no place for it.
  function fillMessage(el, key, param, appendAtEnd) {
    el.textContent = '';
    var text = lookup(key) || str(key);
    var at = isTrue(appendAtEnd) ? -1 : text.indexOf('{0}');
    var before = at < 0 ? text : text.slice(0, at);
    var after = at < 0 ? '' : text.slice(at + 3);
    el.appendChild(document.createTextNode(before));
    if (str(param)) {
      if (at < 0 && before) el.appendChild(document.createTextNode(' '));
      paramNodes(param).forEach(function (n) { el.appendChild(n); });
    }
    if (after) el.appendChild(document.createTextNode(after));
  }

  function applyTexts() {
    Array.prototype.forEach.call(document.querySelectorAll('[data-text]'), function (el) {
      setText(el, t(el.getAttribute('data-text')));
    });
    Array.prototype.forEach.call(document.querySelectorAll('[data-label]'), function (el) {
      var label = t(el.getAttribute('data-label'));
      el.setAttribute('aria-label', label);
      el.setAttribute('title', label);
    });
  }

  // ---- resources ----

  // A file path as a file address ("#", "?" and blanks escaped).
  function fileUrl(path) {
    if (/^file:/i.test(path)) return path;
    return 'file://' + encodeURI(path).replace(/#/g, '%23').replace(/\?/g, '%3F');
  }

  // The content page address: the native side percent-encodes each query value, so the query is
  // kept as it came and only the file path is made a URL.
  function contentUrl(text) {
    text = str(text);
    if (!text) return '';
    var q = text.indexOf('?');
    var path = q < 0 ? text : text.slice(0, q);
    var query = q < 0 ? '' : text.slice(q + 1);
    return fileUrl(path) + (query ? '?' + query : '');
  }

  function applyResources() {
    Array.prototype.forEach.call(document.querySelectorAll('[data-res]'), function (el) {
      var path = resources[el.getAttribute('data-res')];
      if (typeof path === 'string' && path) el.src = fileUrl(path);
    });
  }

  function isWebAddress(url) { return /^https?:\/\/[^\s\/?#]+/i.test(str(url)); }

  // ---- sending ----

  function send(name, data) {
    var text = data === undefined || data === null ? '' : (typeof data === 'string' ? data : JSON.stringify(data));
    keep(record.sent, { name: name, data: redact(name, text) });
    var bridge = window.JSObject;
    if (bridge && typeof bridge.messageFromHtml === 'function') bridge.messageFromHtml(name, text);
  }

  // The record never keeps the proxy password.
  function redact(name, text) {
    if (name !== 'proxyAlertLoginButtonClicked') return text;
    try {
      var o = JSON.parse(text);
      if (o && o.password) o.password = '********';
      return JSON.stringify(o);
    } catch (e) { return ''; }
  }

  function openAddress(url) {
    if (isWebAddress(url)) send('openurl', str(url));
    else log('logWarn', 'Refused to open an address that is not http or https');
  }

  function xmlEscape(text) {
    return str(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&apos;');
  }

  function xmlElement(name, text) { return '<' + name + '>' + xmlEscape(text) + '</' + name + '>'; }

  function isXmlName(name) { return /^[A-Za-z_][A-Za-z0-9._-]*$/.test(name); }

  // ---- screens and dialogs ----

  function focusFirst(container) {
    var el = container.querySelector('button.primary:not([hidden]):not(:disabled)') ||
             container.querySelector('button:not([hidden]):not(:disabled), input:not([readonly]), select');
    if (el) el.focus();
  }

  function showScreen(id) {
    Array.prototype.forEach.call(document.querySelectorAll('.screen'), function (s) {
      s.hidden = s.id !== 'screen-' + id;
    });
    record.screen = id;
    if (!record.dialog) focusFirst($('screen-' + id));
  }

  function showDialog(id) {
    Array.prototype.forEach.call(document.querySelectorAll('.dialog'), function (d) {
      d.hidden = d.id !== 'dialog-' + id;
    });
    $('overlay').hidden = false;
    record.dialog = id;
    focusFirst($('dialog-' + id));
  }

  function hideDialog() {
    $('overlay').hidden = true;
    Array.prototype.forEach.call(document.querySelectorAll('.dialog'), function (d) { d.hidden = true; });
    record.dialog = '';
    if (record.screen) focusFirst($('screen-' + record.screen));
  }

  function showMessageScreen(titleKey, textKey, spinner) {
    setText($('messageTitle'), titleKey ? t(titleKey, init.applicationName) : '');
    setText($('messageText'), textKey ? t(textKey, init.applicationName) : '');
    $('messageSpinner').hidden = !spinner;
    showScreen('message');
  }

  function fillLanguages(select, list, chosen) {
    select.textContent = '';
    str(list).split(',').filter(function (l) { return l; }).forEach(function (code) {
      var option = document.createElement('option');
      option.value = code;
      option.textContent = lookup('Language_' + code) || code;
      if (code === chosen) option.selected = true;
      select.appendChild(option);
    });
  }

  function setLocation(path) {
    state.selectedPath = str(path);
    ['installLocation', 'suiteLocation', 'downloadLocation'].forEach(function (id) { $(id).value = state.selectedPath; });
  }

  function modeKey(install, update, uninstall, download) {
    if (isTrue(init.isPellarPackageDownloading)) return download;
    if (isTrue(init.isUninstall)) return uninstall;
    if (isTrue(init.isUpdate)) return update;
    return install;
  }

  function productKey(p) { return str(p.qadraCode) + '-' + str(p.productPlatform) + '-' + str(p.vantelVersion); }

  function sortedProducts(details) {
    var list = [];
    Object.keys(details || {}).forEach(function (k) {
      if (details[k] && typeof details[k] === 'object') list.push({ key: k, p: details[k] });
    });
    list.sort(function (a, b) { return Number(a.p.productIndex || a.key) - Number(b.p.productIndex || b.key); });
    return list;
  }

  function productIcon(p) {
    var img = document.createElement('img');
    var path = str(isTrue(init.isHighDpi) && p.iconPath2x ? p.iconPath2x : p.iconPath);
    if (!path) path = str(resources.productIcon);
    img.src = path ? fileUrl(path) : 'images/productIcon.png';
    img.alt = '';
    return img;
  }

  function progressText(d) {
    if (isTrue(d.isSuite) && str(d.productName)) {
      return t('ProgressSuiteProduct', d.productName, d.currProdInProgress, d.totalProducts);
    }
    return t(modeKey('ProgressInstalling', 'ProgressUpdating', 'ProgressUninstalling', 'ProgressDownloading'),
             init.applicationName);
  }

  function timeLeftText(d) {
    var min = parseInt(d.minutesLeftMin, 10), max = parseInt(d.minutesLeftMax, 10);
    if (isNaN(min) || isNaN(max) || max < 0) return '';
    if (max <= 1) return t('TimeLeftLessThanMinute');
    if (min === max) return t('TimeLeftMinutes', max);
    return t('TimeLeftMinutesRange', Math.max(min, 1), max);
  }

  // ---- messages from native ----

  var handlers = {
    initialize: function (d) {
      init = d || {};
      strings = init.localizationStringMap && typeof init.localizationStringMap === 'object' ? init.localizationStringMap : {};
      resources = init.resourcePathMap && typeof init.resourcePathMap === 'object' ? init.resourcePathMap : {};
      applyTexts();
      applyResources();
      setText($('entityName'), init.entityName);
      document.title = str(init.entityName);
      var url = contentUrl(init.contentURL);
      if (url) {
        $('content').addEventListener('load', function () { send('carouselLoadComplete'); }, { once: true });
        $('content').src = url;
      }
      showScreen('spinner');
    },
    updateProgress: function (d) {
      var progress = Math.max(0, Math.min(100, parseInt(d.progress, 10) || 0));
      $('progressFill').style.width = progress + '%';
      $('progressBar').setAttribute('aria-valuenow', String(progress));
      setText($('progressTitle'), progressText(d));
      var detail = isTrue(d.isCoreComponentInstalling) ? t('ProgressCoreComponents') : t('ProgressPercent', progress);
      setText($('progressDetail'), detail);
      setText($('timeLeft'), timeLeftText(d));
    },
    showMainScreen: function (d) {
      setText($('progressTitle'), isTrue(d.isSuite) ? t('ProgressPreparingSuite') : progressText({}));
      setText($('progressDetail'), isTrue(d.isCoreComponentInstalling) ? t('ProgressCoreComponents') : '');
      showScreen('main');
    },
    showSpinnerScreen: function () { showScreen('spinner'); },
    showErrorAlert: function (d) {
      state.errorAlert = d;
      setText($('errorTitle'), d.errorTitle ? t(d.errorTitle) : t('ErrorDefaultTitle'));
      fillMessage($('errorText'), d.errorType, d.errorParam, d.appendParamsAtEnd);
      setText($('errorCode'), str(d.errorCode) ? t('ErrorCodeLabel', d.errorCode) : '');
      $('errorRetry').hidden = !isTrue(d.showRetry);
      $('errorContinue').hidden = !isTrue(d.showContinue);
      $('errorLearnMore').hidden = !(isTrue(d.showLearnMoreButton) && isWebAddress(d.moreInfoLink));
      $('errorSkip').hidden = !isTrue(d.showSkipButton);
      showDialog('error');
    },
    showErrorAlertForPath: function (d) {
      state.pathAlert = d;
      setText($('pathTitle'), t(d.alertTitle));
      // Parameter type 1: the parameter follows the text; 0: it takes the text's "{0}".
      fillMessage($('pathText'), d.alertText, d.errorParam, d.errorParamType === '1');
      $('pathLocation').value = str(d.installLocation);
      $('pathIcon').hidden = !isTrue(d.showAlertIcon);
      var left = $('pathLeft'), right = $('pathRight');
      setText(left, t(d.leftBtnText));
      setText(right, t(d.rightBtnText));
      left.hidden = !str(d.leftBtnText);
      right.hidden = !str(d.rightBtnText);
      $('pathLearnMore').hidden = !isWebAddress(d.moreInfoLink);
      $('pathSkip').hidden = !isTrue(d.showSkipButton);
      showDialog('path');
    },
    showWarningAlert: function (d) {
      setText($('warningTitle'), t(d.errorTitle));
      fillMessage($('warningText'), d.errorType, '', '');
      showDialog('warning');
    },
    pathSelectedInFileBrowser: function (d) { setLocation(d.selectedPath); },
    showInstallOptionScreen: function (d) {
      fillLanguages($('installLanguage'), d.installLanguages, str(d.defaultLanguage));
      $('installLocationChange').disabled = isTrue(d.locationDropdownDisabled);
      showScreen('installOptions');
    },
    showSuiteOptionsScreen: function (d) {
      var list = $('suiteProducts');
      list.textContent = '';
      state.suiteProducts = {};
      sortedProducts(d.productDetails).forEach(function (item) {
        var p = item.p;
        state.suiteProducts[item.key] = p;
        var li = document.createElement('li');
        var box = document.createElement('input');
        box.type = 'checkbox';
        box.checked = isTrue(p.isSelected);
        box.setAttribute('data-key', item.key);
        box.setAttribute('aria-label', str(p.productName));
        var name = document.createElement('span');
        name.className = 'name';
        setText(name, p.productName);
        var size = document.createElement('span');
        size.className = 'small';
        setText(size, p.productSize);
        li.appendChild(box);
        li.appendChild(productIcon(p));
        li.appendChild(name);
        li.appendChild(size);
        list.appendChild(li);
      });
      fillLanguages($('suiteLanguage'), d.installLanguages, str(d.defaultLanguage));
      showScreen('suiteOptions');
    },
    showSuiteInstallFinishScreen: function (d) {
      var list = $('suiteFinishProducts');
      list.textContent = '';
      sortedProducts(d.productDetails).forEach(function (item) {
        var p = item.p;
        var li = document.createElement('li');
        li.appendChild(productIcon(p));
        var name = document.createElement('span');
        name.className = 'name';
        setText(name, p.productName);
        li.appendChild(name);
        if (isTrue(p.isError)) {
          var error = document.createElement('span');
          error.className = 'error';
          fillMessage(error, p.errorType, p.errorParam, p.appendParamsAtEnd);
          li.appendChild(error);
          if (isTrue(p.showLearnMoreButton) && isWebAddress(p.moreInfoLink)) {
            var more = document.createElement('button');
            more.type = 'button';
            setText(more, t('LearnMore'));
            more.addEventListener('click', function () { send('learnMoreClicked', { url: str(p.moreInfoLink) }); });
            li.appendChild(more);
          }
        } else if (!isTrue(p.shouldHideProductLaunch)) {
          var launch = document.createElement('button');
          launch.type = 'button';
          setText(launch, t('Launch'));
          launch.addEventListener('click', function () {
            send('suiteProductLaunchClicked', { QadraCode: str(p.qadraCode), Platform: str(p.productPlatform),
                                                VantelVersion: str(p.vantelVersion) });
          });
          li.appendChild(launch);
        }
        list.appendChild(li);
      });
      hideDialog();
      showScreen('suiteFinish');
    },
    showInstallFinishScreen: function (d) { showFinish(d, 'InstallFinishTitle', 'InstallFinishText'); },
    showUpdateFinishScreen: function (d) { showFinish(d, 'UpdateFinishTitle', 'UpdateFinishText'); },
    showDownloadFinishScreen: function (d) {
      setText($('downloadFinishText'), t('DownloadFinishText', d.packageName));
      hideDialog();
      showScreen('downloadFinish');
    },
    updateVantelVersion: function (d) {
      state.updatedVersion = str(d.updatedVantelVersion);
      setText($('updateVersion'), state.updatedVersion ? t('UpdateAvailableVersion', state.updatedVersion) : '');
    },
    showUpdateAvailableScreen: function (d) {
      var box = $('updateDescription');
      box.textContent = '';
      str(d.updateDescriptionHTML).split('#@##@#').forEach(function (part) {
        // Parsed in an inert document (no script runs, nothing loads); only its text is shown.
        var text = new DOMParser().parseFromString(part, 'text/html').body.textContent.trim();
        if (!text) return;
        var p = document.createElement('p');
        p.textContent = text;
        box.appendChild(p);
      });
      showScreen('updateAvailable');
    },
    showQuitConfirmation: function () {
      state.dialogBeforeQuit = record.dialog;
      showDialog('quit');
    },
    showProxyAlert: function () {
      $('proxyPassword').value = '';
      hideDialog();
      showScreen('proxy');
    },
    showNoNetworkScreen: function () { hideDialog(); showScreen('noNetwork'); },
    showDownloadOptionScreen: function () { showScreen('downloadOptions'); },
    showPIIScreen: function () { showScreen('pii'); },
    showPackageExpiredScreen: function () { showScreen('packageExpired'); },
    showQuittingScreen: function () { hideDialog(); showMessageScreen('Quitting', '', true); },
    showLaunchingProductScreen: function () { hideDialog(); showMessageScreen('LaunchingProduct', '', true); },
    showUninstallFinishScreen: function () { hideDialog(); showScreen('uninstallFinish'); },
    showUninstallPreferencesScreen: function () { showScreen('uninstallPreferences'); },
    showCheckingUpdateScreen: function () { showMessageScreen('CheckingForUpdates', '', true); },
    showNoUpdateAvailableScreen: function () { showScreen('noUpdate'); }
  };

  function showFinish(d, titleKey, textKey) {
    setText($('finishTitle'), t(titleKey, init.applicationName));
    setText($('finishText'), t(textKey, init.applicationName));
    $('finishLaunch').hidden = isTrue(d.shouldHideProductLaunch);
    $('finishShowFolder').hidden = !state.installLocation;
    hideDialog();
    showScreen('finish');
  }

  // The bridge calls this with the message name and its data as JSON text (or empty).
  window.messageFromNative = function (name, data) {
    name = str(name);
    var parsed = {};
    var text = str(data);
    if (text) {
      try {
        var value = JSON.parse(text);
        if (value && typeof value === 'object') parsed = value;
      } catch (e) {
        log('logWarn', 'Message ' + name + ' carries data that is not JSON');
      }
    }
    keep(record.received, { name: name, data: parsed });
    var handler = Object.prototype.hasOwnProperty.call(handlers, name) ? handlers[name] : null;
    if (!handler) {
      log('logWarn', 'Unknown message from native: ' + name);
      return;
    }
    try {
      handler(parsed);
    } catch (e) {
      log('logError', 'Handling ' + name + ' failed: ' + e.message);
    }
  };

  // ---- controls ----

  function on(id, handler) { $(id).addEventListener('click', handler); }

  function wire() {
    on('quitButton', function () { send('quitClicked'); });
    on('piiContinue', function () { send('piiContinueButtonClicked', { consentButtonLabel: $('piiContinue').textContent }); });

    on('installLocationChange', function () { send('loadFileBrowser', { defaultPath: $('installLocation').value }); });
    on('suiteLocationChange', function () { send('loadFileBrowser', { defaultPath: $('suiteLocation').value }); });
    on('downloadLocationChange', function () { send('loadFileBrowser', { defaultPath: $('downloadLocation').value }); });
    ['installOptionsCancel', 'suiteOptionsCancel', 'downloadOptionsCancel', 'packageExpiredClose', 'noNetworkQuit',
     'proxyQuit', 'updateCancel', 'errorQuit'].forEach(function (id) {
      on(id, function () { send('quitClicked'); });
    });
    on('installOptionsContinue', function () {
      state.installLocation = $('installLocation').value;
      send('installOptionsContinueClicked', { installLocation: $('installLocation').value,
                                              installLanguage: $('installLanguage').value });
    });
    on('suiteOptionsContinue', function () {
      state.installLocation = $('suiteLocation').value;
      var products = '';
      Array.prototype.forEach.call($('suiteProducts').querySelectorAll('input[type=checkbox]'), function (box) {
        var key = box.getAttribute('data-key');
        if (!isXmlName(key)) {
          log('logWarn', 'A product key is not a usable element name; its choice is not sent');
          return;
        }
        products += '<' + key + '>' + xmlElement('isSelected', box.checked ? 'true' : 'false') + '</' + key + '>';
      });
      send('suiteOptionsContinueClicked', '<messageData>' + xmlElement('installLocation', $('suiteLocation').value) +
           xmlElement('installLanguage', $('suiteLanguage').value) + '<productDetails>' + products +
           '</productDetails></messageData>');
    });
    on('downloadOptionsContinue', function () {
      send('downloadOptionsContinueClicked', '<messageData>' + xmlElement('downloadLocation', $('downloadLocation').value) +
           '</messageData>');
    });
    on('packageExpiredAdmin', function () { send('packageExpiredOpenAdminConsoleClicked'); });

    on('finishClose', function () { send('installFinishCloseClicked'); });
    on('finishLaunch', function () { send('installFinishLaunchClicked'); });
    on('suiteFinishClose', function () { send('installFinishCloseClicked'); });
    on('downloadFinishClose', function () { send('installFinishCloseClicked'); });
    on('downloadFinishReveal', function () { send('downloadFinishOpenInFinderClicked'); });
    on('uninstallFinishClose', function () { send('UninstallFinishCloseClicked'); });
    on('preferencesKeep', function () { send('keepUninstallPreferencesClicked'); });
    on('preferencesRemove', function () { send('removeUninstallPreferencesClicked'); });
    on('noUpdateClose', function () { send('noUpdateAvailableCloseClicked'); });
    on('updateNow', function () { send('updateNowClicked'); });
    on('noNetworkRetry', function () { send('retryClicked'); });
    on('proxyLogin', function () {
      send('proxyAlertLoginButtonClicked', { userName: $('proxyUserName').value, password: $('proxyPassword').value,
                                             rememberMe: $('proxyRemember').checked ? 'true' : 'false' });
      $('proxyPassword').value = '';
      showScreen('spinner');
    });

    on('quitYes', function () { hideDialog(); send('quitConfirmationYesClicked'); });
    on('quitNo', function () {
      // Back to whatever the confirmation covered.
      var before = state.dialogBeforeQuit;
      state.dialogBeforeQuit = '';
      if (before && before !== 'quit') showDialog(before);
      else hideDialog();
      send('quitConfirmationNoClicked');
    });

    on('errorRetry', function () { hideDialog(); send('retryClicked'); });
    on('errorContinue', function () { hideDialog(); send('retryClicked'); });
    on('errorSkip', function () { hideDialog(); send('skipClicked'); });
    on('errorLearnMore', function () {
      var link = state.errorAlert ? str(state.errorAlert.moreInfoLink) : '';
      if (isWebAddress(link)) send('learnMoreClicked', { url: link });
    });

    on('pathChange', function () { send('locationChangeClicked', { installLocation: $('pathLocation').value }); });
    on('pathLeft', function () { pathButton(state.pathAlert ? state.pathAlert.leftBtnText : ''); });
    on('pathRight', function () { pathButton(state.pathAlert ? state.pathAlert.rightBtnText : ''); });
    on('pathSkip', function () { hideDialog(); send('skipClicked'); });
    on('pathLearnMore', function () {
      var link = state.pathAlert ? str(state.pathAlert.moreInfoLink) : '';
      if (isWebAddress(link)) send('learnMoreClicked', { url: link });
    });

    on('warningClose', function () { hideDialog(); send('warningCloseClicked'); });

    on('privacyLink', function () { openAddress(lookup('PIIPrivacyURL')); });
    on('finishShowFolder', function () { if (state.installLocation) send('openFileURL', state.installLocation); });

    document.addEventListener('keydown', function (e) {
      if (e.key !== 'Escape') return;
      if (record.dialog === 'quit') $('quitNo').click();
      else if (record.dialog === 'warning') $('warningClose').click();
    });
  }

  // The path alert's buttons carry the keys "Quit", "Retry" or "Continue".
  function pathButton(key) {
    if (key === 'Retry' || key === 'Continue') {
      hideDialog();
      send('locationRetryClicked', { installLocation: $('pathLocation').value });
    } else if (key === 'Quit') {
      send('quitClicked');
    }
  }

  // The keys the page's own elements use, with those missing from the dictionary (for checks).
  function usedKeys() {
    var keys = {};
    Array.prototype.forEach.call(document.querySelectorAll('[data-text],[data-label]'), function (el) {
      keys[el.getAttribute('data-text') || el.getAttribute('data-label')] = true;
    });
    ['ErrorDefaultTitle', 'ErrorCodeLabel', 'ProgressInstalling', 'ProgressUpdating', 'ProgressUninstalling',
     'ProgressDownloading', 'ProgressSuiteProduct', 'ProgressPreparingSuite', 'ProgressCoreComponents',
     'ProgressPercent', 'TimeLeftLessThanMinute', 'TimeLeftMinutes', 'TimeLeftMinutesRange', 'InstallFinishTitle',
     'InstallFinishText', 'UpdateFinishTitle', 'UpdateFinishText', 'DownloadFinishText', 'UpdateAvailableVersion',
     'Quitting', 'LaunchingProduct', 'CheckingForUpdates', 'LearnMore', 'Launch', 'PIIPrivacyURL'
    ].forEach(function (k) { keys[k] = true; });
    return Object.keys(keys);
  }

  window.pageRecord = record;
  window.TavixPage = {
    missingKeys: function () { return usedKeys().filter(function (k) { return !lookup(k); }); },
    text: function (id) { var el = $(id); return el ? el.textContent : null; }
  };

  document.addEventListener('DOMContentLoaded', function () {
    wire();
    send('documentReady');
  });
})();
