// The automation bridge inside the page. The shell runs this at the start of every top-level
// document of the main window, before the page's own scripts, inside a function scope of its
// own: what must outlive this run hangs off `window`.
//
// It gives automation clients dialog shims that never block, window.__WEBDRIVER__ (the result
// store, _sendCallback, script execution, an in-page screenshot, element, cookie and
// accessibility helpers) and capture of console output and network traffic.
if (window.top !== window) return;

window.__wdAlertText = null;
window.__wdAlertType = null;
window.__wdPromptDefault = null;

function dialogText(message) {
  return message === null || message === undefined ? '' : String(message);
}

// Installed now and again from a zero-delay timer: that runs after every other start-up script,
// so a component that replaces the dialogs after this one cannot undo the shims.
function __wdInstallAlertShims() {
  window.alert = function (message) {
    window.__wdAlertText = dialogText(message);
    window.__wdAlertType = 'alert';
  };
  window.confirm = function (message) {
    window.__wdAlertText = dialogText(message);
    window.__wdAlertType = 'confirm';
    window.__wdPromptDefault = null;
    return true;
  };
  window.prompt = function (message, defaultValue) {
    window.__wdAlertText = dialogText(message);
    window.__wdAlertType = 'prompt';
    window.__wdPromptDefault = defaultValue === undefined ? '' : String(defaultValue);
    return window.__wdPromptDefault;
  };
}
__wdInstallAlertShims();
setTimeout(__wdInstallAlertShims, 0);

var hasOwn = function (object, key) {
  return Object.prototype.hasOwnProperty.call(object, key);
};
var errorText = function (e, fallback) {
  return e ? e.toString() : fallback;
};
var TIMEOUT_ERROR = 'Timeout waiting for script execution result';

// Past 1000 entries a capture array is cut to its newest 500. Clients may replace the arrays,
// so the property is read at every append.
function append(name, entry) {
  bridge[name].push(entry);
  if (bridge[name].length > 1000) bridge[name] = bridge[name].slice(-500);
}

// Draws the page through an SVG foreignObject image.
function renderPage(ctx, width, height) {
  return new Promise(function (resolve, reject) {
    var clone = document.documentElement.cloneNode(true);
    var scripts = clone.querySelectorAll('script');
    for (var i = 0; i < scripts.length; i++) scripts[i].parentNode.removeChild(scripts[i]);
    var markup = new XMLSerializer().serializeToString(clone);
    var svg = '<svg xmlns="http://www.w3.org/2000/svg" width="' + width + '" height="' + height +
        '"><foreignObject width="100%" height="100%">' + markup + '</foreignObject></svg>';
    var url = URL.createObjectURL(new Blob([svg], { type: 'image/svg+xml;charset=utf-8' }));
    var image = new Image();
    image.onload = function () {
      try {
        ctx.drawImage(image, 0, 0);
        resolve();
      } catch (e) {
        reject(e);
      } finally {
        URL.revokeObjectURL(url);
      }
    };
    image.onerror = function () {
      URL.revokeObjectURL(url);
      reject(new Error('SVG render failed'));
    };
    image.src = url;
  });
}

function drawFallback(ctx, width, height, failure) {
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, width, height);
  ctx.fillStyle = '#000000';
  ctx.font = '16px monospace';
  var lines = [
    'Screenshot capture (fallback): ' + document.title,
    'URL: ' + location.href,
    'Viewport: ' + width + 'x' + height,
    'Timestamp: ' + new Date().toISOString(),
    'SVG error: ' + (failure && failure.message ? failure.message : String(failure)),
  ];
  for (var i = 0; i < lines.length; i++) ctx.fillText(lines[i], 10, 30 + 20 * i);
}

