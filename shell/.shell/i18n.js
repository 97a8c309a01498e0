// Word lookup for the shell's own pages (sign-in, carry-over). Each page runs it before
// its own script, then waits for klShellI18n.ready to get `t(key, fills)` and the locale.
(function () {
  'use strict';
  var w = window;
  if (Object.prototype.hasOwnProperty.call(w, 'klShellI18n')) return;

  var AVAILABLE = ['en', 'es-MX'];
  var STORED_KEY = 'korvelin.studio.lang';
  var COOKIE = 'kl_lang';
  var own = Object.prototype.hasOwnProperty;

  function primary(tag) {
    return tag.split('-')[0].toLowerCase();
  }

  // The available language a tag names: exactly (ignoring case), else by its language alone.
  function match(tag) {
    if (typeof tag !== 'string') return null;
    var t = tag.trim();
    if (t === '') return null;
    var i;
    for (i = 0; i < AVAILABLE.length; i++) if (AVAILABLE[i].toLowerCase() === t.toLowerCase()) return AVAILABLE[i];
    var p = primary(t);
    for (i = 0; i < AVAILABLE.length; i++) if (primary(AVAILABLE[i]) === p) return AVAILABLE[i];
    return null;
  }

  function storedChoice() {
    try {
      return w.localStorage.getItem(STORED_KEY);
    } catch (e) {
      return null;
    }
  }

  function cookieChoice() {
    var parts = (w.document.cookie || '').split(';');
    for (var i = 0; i < parts.length; i++) {
      var eq = parts[i].indexOf('=');
      if (eq < 0 || parts[i].slice(0, eq).trim() !== COOKIE) continue;
      try {
        return decodeURIComponent(parts[i].slice(eq + 1).trim());
      } catch (e) {
        return null;
      }
    }
    return null;
  }

  function browserChoices() {
    var n = w.navigator || {};
    if (n.languages && n.languages.length) return Array.prototype.slice.call(n.languages);
    return n.language ? [n.language] : [];
  }

  function chooseLocale() {
    var candidates = [storedChoice(), cookieChoice()].concat(browserChoices());
    for (var i = 0; i < candidates.length; i++) {
      var m = match(candidates[i]);
      if (m) return m;
    }
    return 'en';
  }

  // A list that cannot be fetched or read is an empty one.
  function load(locale) {
    return w
      .fetch('/.shell/lang/' + locale + '.json')
      .then(function (r) {
        return r.ok ? r.text() : '{}';
      })
      .then(function (text) {
        var v = JSON.parse(text);
        return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {};
      })
      .catch(function () {
        return {};
      });
  }

  function pluralCategory(locale, n) {
    try {
      return new Intl.PluralRules(locale).select(n);
    } catch (e) {
      return null;
    }
  }

  function lookup(words, locale, key, fills) {
    var word = own.call(words, key) ? words[key] : null;
    if (word === null || word === undefined) return key;
    if (typeof word === 'object') {
      var n = fills ? fills.n : undefined;
      var form = own.call(word, '=' + n) ? word['=' + n] : null;
      if (form === null || form === undefined) {
        var category = pluralCategory(locale, n);
        form = category !== null && own.call(word, category) ? word[category] : null;
      }
      if ((form === null || form === undefined) && own.call(word, 'other')) form = word.other;
      if (form === null || form === undefined) return key;
      word = form;
    }
    return String(word).replace(/\{(\w+)\}/g, function (whole, name) {
      return fills && own.call(fills, name) ? String(fills[name]) : whole;
    });
  }

  function apply(t, locale) {
    var doc = w.document;
    doc.documentElement.lang = locale;
    var marked = doc.querySelectorAll('[data-t]');
    for (var i = 0; i < marked.length; i++) marked[i].textContent = t(marked[i].getAttribute('data-t'));
  }

  var locale = chooseLocale();
  var ready = Promise.all([load('en'), locale === 'en' ? Promise.resolve({}) : load(locale)]).then(function (lists) {
    // The translation over the English words; a key it lacks keeps its English text.
    var words = Object.create(null);
    var k;
    for (k in lists[0]) if (own.call(lists[0], k)) words[k] = lists[0][k];
    for (k in lists[1]) if (own.call(lists[1], k) && lists[1][k] !== null) words[k] = lists[1][k];
    var t = function (key, fills) {
      return lookup(words, locale, key, fills);
    };
    apply(t, locale);
    return Object.freeze({ t: t, locale: locale });
  });

  Object.defineProperty(w, 'klShellI18n', {
    value: Object.freeze({ ready: ready }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
