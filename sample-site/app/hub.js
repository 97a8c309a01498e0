// The sample hub: tries the facilities the shell offers and shows what they answer.
const desk = window.korvelinDesktop;
const $ = (id) => document.getElementById(id);
const show = (id, value) => { $(id).textContent = typeof value === 'string' ? value : JSON.stringify(value, null, 2); };
const guard = (fn) => async () => { try { await fn(); } catch (e) { show('out', String(e && e.message || e)); } };

if (!desk) {
  show('info', 'Not running inside the Korvelin desktop shell.');
} else {
  desk.info().then((info) => show('info', info), (e) => show('info', String(e)));
  $('summary').onclick = guard(async () => show('out', await desk.startLog.summary()));
  $('fullscreen').onclick = guard(async () => {
    if (document.fullscreenElement) await document.exitFullscreen();
    else await document.documentElement.requestFullscreen();
  });
  $('link').onclick = guard(() => window.open('https://korvelin.app/', '_blank'));
  $('open').onclick = guard(async () => {
    const picked = await desk.openDialog({ title: 'Open a file' });
    if (!picked || !picked.length) return;
    const path = Array.isArray(picked) ? picked[0] : picked;
    const bytes = new Uint8Array(await desk.readFile(path));
    show('file', `${path}\n${bytes.length} bytes\n` + new TextDecoder().decode(bytes.slice(0, 400)));
  });
  $('save').onclick = guard(async () => {
    const path = await desk.saveDialog({ title: 'Save a note', defaultPath: 'note.txt' });
    if (!path) return;
    await desk.writeFile(path, new TextEncoder().encode(`Saved by the sample hub at ${new Date().toISOString()}\n`));
    show('file', `saved ${path}`);
  });
  const launched = [];
  const note = (kind, items) => { launched.push(...items.map((i) => `${kind}: ${i}`)); show('launch', launched.join('\n') || '(nothing yet)'); };
  desk.launchFiles().then((f) => note('file', f));
  if (desk.links) desk.links.launch().then((l) => note('link', l)).catch(() => {});
  if (desk.windows && desk.windows.launchApps) desk.windows.launchApps().then((a) => note('app', a)).catch(() => {});
  desk.onOpenFiles && desk.onOpenFiles((f) => note('file', f));
  desk.links && desk.links.onOpen && desk.links.onOpen((l) => note('link', [].concat(l)));
  show('launch', '(nothing yet)');
}