var INPUT_ROLES = {
  button: 'button', image: 'button', reset: 'button', submit: 'button', checkbox: 'checkbox',
  number: 'spinbutton', radio: 'radio', range: 'slider', search: 'searchbox',
};
var TAG_ROLES = {
  h1: 'heading', h2: 'heading', h3: 'heading', h4: 'heading', h5: 'heading', h6: 'heading',
  menu: 'list', ol: 'list', ul: 'list', details: 'group', fieldset: 'group', optgroup: 'group',
  tbody: 'rowgroup', tfoot: 'rowgroup', thead: 'rowgroup', button: 'button', summary: 'button',
  article: 'article', aside: 'complementary', datalist: 'listbox', dialog: 'dialog',
  figure: 'figure', form: 'form', hr: 'separator', li: 'listitem', main: 'main', math: 'math',
  meter: 'meter', nav: 'navigation', option: 'option', output: 'status',
  progress: 'progressbar', table: 'table', td: 'cell', textarea: 'textbox', tr: 'row',
};
var SECTIONING = ['article', 'aside', 'main', 'nav', 'section'];

function inSectioningContent(element) {
  for (var p = element.parentElement; p; p = p.parentElement)
    if (SECTIONING.indexOf(p.tagName.toLowerCase()) >= 0) return true;
  return false;
}

function textOf(element) {
  return (element.innerText || element.textContent || '').trim();
}

function cachedMatch(root, selector, position) {
  return root.querySelectorAll(selector)[position] || null;
}

