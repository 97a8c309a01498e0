// The bridge: the one object through which the hub and the apps reach the shell
// (window.korvelinDesktop), the callbacks through which the shell calls into a page,
// and the hooks that make a browser page act as a desktop program (outside links,
// the page's own downloads, native full screen, empty pop-up addresses).
//
// It runs in the main frame before any script of the page, after the page-flags
// script. The shell's entry is handed over once by our web-process extension
// (window.__klTakeEntry) and lives only in this closure: the page never sees it.
// The entry is called directly, never through call/apply or any other method a
// page could replace later, and no function of the page ever receives it.
//
// The script is written in parts, one a facility, that the build joins in the
// order of bridge/order.txt into the one script the program carries. This first
// part opens the closure that every other part shares and end.js closes.
(function () {
'use strict';

var w = window;
var flags = w.__klShellFlags || {};

// Take the entry first, whatever happens next, so that it never stays behind
// as a page global (a document that reuses an earlier window object).
var invoke = null;
// The carry-over page (served by the shell itself, never by the site) takes the entry on
// its own: it runs in the hub and in hidden readers that have no bridge.
var carryPage = w.location.protocol === 'korvelin:' && w.location.host === 'localhost' &&
  w.location.pathname === '/.shell/carry.html';
if (carryPage) return;
if (typeof w.__klTakeEntry === 'function') {
  try { invoke = w.__klTakeEntry(); } catch (e) { invoke = null; }
}
if (w.korvelinDesktop) return;  // this window kept its earlier bridge
if (typeof invoke !== 'function') return;  // not one of the shell's own pages

// What later page scripts could replace is taken now.
var P = w.Promise;
var U8 = w.Uint8Array;
var Err = w.Error;
var TypeErr = w.TypeError;
var URLCtor = w.URL;
var JSONParse = JSON.parse;
var JSONText = JSON.stringify;
var encodeComponent = w.encodeURIComponent;
var isArray = Array.isArray;
var isView = ArrayBuffer.isView;
var tagOf = Object.prototype.toString;
var freeze = Object.freeze;
var define = Object.defineProperty;
var apply = Reflect.apply;
var setT = w.setTimeout.bind(w);
var clearT = w.clearTimeout.bind(w);
var setI = w.setInterval.bind(w);
var clearI = w.clearInterval.bind(w);
var encoder = new w.TextEncoder();
var decoder = new w.TextDecoder();
