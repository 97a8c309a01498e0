// The shell pages' word lookup (shell/.shell/i18n.js) in jsdom, with the word lists
// served from the files the program embeds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

const shellDir = new URL('../../shell/.shell/', import.meta.url);
const source = readFileSync(new URL('i18n.js', shellDir), 'utf8');
const realLists = {
  '/.shell/lang/en.json': readFileSync(new URL('lang/en.json', shellDir), 'utf8'),
  '/.shell/lang/es-MX.json': readFileSync(new URL('lang/es-MX.json', shellDir), 'utf8'),
};

// A page with the script run in it. `lists` maps paths to body texts (a missing path is
// a 404; the value `null` makes the fetch itself fail).
async function page({ stored, cookie, languages = ['en-US'], lists = realLists, body = '', storageFails = false } = {}) {
  const dom = new JSDOM(`<!doctype html><html><body>${body}</body></html>`, {
    // jsdom gives custom schemes an opaque origin without storage; the script never looks.
    url: 'https://localhost/.shell/account.html',
    runScripts: 'outside-only',
  });
  const w = dom.window;
  if (storageFails) {
    Object.defineProperty(w, 'localStorage', { get() { throw new Error('denied'); } });
  } else if (stored !== undefined) {
    w.localStorage.setItem('korvelin.studio.lang', stored);
  }
  for (const c of [].concat(cookie ?? [])) w.document.cookie = c;
  Object.defineProperty(w.navigator, 'languages', { value: languages, configurable: true });
  const fetched = [];
  w.fetch = async (path) => {
    fetched.push(path);
    if (lists[path] === null) throw new TypeError('network');
    const text = lists[path];
    return { ok: text !== undefined, text: async () => (text === undefined ? 'Not found' : text) };
  };
  w.eval(source);
  const words = await w.klShellI18n.ready;
  return { w, words, fetched };
}

test('the locale comes from the stored choice, the cookie, then the browser', async () => {
  const cases = [
    [{}, 'en'],
    [{ languages: ['es-AR', 'en'] }, 'es-MX'],
    [{ languages: ['fr-FR', 'ES'] }, 'es-MX'],
    [{ languages: ['fr', 'de'] }, 'en'],
    [{ stored: 'es' }, 'es-MX'],                                 // by language alone
    [{ stored: ' es-mx ', languages: ['en'] }, 'es-MX'],          // trimmed, any case
    [{ stored: 'fr', cookie: 'kl_lang=es-MX' }, 'es-MX'],         // a stored "fr" is passed over
    [{ stored: 'en', cookie: 'kl_lang=es-MX', languages: ['es'] }, 'en'],
    [{ cookie: ['other=1', 'kl_lang=es%2DMX'] }, 'es-MX'],          // percent-decoded
    [{ stored: '', cookie: 'kl_lang=', languages: ['es'] }, 'es-MX'],
    [{ storageFails: true, languages: ['es-ES'] }, 'es-MX'],
  ];
  for (const [setup, locale] of cases) {
    const { w, words } = await page(setup);
    assert.equal(words.locale, locale, JSON.stringify(setup));
    assert.equal(w.document.documentElement.lang, locale);
  }
});

test('English needs one list, another locale both', async () => {
  assert.deepEqual((await page()).fetched, ['/.shell/lang/en.json']);
  assert.deepEqual((await page({ stored: 'es' })).fetched, ['/.shell/lang/en.json', '/.shell/lang/es-MX.json']);
});

test('words, fall-backs and fills', async () => {
  const lists = {
    '/.shell/lang/en.json': JSON.stringify({ both: 'Both {who}', onlyEn: 'English only', gone: null, a: '{x}{y}' }),
    '/.shell/lang/es-MX.json': JSON.stringify({ both: 'Ambos {who}', gone: null }),
  };
  const { words } = await page({ stored: 'es-MX', lists });
  const cases = [
    [['both', { who: 'A' }], 'Ambos A'],
    [['both'], 'Ambos {who}'],                      // a fill it does not have stays as written
    [['onlyEn'], 'English only'],                   // no Spanish word: the English one
    [['nowhere'], 'nowhere'],                       // neither: the key itself
    [['gone'], 'gone'],
    [['toString'], 'toString'],                     // not a word of the list
    [['a', { x: 1 }], '1{y}'],
  ];
  for (const [args, expected] of cases) assert.equal(words.t(...args), expected, JSON.stringify(args));
});

test('plural forms: the exact count first, then the plural category, then other', async () => {
  const en = await page();
  const es = await page({ stored: 'es-MX' });
  const key = 'desktop.account.waiting.left';
  assert.equal(en.words.t(key, { n: 1 }), 'The code works for 1 more minute.');
  assert.equal(en.words.t(key, { n: 2 }), 'The code works for 2 more minutes.');
  assert.equal(es.words.t(key, { n: 1 }), 'El código vale 1 minuto más.');
  assert.equal(es.words.t(key, { n: 5 }), 'El código vale 5 minutos más.');

  const lists = { '/.shell/lang/en.json': JSON.stringify({ p: { one: 'one {n}', other: 'many {n}' }, q: { few: 'x' } }) };
  const { words } = await page({ lists });
  assert.equal(words.t('p', { n: 1 }), 'one 1');
  assert.equal(words.t('p', { n: 0 }), 'many 0');
  assert.equal(words.t('p'), 'many {n}');
  assert.equal(words.t('q', { n: 3 }), 'q');  // no form fits
});

test('lists that fail, answer badly or are not JSON count as empty', async () => {
  for (const bad of [null, undefined, 'not json', '[1,2]']) {
    const lists = { '/.shell/lang/en.json': JSON.stringify({ k: 'English' }), '/.shell/lang/es-MX.json': bad };
    const { words } = await page({ stored: 'es', lists });
    assert.equal(words.locale, 'es-MX');
    assert.equal(words.t('k'), 'English');
  }
  const { words } = await page({ lists: { '/.shell/lang/en.json': null } });
  assert.equal(words.t('desktop.account.done'), 'desktop.account.done');
});

test('marked elements get their words, and the global is frozen and defined once', async () => {
  const body = '<h1 data-t="desktop.account.signed_in.title">x</h1><p data-t="missing.key">y</p>';
  const { w } = await page({ stored: 'es-MX', body });
  assert.equal(w.document.querySelector('h1').textContent, 'Sesión iniciada');
  assert.equal(w.document.querySelector('p').textContent, 'missing.key');
  const first = w.klShellI18n;
  assert.ok(Object.isFrozen(first));
  assert.throws(() => { 'use strict'; w.klShellI18n = {}; });
  w.eval(source);
  assert.equal(w.klShellI18n, first);
});

test('both word lists hold the same 25 words', () => {
  const en = JSON.parse(realLists['/.shell/lang/en.json']);
  const es = JSON.parse(realLists['/.shell/lang/es-MX.json']);
  const words = (l) => Object.keys(l).filter((k) => !k.startsWith('@'));
  assert.deepEqual(words(es), words(en));
  assert.equal(words(en).length, 25);
  assert.equal(en['@locale'], 'en');
  assert.equal(es['@locale'], 'es-MX');
  assert.deepEqual(Object.keys(en['@context']).sort(),
    ['desktop.account.waiting.left', 'desktop.carry.text', 'desktop.reason.offline_signout']);
});