var bridge = {
  _resultStore: {},
  _elementCache: {},
  _shadowRoots: {},
  _modifierState: { ctrlKey: false, shiftKey: false, altKey: false, metaKey: false },
  get _alertText() { return window.__wdAlertText; },
  set _alertText(value) { window.__wdAlertText = value; },
  get _alertType() { return window.__wdAlertType; },
  set _alertType(value) { window.__wdAlertType = value; },
  get _promptDefault() { return window.__wdPromptDefault; },
  set _promptDefault(value) { window.__wdPromptDefault = value; },
  _cookieJar: [],
  consoleLogs: [],
  networkLog: [],

  // The only way the page reports to the server. Never rejects: a failure goes to the console.
  _sendCallback: async function (requestId, result, error) {
    try {
      var shell = window.__KESTRUM__;
      var invoke = shell && shell.core && shell.core.invoke;
      if (typeof invoke !== 'function') throw new Error("the shell's invoke function is unavailable");
      await invoke('webdriver_callback', { payload: { id: requestId, result: result, error: error } });
    } catch (e) {
      console.error('[webdriver] Failed to send callback:', String(e));
    }
  },

  _waitForResult: async function (requestId, timeoutMs) {
    var start = Date.now();
    while (Date.now() - start < timeoutMs) {
      var store = bridge._resultStore;
      if (hasOwn(store, requestId)) {
        var record = store[requestId];
        delete store[requestId];
        return record;
      }
      await new Promise(function (r) { setTimeout(r, 10); });
    }
    // A record that arrives within the grace period must not stay behind.
    setTimeout(function () { delete bridge._resultStore[requestId]; }, 5000);
    return { result: null, error: TIMEOUT_ERROR };
  },

  // Runs through an inline script element: a page's content policy blocks eval and Function.
  _execAndCallback: function (requestId, script, timeoutMs) {
    (async function () {
      try {
        var source = String(script).replace(/<\/(script)/gi, '<\\/$1');
        var runner = '(async function() {\n' +
            '  var _result = null;\n' +
            '  var _error = null;\n' +
            '  try {\n' +
            '    var _val = await (async () => {\n' +
            source + '\n' +
            '    })();\n' +
            '    if (_val === undefined) {\n' +
            '      _result = null;\n' +
            "    } else if (typeof _val === 'string') {\n" +
            '      _result = _val;\n' +
            '    } else {\n' +
            '      _result = JSON.stringify(_val);\n' +
            '    }\n' +
            '  } catch (_e) {\n' +
            "    _error = _e ? _e.toString() : 'Unknown error';\n" +
            '  }\n' +
            '  window.__WEBDRIVER__._resultStore[' + JSON.stringify(String(requestId)) + '] = ' +
            '{ result: _result, error: _error };\n' +
            '})();';
        var element = document.createElement('script');
        element.text = runner;
        var parent = document.head || document.documentElement;
        parent.appendChild(element);
        parent.removeChild(element);
        var record = await bridge._waitForResult(requestId, timeoutMs || 30000);
        await bridge._sendCallback(requestId, record.result, record.error);
      } catch (e) {
        await bridge._sendCallback(requestId, null, errorText(e, 'Unknown error'));
      }
    })();
  },

  // Reports the viewport as base64 PNG text, without the data-URL prefix.
  takeScreenshot: function (requestId) {
    (async function () {
      var result = null;
      var error = null;
      try {
        var width = window.innerWidth || 1920;
        var height = window.innerHeight || 1080;
        var ratio = window.devicePixelRatio || 1;
        var canvas = document.createElement('canvas');
        canvas.width = Math.round(width * ratio);
        canvas.height = Math.round(height * ratio);
        var ctx = canvas.getContext('2d');
        ctx.scale(ratio, ratio);
        try {
          await renderPage(ctx, width, height);
        } catch (failure) {
          drawFallback(ctx, width, height, failure);
        }
        result = canvas.toDataURL('image/png').replace(/^data:image\/png;base64,/, '');
      } catch (e) {
        result = null;
        error = errorText(e, 'Screenshot capture failed');
      }
      await bridge._sendCallback(requestId, result, error);
    })();
  },

  cacheElement: function (uuid, selector, position, root) {
    var base = root || document;
    var node = cachedMatch(base, selector, position);
    bridge._elementCache[uuid] = { selector: selector, position: position, node: node, root: base };
    return node !== null;
  },

  getCachedElement: function (uuid) {
    var cache = bridge._elementCache;
    if (!hasOwn(cache, uuid)) return { error: 'no such element', node: null };
    var entry = cache[uuid];
    if (entry.node) {
      if (entry.node.isConnected) return { error: null, node: entry.node };
      delete cache[uuid];
      return { error: 'stale element reference', node: null };
    }
    // Nothing matched when it was cached: look again, as the root answers now.
    var found = cachedMatch(entry.root || document, entry.selector, entry.position);
    if (found) {
      entry.node = found;
      return { error: null, node: found };
    }
    delete cache[uuid];
    return { error: 'stale element reference', node: null };
  },

  clearElementCache: function () {
    bridge._elementCache = {};
    bridge._shadowRoots = {};
  },

  getCookies: function () {
    var text = document.cookie;
    if (!text) return [];
    var cookies = [];
    text.split(';').forEach(function (piece) {
      piece = piece.trim();
      var eq = piece.indexOf('=');
      if (eq < 0) return;
      cookies.push({
        name: decodeURIComponent(piece.slice(0, eq)),
        value: decodeURIComponent(piece.slice(eq + 1)),
      });
    });
    return cookies;
  },

  setCookie: function (cookie) {
    var parts = [encodeURIComponent(cookie.name) + '=' + encodeURIComponent(cookie.value)];
    if (cookie.path) parts.push('path=' + cookie.path);
    if (cookie.domain) parts.push('domain=' + cookie.domain);
    if (cookie.secure) parts.push('secure');
    if (cookie.expiry) parts.push('expires=' + new Date(cookie.expiry * 1000).toUTCString());
    document.cookie = parts.join('; ');
    bridge._cookieJar.push(cookie);
  },

  deleteCookie: function (name) {
    document.cookie = encodeURIComponent(name) + '=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/';
    bridge._cookieJar = bridge._cookieJar.filter(function (c) { return c.name !== name; });
  },

  getComputedRole: function (element) {
    var role = element.getAttribute('role');
    if (role) return role.trim().split(/\s+/)[0];
    var tag = element.tagName.toLowerCase();
    if (tag === 'input') {
      var type = (element.getAttribute('type') || '').toLowerCase();
      return hasOwn(INPUT_ROLES, type) ? INPUT_ROLES[type] : 'textbox';
    }
    switch (tag) {
      case 'a':
      case 'area':
        return element.hasAttribute('href') ? 'link' : 'generic';
      case 'footer':
        return inSectioningContent(element) ? 'generic' : 'contentinfo';
      case 'header':
        return inSectioningContent(element) ? 'generic' : 'banner';
      case 'img':
        return element.getAttribute('alt') === '' ? 'presentation' : 'img';
      case 'section':
        return element.hasAttribute('aria-label') || element.hasAttribute('aria-labelledby') ||
            element.hasAttribute('title') ? 'region' : 'generic';
      case 'select':
        return element.hasAttribute('multiple') ? 'listbox' : 'combobox';
      case 'th':
        return element.getAttribute('scope') === 'row' ? 'rowheader' : 'columnheader';
    }
    return hasOwn(TAG_ROLES, tag) ? TAG_ROLES[tag] : '';
  },

  getComputedLabel: function (element) {
    var ariaLabel = element.getAttribute('aria-label');
    if (ariaLabel) return ariaLabel.trim();
    var labelledBy = element.getAttribute('aria-labelledby');
    if (labelledBy) {
      var texts = [];
      labelledBy.split(/\s+/).forEach(function (id) {
        var source = id ? document.getElementById(id) : null;
        if (source) texts.push(textOf(source));
      });
      var joined = texts.join(' ').trim();
      if (joined) return joined;
    }
    if (element.id) {
      var forLabel = document.querySelector('label[for=' + JSON.stringify(element.id) + ']');
      if (forLabel) return textOf(forLabel);
    }
    var enclosing = element.closest('label');
    if (enclosing) return textOf(enclosing);
    var names = ['title', 'alt', 'placeholder'];
    for (var i = 0; i < names.length; i++) {
      var value = element.getAttribute(names[i]);
      if (value) return value.trim();
    }
    return '';
  },

  // The prototype's setter, not the property: React's change tracking watches that one.
  setReactInputValue: function (element, value) {
    var prototype = element.tagName.toLowerCase() === 'textarea' ? HTMLTextAreaElement.prototype
                                                                 : HTMLInputElement.prototype;
    var descriptor = Object.getOwnPropertyDescriptor(prototype, 'value');
    if (descriptor && descriptor.set) descriptor.set.call(element, value);
    if (element.value !== value) element.value = value;
    element.dispatchEvent(new Event('input', { bubbles: true }));
    element.dispatchEvent(new Event('change', { bubbles: true }));
  },
};
window.__WEBDRIVER__ = bridge;

['log', 'debug', 'warn', 'error', 'info'].forEach(function (level) {
  var pageMethod = console[level].bind(console);
  console[level] = function () {
    var pieces = [];
    for (var i = 0; i < arguments.length; i++) {
      var value = arguments[i];
      if (typeof value === 'string') {
        pieces.push(value);
        continue;
      }
      var piece;
      try {
        piece = JSON.stringify(value);
      } catch (e) {
        piece = String(value);
      }
      pieces.push(piece === undefined ? '' : piece);
    }
    append('consoleLogs', { level: level, message: pieces.join(' '), timestamp: new Date().toISOString() });
    return pageMethod.apply(null, arguments);
  };
});

if (typeof window.fetch === 'function') {
  var pageFetch = window.fetch;
  window.fetch = function (input, init) {
    var method = 'GET';
    var url = '';
    if (typeof input === 'string') {
      url = input;
    } else if (input && typeof input === 'object' && input.url) {
      url = input.url;
      if (input.method) method = input.method;
    }
    if (init && init.method) method = init.method;
    method = String(method).toUpperCase();
    var start = Date.now();
    var startText = new Date(start).toISOString();
    return pageFetch.apply(window, arguments).then(function (response) {
      append('networkLog', {
        type: 'fetch', method: method, url: url, status: response.status, timestamp: startText,
        duration: Date.now() - start,
      });
      return response;
    }, function (reason) {
      append('networkLog', {
        type: 'fetch', method: method, url: url, status: 0,
        error: reason ? String(reason) : 'Network error', timestamp: startText,
        duration: Date.now() - start,
      });
      throw reason;
    });
  };
}

var xhr = XMLHttpRequest.prototype;
var pageOpen = xhr.open;
var pageSend = xhr.send;
xhr.open = function (method, url) {
  this._webdriverEntry = {
    type: 'xhr', method: method ? String(method).toUpperCase() : 'GET', url: url || '',
    startTime: null,
  };
  return pageOpen.apply(this, arguments);
};
xhr.send = function () {
  var entry = this._webdriverEntry;
  if (entry) {
    var request = this;
    entry.startTime = Date.now();
    this.addEventListener('loadend', function () {
      append('networkLog', {
        type: 'xhr', method: entry.method, url: entry.url, status: request.status,
        timestamp: new Date(entry.startTime).toISOString(), duration: Date.now() - entry.startTime,
      });
    });
  }
  return pageSend.apply(this, arguments);
};

console.log('[webdriver] Bridge injected: window.__WEBDRIVER__ ready');
