// Browser checks of the web screen: starts the real program (`vasquil serve`) in a scratch
// folder, drives Debian's Chromium through playwright-core, and runs every case against it.
// Usage: node screen_test.js <path of vasquil> <artifacts folder>
// Exits non-zero when any case fails; screenshots go to the artifacts folder.
'use strict';

const assert = require('assert');
const childProcess = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const CHROMIUM = '/usr/bin/chromium';
const PYTHON = '/usr/bin/python3';
const WAIT_MS = 60000;
const OVERALL_MS = 9 * 60 * 1000;
const CSV_HEADER = 'file,type,vendor,customer,invoice_number,date,date_on_document,due,due_on_document,total,notes,currency';
const XSS = '<img src=x onerror="window.__x=1">';
const STAMP = /^Corvalen \d{4}-\d{2}-\d{2} \d{4}\.(xlsx|csv|json)$/;
const CORPUS = path.join(__dirname, '..', '..', 'testdata', 'corpus');

const vasquil = process.argv[2];
const artifacts = process.argv[3] || path.join(process.cwd(), 'artifacts');
if (!vasquil || !fs.existsSync(vasquil)) {
  console.error('usage: node screen_test.js <path of vasquil> <artifacts folder>');
  process.exit(2);
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalen-screen-'));
const dirs = {
  work: path.join(scratch, 'work'),
  home: path.join(scratch, 'home'),
  profile: path.join(scratch, 'chromium-profile'),
  fixtures: path.join(scratch, 'fixtures'),
  saved: path.join(scratch, 'saved'),
};
for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true });
fs.mkdirSync(artifacts, { recursive: true });

// ---- Fixtures ---------------------------------------------------------------------------------

function fixture(name, body) {
  const p = path.join(dirs.fixtures, name);
  fs.writeFileSync(p, body);
  return p;
}

const files = {
  northwind: fixture('northwind-invoice.txt',
    'Northwind Traders\n\nINVOICE\nInvoice No: INV-1042\nDate: 3/7/24\nBill To: Harbor Bakery\n\n' +
    'Bread flour, 25 kg      40   $1,080.00\nDelivery                 1     $154.50\n\nTotal: $1,234.50\n'),
  blueridge: fixture('blue-ridge-invoice.txt',
    'Blue Ridge Office Supply\n\nINVOICE\nInvoice No: BR-20931\nDate: March 12, 2024\nBill To: Harbor Bakery\n\n' +
    'Printer paper, 10 reams     $62.40\nToner cartridge             $89.95\n\nTotal: $152.35\n'),
  acmeLower: fixture('acme-a.txt',
    'Acme Supplies Ltd\n\nINVOICE\nInvoice No: A-77\nDate: 3/7/24\nBill To: River Cafe\nTotal: $250.00\n'),
  acmeUpper: fixture('acme-b.txt',
    'ACME SUPPLIES LTD\n\nINVOICE\nInvoice No: a-77\nDate: March 9, 2024\nBill To: River Cafe\nTotal: $250.00\n'),
  third: fixture('cedar-pine-invoice.txt',
    'Cedar and Pine Hardware\n\nINVOICE\nInvoice No: CP-3310\nDate: 4/2/24\nBill To: Harbor Bakery\nTotal: $48.10\n'),
  xssName: fixture(XSS + '.txt',
    'Lakeside Utilities\n\nINVOICE\nInvoice No: LU-5\nDate: 5/1/24\nBill To: Harbor Bakery\nTotal: $90.00\n'),
  hidden: fixture('.DS_Store', 'not a document'),
};

// Folders for the picker, inside the scratch home folder the program sees.
fs.mkdirSync(path.join(dirs.home, 'Receipts', '2024'), { recursive: true });
fs.writeFileSync(path.join(dirs.home, 'Receipts', 'scan.pdf'), '%PDF-1.4\n%%EOF\n');
fs.writeFileSync(path.join(dirs.home, 'Receipts', 'notes.txt'), 'x');

// ---- The program ------------------------------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function get(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.setTimeout(2000, () => req.destroy(new Error('timeout')));
  });
}

let server = null;
let serverLog = '';

async function startServer() {
  const port = await freePort();
  const env = Object.assign({}, process.env, {
    HOME: dirs.home,
    CORVALEN_NO_OPEN_BROWSER: '1',
    CORVALEN_PACKS: '',
  });
  delete env.LOCALAPPDATA;
  delete env.CORVALEN_WORKSPACE;
  server = childProcess.spawn(vasquil, ['serve', '--port', String(port)], {
    cwd: dirs.work, env, stdio: ['ignore', 'pipe', 'pipe'],
  });
  server.stdout.on('data', (c) => { serverLog += c; });
  server.stderr.on('data', (c) => { serverLog += c; });
  const base = 'http://127.0.0.1:' + port;
  for (let i = 0; i < 150; i++) {
    if (server.exitCode !== null) throw new Error('vasquil serve exited early:\n' + serverLog);
    try {
      const r = await get(base + '/health');
      if (r.status === 200) return base;
    } catch (e) { /* not listening yet */ }
    await sleep(100);
  }
  throw new Error('vasquil serve did not answer /health:\n' + serverLog);
}

function stopServer() {
  return new Promise((resolve) => {
    if (!server || server.exitCode !== null || server.signalCode !== null) return resolve();
    const killer = setTimeout(() => { try { server.kill('SIGKILL'); } catch (e) { /* gone */ } }, 5000);
    server.once('exit', () => { clearTimeout(killer); resolve(); });
    server.kill('SIGTERM');
  });
}

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// ---- Page helpers -----------------------------------------------------------------------------

async function statusText(page) {
  return page.$eval('#status_line', (n) => n.textContent);
}

async function waitStatus(page, want) {
  try {
    await page.waitForFunction((t) => document.getElementById('status_line').querySelector('.status-text') &&
      document.getElementById('status_line').querySelector('.status-text').textContent === t, want, { timeout: WAIT_MS });
  } catch (e) {
    throw new Error('status line never read ' + JSON.stringify(want) + '; it reads ' + JSON.stringify(await statusText(page)));
  }
}

async function addFiles(page, list, rowsAfter) {
  await page.setInputFiles('#file_input', list);
  await waitStatus(page, 'Done. ' + rowsAfter + ' file(s) in the table.');
}

// The cells of every data row, as the page shows them.
async function tableRows(page) {
  return page.$$eval('#results_body tr.data-row', (trs) => trs.map((tr) => ({
    classes: tr.className,
    cells: Array.from(tr.cells).map((td) => td.textContent),
    tags: Array.from(tr.querySelectorAll('.tag')).map((t) => t.textContent),
  })));
}

const COL = { file: 0, type: 1, vendor: 2, customer: 3, number: 4, date: 5, due: 6, total: 7, notes: 8 };

// Removes the browser's save dialog so that saving takes the download road.
function noSaveDialog() {
  try { delete Window.prototype.showSaveFilePicker; } catch (e) { /* not there */ }
  try { delete window.showSaveFilePicker; } catch (e) { /* not there */ }
  Object.defineProperty(window, 'showSaveFilePicker', { value: undefined, configurable: true, writable: true });
}

// Answers /v1/parse from a list (uploads go one at a time, in order) instead of the program.
async function mockParse(page, answers) {
  const queue = answers.slice();
  await page.route('**/v1/parse**', async (route) => {
    const next = queue.shift();
    if (!next) return route.continue();
    await route.fulfill({
      status: next.status || 200,
      contentType: 'application/json',
      body: typeof next.body === 'string' ? next.body : JSON.stringify(next.body),
    });
  });
}

function parseAnswer(fields, extra) {
  return { body: Object.assign({ status: 'ok', fields: fields, raw_text: '', path: '/tmp/up/x.txt', preview_kind: 'text', warnings: [] }, extra || {}) };
}

async function download(page, buttonSelector) {
  const [dl] = await Promise.all([
    page.waitForEvent('download', { timeout: WAIT_MS }),
    page.click(buttonSelector),
  ]);
  const name = dl.suggestedFilename();
  const target = path.join(dirs.saved, name);
  await dl.saveAs(target);
  return { name, target };
}

// ---- Cases ------------------------------------------------------------------------------------

const cases = [];
function test(name, fn) { cases.push({ name, fn }); }

test('two plain-text invoices become two rows', async ({ page, base }) => {
  await page.goto(base + '/');
  assert.strictEqual(await page.$$eval('#results_body tr.data-row', (r) => r.length), 0);
  assert.strictEqual(await page.$eval('#btn_clear_table', (b) => b.disabled), true);
  await page.setInputFiles('#file_input', [files.northwind, files.blueridge, files.hidden]);
  await waitStatus(page, 'Done. 2 file(s) in the table.');
  const rows = await tableRows(page);
  assert.strictEqual(rows.length, 2);
  const [nw, br] = rows;
  assert.strictEqual(nw.cells[COL.file], 'northwind-invoice.txt');
  assert.strictEqual(nw.cells[COL.type], 'Invoice');
  assert.strictEqual(nw.cells[COL.vendor], 'Northwind Traders');
  assert.strictEqual(nw.cells[COL.number], 'INV-1042');
  assert.strictEqual(nw.cells[COL.date], '2024-03-07');
  assert.strictEqual(nw.cells[COL.due], '\u2014');
  // The total names the currency it is in.
  assert.strictEqual(nw.cells[COL.total], '1,234.50 USD');
  assert.strictEqual(br.cells[COL.file], 'blue-ridge-invoice.txt');
  assert.strictEqual(br.cells[COL.date], '2024-03-12');
  assert.deepStrictEqual(nw.tags, []);
  assert.strictEqual(await page.$eval('#btn_clear_table', (b) => b.disabled), false);
  await page.screenshot({ path: path.join(artifacts, 'screen-after-parse.png'), fullPage: true });

  await page.click('#results_body tr.data-row >> nth=0');
  await page.waitForSelector('#detail_panel:not([hidden])');
  assert.strictEqual(await page.$eval('#detail_title', (n) => n.textContent), 'northwind-invoice.txt');
  assert.match(await page.$eval('#preview_box', (n) => n.textContent), /Northwind Traders/);
  const fieldKeys = await page.$$eval('#fields_list dt', (d) => d.map((n) => n.textContent));
  assert.ok(fieldKeys.includes('invoice number'), fieldKeys.join(','));
  await page.screenshot({ path: path.join(artifacts, 'screen-detail.png'), fullPage: true });

  // The exports of the detail view: a build without their routes says so plainly; with them,
  // each ends in a saved file or its own failure message.
  const exportsBuilt = {
    md: await routeBuilt(base, 'GET', '/v1/markdown'),
    skill: await routeBuilt(base, 'POST', '/v1/skill'),
    train: await routeBuilt(base, 'POST', '/v1/train'),
  };
  await page.evaluate(noSaveDialog);
  const SAVED_OR_FAILED = /^(Saved .+ to your downloads\.|Could not build .+\.)$/;
  await page.click('#btn_md');
  if (exportsBuilt.md) {
    assert.match(await waitStatusMatch(page, SAVED_OR_FAILED), /^Saved northwind-invoice(-markdown\.zip|\.md) to your downloads\.$/);
  } else {
    await waitStatus(page, 'Markdown export is not available in this version of Corvalen.');
  }
  const prompts = [];
  page.on('dialog', (d) => { prompts.push([d.message(), d.defaultValue()]); d.accept(d.defaultValue()); });
  await page.click('#btn_skill');
  if (exportsBuilt.skill) {
    await waitStatusMatch(page, /^(Saved corvalen-docs-skill\.zip to your downloads\.|Could not build skill: .+\.)$/);
  } else {
    await waitStatus(page, 'Skill export is not available in this version of Corvalen.');
  }
  assert.deepStrictEqual(prompts, [
    ['Short skill name (letters and dashes):', 'corvalen-docs'],
    ['One-line description for your AI (when should it open this skill?):\n\nA clear sentence helps the AI use the skill at the right time.',
      'Reference material from the documents you read in Corvalen.'],
  ]);
  await page.click('#btn_train');
  if (exportsBuilt.train) {
    await waitStatusMatch(page, /^(Saved Corvalen \d{4}-\d{2}-\d{2} \d{4}\.jsonl to your downloads\.|Could not build training file: .+\.)$/);
  } else {
    await waitStatus(page, 'Training export is not available in this version of Corvalen.');
  }
  // An export the service refuses says why beside the document's panel.
  await mockRoute(page, '/v1/train', [{ status: 422, body: 'cannot read /docs/b.pdf: not a PDF\n' }]);
  await page.click('#btn_train');
  await waitStatus(page, 'Could not build training file: cannot read /docs/b.pdf: not a PDF.');
  assert.strictEqual(await page.$eval('#detail_error .error-sentence', (n) => n.textContent),
    'Could not build training file: cannot read /docs/b.pdf: not a PDF.');
});

test('files dropped on the zone, hidden files skipped', async ({ page, base }) => {
  await page.goto(base + '/');
  const items = [
    { name: 'dropped-a.txt', body: fs.readFileSync(files.northwind, 'utf8') },
    { name: '.DS_Store', body: 'not a document' },
    { name: 'dropped-b.txt', body: fs.readFileSync(files.blueridge, 'utf8') },
  ];
  await page.evaluate((list) => {
    const dt = new DataTransfer();
    for (const it of list) dt.items.add(new File([it.body], it.name, { type: 'text/plain' }));
    const zone = document.getElementById('drop_zone');
    zone.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, items);
  await waitStatus(page, 'Done. 2 file(s) in the table.');
  const rows = await tableRows(page);
  assert.deepStrictEqual(rows.map((r) => r.cells[COL.file]), ['dropped-a.txt', 'dropped-b.txt']);
  assert.strictEqual(rows[0].cells[COL.vendor], 'Northwind Traders');
  assert.strictEqual(await page.$eval('#drop_zone', (z) => z.classList.contains('dragging')), false);
});

test('medical fields send pack=medical', async ({ page, base }) => {
  const urls = [];
  page.on('request', (r) => { if (r.url().includes('/v1/parse')) urls.push(r.url()); });
  await page.goto(base + '/');
  await page.click('label.toggle');
  assert.strictEqual(await page.$eval('#medical_pack', (c) => c.checked), true);
  await addFiles(page, [files.northwind], 1);
  assert.strictEqual(urls.length, 1);
  assert.match(urls[0], /\/v1\/parse\?pack=medical$/);
});

test('bills with the same vendor, number and total are duplicates', async ({ page, base }) => {
  await page.goto(base + '/');
  await addFiles(page, [files.acmeLower, files.northwind, files.acmeUpper], 3);
  const rows = await tableRows(page);
  assert.strictEqual(rows[0].cells[COL.vendor], 'Acme Supplies Ltd');
  assert.strictEqual(rows[2].cells[COL.vendor], 'ACME SUPPLIES LTD');
  for (const i of [0, 2]) {
    assert.match(rows[i].classes, /\bduplicate\b/);
    assert.deepStrictEqual(rows[i].tags, ['Duplicate']);
  }
  assert.doesNotMatch(rows[1].classes, /\bduplicate\b/);
  const tip = await page.$eval('#results_body .tag', (t) => t.title);
  assert.strictEqual(tip, 'Same vendor, invoice number and total as another row');
  await page.screenshot({ path: path.join(artifacts, 'screen-duplicates.png') });
});

test('a day-first date stays as written; a duplicate needs a vendor or a date', async ({ page, base }) => {
  await mockParse(page, [
    parseAnswer({ document_type: 'receipt', total: '9.99', date: '25/12/2018' }),
    parseAnswer({ document_type: 'invoice', invoice_number: 'INV-1', total: '10.00' }),
    parseAnswer({ document_type: 'invoice', invoice_number: 'INV-1', total: '10.00' }),
    parseAnswer({ document_type: 'invoice', invoice_number: 'INV-2', total: '4.00', date: '2024-01-05' }),
    parseAnswer({ document_type: 'invoice', invoice_number: 'INV-2', total: '4.00', date: '2024-01-05' }),
  ]);
  await page.goto(base + '/');
  await addFiles(page, [files.northwind, files.blueridge, files.acmeLower, files.acmeUpper, files.third], 5);
  const rows = await tableRows(page);
  assert.strictEqual(rows[0].cells[COL.date], '25/12/2018');
  for (const i of [1, 2]) assert.doesNotMatch(rows[i].classes, /\bduplicate\b/, 'no vendor and no date: row ' + i);
  for (const i of [3, 4]) assert.deepStrictEqual(rows[i].tags, ['Duplicate']);
});

test('the screen\'s own date, type and bill rules', async ({ page, base }) => {
  await mockParse(page, [
    parseAnswer({ document_type: 'invoice', vendor: 'Acme', invoice_number: '9', total: '5.00', date: '3/7/24', due_date: 'March 7, 2024' }),
    parseAnswer({ document_type: 'letter', vendor: 'Acme', invoice_number: '9', total: '5.00', date: '7 March 2024' }),
    parseAnswer({ document_type: 'bank_statement', total: '1.00' }),
    parseAnswer({ document_type: 'touchstone' }),
    { status: 422, body: { error: 'file not found at /nowhere' } },
    parseAnswer({ document_type: 'receipt', total: '7.00' }, { preview_kind: 'image', preview_url: '/v1/preview?path=%2Ftmp%2Fphoto.png' }),
    parseAnswer({ document_type: 'receipt', total: '8.00' }, { preview_kind: 'image', preview_url: 'javascript:window.__x=1' }),
  ]);
  await page.goto(base + '/');
  await addFiles(page, [files.northwind, files.blueridge, files.acmeLower, files.acmeUpper, files.third,
    files.northwind, files.blueridge], 7);
  const rows = await tableRows(page);
  assert.strictEqual(rows[0].cells[COL.date], '2024-03-07');
  assert.strictEqual(rows[0].cells[COL.due], '2024-03-07');
  assert.doesNotMatch(rows[0].classes, /duplicate/, 'a letter is no bill, so no duplicate of it');
  assert.strictEqual(rows[1].cells[COL.date], '7 March 2024');
  assert.match(rows[1].classes, /not-bill/);
  assert.deepStrictEqual(rows[1].tags, ['Letter']);
  assert.match(rows[2].classes, /not-bill/);
  assert.deepStrictEqual(rows[2].tags, ['Bank statement']);
  assert.deepStrictEqual(rows[3].tags, ['Document']);
  // A file that could not be read has no type.
  assert.deepStrictEqual(rows[4].tags, ['Could not read this file']);
  assert.strictEqual(rows[4].cells[COL.type], '\u2014');
  assert.strictEqual(await page.$eval('#results_body tr.data-row:nth-child(5) .tag-error', (n) => n.title), 'file not found at /nowhere');
  assert.strictEqual(await page.$eval('#results_body tr.data-row:nth-child(1) td.empty', (n) => n.title), 'Not found in this document');
  await page.screenshot({ path: path.join(artifacts, 'screen-row-kinds.png') });
  await page.click('#results_body tr.data-row >> nth=4');
  // A plain sentence, the reader's own words behind "Details".
  assert.strictEqual(await page.$eval('#preview_box .error-sentence', (n) => n.textContent), 'Corvalen could not read this file.');
  assert.strictEqual(await page.$eval('#preview_box details', (n) => n.open), false);
  assert.strictEqual(await page.$eval('#preview_box details pre', (n) => n.textContent), 'file not found at /nowhere');
  assert.strictEqual(await page.$eval('#fields_list', (n) => n.textContent), 'No fieldsNothing was found in this document.');
  // A picture shows from the service's preview route, and from nowhere else.
  await page.click('#results_body tr.data-row >> nth=5');
  assert.strictEqual(await page.$eval('#preview_box img', (i) => i.getAttribute('src')), '/v1/preview?path=%2Ftmp%2Fphoto.png');
  await page.click('#results_body tr.data-row >> nth=6');
  assert.strictEqual(await page.$$eval('#preview_box img', (i) => i.length), 0);
  assert.strictEqual(await page.$eval('#preview_box', (n) => n.textContent), 'No preview available.');
});

test('detail view, remove with Undo, and the Undo button leaves after 10 seconds', async ({ page, base }) => {
  await page.clock.install();
  await page.goto(base + '/');
  await addFiles(page, [files.northwind, files.blueridge, files.third], 3);
  await page.click('#results_body tr.data-row >> nth=2');
  await page.waitForSelector('#detail_panel:not([hidden])');
  assert.strictEqual(await page.$eval('#detail_title', (n) => n.textContent), 'cedar-pine-invoice.txt');

  // Removing the second row keeps the third selected.
  await page.click('#results_body tr.data-row >> nth=1 >> button.remove-btn');
  await waitStatus(page, 'Removed from table.');
  let rows = await tableRows(page);
  assert.deepStrictEqual(rows.map((r) => r.cells[0]), ['northwind-invoice.txt', 'cedar-pine-invoice.txt']);
  assert.match(rows[1].classes, /\bselected\b/);
  assert.strictEqual(await page.$eval('#detail_panel', (n) => n.hidden), false);
  assert.strictEqual(await page.$eval('#btn_undo', (b) => b.title), 'Put the rows back in the table for a few seconds.');

  await page.click('#btn_undo');
  await waitStatus(page, 'Restored the table.');
  rows = await tableRows(page);
  assert.deepStrictEqual(rows.map((r) => r.cells[0]), ['northwind-invoice.txt', 'blue-ridge-invoice.txt', 'cedar-pine-invoice.txt']);
  assert.strictEqual(await page.$eval('#detail_panel', (n) => n.hidden), true);

  // Removing the selected row closes the view; the Undo button goes after 10 s, the message stays.
  await page.click('#results_body tr.data-row >> nth=0');
  await page.click('#results_body tr.data-row >> nth=0 >> button.remove-btn');
  await waitStatus(page, 'Removed from table.');
  assert.strictEqual(await page.$eval('#detail_panel', (n) => n.hidden), true);
  await page.clock.runFor(9000);
  assert.strictEqual(await page.$$eval('#btn_undo', (b) => b.length), 1);
  await page.clock.runFor(1500);
  assert.strictEqual(await page.$$eval('#btn_undo', (b) => b.length), 0);
  assert.strictEqual(await page.$eval('#status_line', (n) => n.textContent), 'Removed from table.');
  assert.strictEqual((await tableRows(page)).length, 2);

  // Clearing asks first, and names the unsaved table.
  await page.click('#btn_clear_table');
  await page.waitForSelector('#clear_confirm_backdrop:not([hidden])');
  assert.strictEqual(await page.$eval('#clear_confirm_msg', (n) => n.textContent),
    'Clear 2 files from the table? Save first if you still need them.');
  assert.strictEqual(await page.$eval('#clear_confirm_unsaved', (n) => n.hidden), false);
  await page.click('#btn_clear_keep');
  assert.strictEqual(await page.$eval('#clear_confirm_backdrop', (n) => n.hidden), true);
  await page.click('#btn_clear_table');
  await page.click('#btn_clear_confirm');
  await waitStatus(page, 'Table cleared. Drop the next batch in.');
  assert.strictEqual((await tableRows(page)).length, 0);
  assert.strictEqual(await page.$eval('#btn_clear_table', (b) => b.disabled), true);
  await page.click('#btn_undo');
  await waitStatus(page, 'Restored the table.');
  assert.strictEqual((await tableRows(page)).length, 2);
});

test('saving as Excel, CSV, JSON and copying', async ({ page, base, context }) => {
  await page.addInitScript(noSaveDialog);
  await page.goto(base + '/');
  await page.click('#btn_excel');
  await waitStatus(page, 'Add some files first.');
  await addFiles(page, [files.northwind, files.blueridge], 2);

  const xlsx = await download(page, '#btn_excel');
  assert.match(xlsx.name, STAMP);
  assert.ok(xlsx.name.endsWith('.xlsx'));
  await waitStatus(page, 'Saved ' + xlsx.name + ' to your downloads.');
  const check = [
    'import json, sys, warnings',
    'warnings.simplefilter("ignore")',
    'import openpyxl',
    'wb = openpyxl.load_workbook(sys.argv[1])',
    'ws = wb.active',
    'print(json.dumps({"title": ws.title, "rows": [[c.value for c in r] for r in ws.iter_rows()],',
    '  "types": [type(r[9].value).__name__ for r in ws.iter_rows(min_row=2)]}))',
  ].join('\n');
  const out = JSON.parse(childProcess.execFileSync(PYTHON, ['-c', check, xlsx.target], { encoding: 'utf8', timeout: 30000 }));
  assert.deepStrictEqual(out.rows[0], CSV_HEADER.split(','));
  assert.strictEqual(out.rows.length, 3);
  assert.strictEqual(out.rows[1][0], 'northwind-invoice.txt');
  assert.strictEqual(out.rows[1][5], '2024-03-07');
  assert.strictEqual(out.rows[1][9], 1234.5);
  assert.strictEqual(out.rows[2][9], 152.35);
  assert.strictEqual(out.rows[1][11], 'USD');
  assert.ok(['float', 'int'].includes(out.types[0]), 'total is a number cell: ' + out.types[0]);

  // A third row with a double quote and a lone carriage return, to see the CSV quoting.
  await mockParse(page, [parseAnswer({ document_type: 'receipt', vendor: 'Say "hi"', customer: 'Line one\rLine two', invoice_number: '=1+2', total: '3.50' })]);
  await addFiles(page, [files.third], 3);
  const csv = await download(page, '#btn_csv');
  assert.match(csv.name, STAMP);
  assert.ok(csv.name.endsWith('.csv'));
  const body = fs.readFileSync(csv.target, 'utf8');
  const lines = body.split('\r\n');
  assert.strictEqual(lines[0], CSV_HEADER);
  assert.strictEqual(lines.length, 4, 'header and three rows, CRLF between them and none at the end');
  assert.ok(!body.endsWith('\n'));
  assert.ok(!/[^\r]\n/.test(body), 'every line feed follows a carriage return');
  assert.ok(lines[1].startsWith('northwind-invoice.txt,Invoice,Northwind Traders,'), lines[1]);
  // The total is a plain number, its currency in the last column.
  assert.ok(lines[1].includes(',1234.50,'), lines[1]);
  assert.ok(lines[1].endsWith(',USD'), lines[1]);
  assert.ok(lines[3].includes(',"Say ""hi""","Line one\rLine two",\'=1+2,'), JSON.stringify(lines[3]));

  const json = await download(page, '#btn_json');
  assert.ok(json.name.endsWith('.json') && STAMP.test(json.name), json.name);
  const saved = JSON.parse(fs.readFileSync(json.target, 'utf8'));
  assert.strictEqual(saved.length, 3);
  assert.deepStrictEqual(Object.keys(saved[0]), ['file_name', 'path', 'status', 'fields', 'document_type', 'warnings', 'raw_text', 'total_amount', 'currency', 'notes']);
  assert.strictEqual(saved[0].total_amount, '1234.50');
  assert.strictEqual(saved[0].currency, 'USD');
  assert.strictEqual(saved[0].status, 'ok');
  assert.strictEqual(saved[0].fields.invoice_number, 'INV-1042');
  assert.match(saved[0].path, /api-uploads/);
  assert.match(saved[0].raw_text, /Northwind Traders/);

  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  await page.click('#btn_copy');
  await waitStatus(page, 'Copied 3 rows. Paste into any spreadsheet.');
  const clip = await page.evaluate(() => navigator.clipboard.readText());
  const clipLines = clip.split('\n');
  assert.strictEqual(clipLines[0], CSV_HEADER.split(',').join('\t'));
  assert.strictEqual(clipLines.length, 4);
  assert.strictEqual(clipLines[1].split('\t')[9], '1234.50');
});

test('a file not read, or read in part, is saved with what its row says', async ({ page, base }) => {
  await page.addInitScript(noSaveDialog);
  await page.goto(base + '/');
  await mockParse(page, [
    parseAnswer({ document_type: 'invoice', total: '319.00' }, { status: 'partial', warnings: ['page 2 was not read', 'a picture was not read'], total_amount: '319.00', currency: 'INR' }),
    { status: 422, body: { error: 'this file is empty (0 bytes)' } },
  ]);
  await addFiles(page, [files.northwind, files.blueridge], 2);
  const csv = await download(page, '#btn_csv');
  const lines = fs.readFileSync(csv.target, 'utf8').split('\r\n');
  assert.strictEqual(lines.length, 3);
  assert.ok(lines[1].endsWith(',319.00,Read in part: page 2 was not read; a picture was not read,INR'), lines[1]);
  assert.ok(lines[2].startsWith('blue-ridge-invoice.txt,'), lines[2]);
  assert.ok(lines[2].endsWith(',Could not read this file: this file is empty (0 bytes),'), lines[2]);
  const json = await download(page, '#btn_json');
  const saved = JSON.parse(fs.readFileSync(json.target, 'utf8'));
  assert.strictEqual(saved[0].status, 'partial');
  assert.deepStrictEqual(saved[0].warnings, ['page 2 was not read', 'a picture was not read']);
  assert.strictEqual(saved[1].status, 'failed');
  assert.strictEqual(saved[1].notes, 'Could not read this file: this file is empty (0 bytes)');
});

test('the save dialog: suggested name, one file type, and closing it saves nothing', async ({ page, base }) => {
  await page.addInitScript(() => {
    window.__saves = [];
    window.__abort = false;
    window.showSaveFilePicker = async (opts) => {
      if (window.__abort) throw new DOMException('closed', 'AbortError');
      const rec = { opts: JSON.parse(JSON.stringify(opts)), text: '' };
      window.__saves.push(rec);
      return {
        name: 'chosen.csv',
        createWritable: async () => ({
          write: async (blob) => { rec.text = await blob.text(); },
          close: async () => { rec.closed = true; },
        }),
      };
    };
  });
  await page.goto(base + '/');
  await addFiles(page, [files.northwind], 1);
  await page.click('#btn_csv');
  await waitStatus(page, 'Saved chosen.csv.');
  const saves = await page.evaluate(() => window.__saves);
  assert.strictEqual(saves.length, 1);
  assert.match(saves[0].opts.suggestedName, /^Corvalen \d{4}-\d{2}-\d{2} \d{4}\.csv$/);
  assert.deepStrictEqual(saves[0].opts.types, [{ description: 'CSV file', accept: { 'text/csv': ['.csv'] } }]);
  assert.ok(saves[0].closed);
  assert.ok(saves[0].text.startsWith(CSV_HEADER + '\r\n'));

  // The table now counts as saved, so clearing shows no unsaved note.
  await page.click('#btn_clear_table');
  assert.strictEqual(await page.$eval('#clear_confirm_unsaved', (n) => n.hidden), true);
  await page.click('#btn_clear_keep');

  await page.evaluate(() => { window.__abort = true; });
  await page.click('#btn_json');
  await sleep(300);
  assert.strictEqual(await page.evaluate(() => window.__saves.length), 1);
  assert.strictEqual(await page.$eval('#status_line', (n) => n.textContent), 'Saved chosen.csv.');
});

test('the original text shows a page break between pages, not a form feed', async ({ page, base }) => {
  await mockParse(page, [parseAnswer({ document_type: 'letter' }, {
    raw_text: 'Page one\n\f\nPage two\n\f\nPage three',
  })]);
  await page.goto(base + '/');
  await addFiles(page, [files.northwind], 1);
  await page.click('#results_body tr.data-row >> nth=0');
  await page.waitForSelector('#detail_panel:not([hidden])');
  assert.deepStrictEqual(await page.$$eval('#preview_box > *', (n) => n.map((x) => x.tagName + ':' + x.textContent)),
    ['PRE:Page one', 'HR:', 'PRE:Page two', 'HR:', 'PRE:Page three']);
  assert.doesNotMatch(await page.$eval('#preview_box', (n) => n.textContent), /\f/);
});

test('document texts are shown as text and run nothing', async ({ page, base }) => {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(base + '/');
  // The file name comes back from the real program.
  await addFiles(page, [files.xssName], 1);
  await mockParse(page, [parseAnswer({ document_type: 'invoice', vendor: XSS, customer: XSS, total: XSS }, {
    raw_text: XSS, status: 'failed', warnings: [XSS],
  })]);
  await addFiles(page, [files.northwind], 2);
  const rows = await tableRows(page);
  assert.strictEqual(rows[0].cells[COL.file], XSS + '.txt');
  assert.strictEqual(rows[1].cells[COL.vendor], XSS);
  assert.strictEqual(rows[1].cells[COL.customer], XSS);
  assert.deepStrictEqual(rows[1].tags, ['Could not read this file']);
  assert.strictEqual(await page.$eval('#results_body tr.data-row:nth-child(2) .tag-error', (n) => n.title), XSS);
  await page.click('#results_body tr.data-row >> nth=1');
  await page.waitForSelector('#detail_panel:not([hidden])');
  assert.strictEqual(await page.$eval('#preview_box', (n) => n.textContent), XSS);
  await page.click('#results_body tr.data-row >> nth=0');
  assert.strictEqual(await page.$eval('#detail_title', (n) => n.textContent), XSS + '.txt');
  await sleep(300);
  assert.strictEqual(await page.$$eval('main img, #status_line img', (n) => n.length), 0);
  assert.strictEqual(await page.evaluate(() => window.__x), undefined);

  // Nor does a query value reach the page as markup.
  await page.goto(base + '/?close_demo=' + encodeURIComponent(XSS) + '&demo=' + encodeURIComponent(XSS));
  await sleep(300);
  assert.strictEqual(await page.$$eval('main img', (n) => n.length), 0);
  assert.strictEqual(await page.evaluate(() => window.__x), undefined);
  assert.deepStrictEqual(errors, []);
});

test('demo modes fill the table without asking the service', async ({ page, base }) => {
  const v1 = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/v1/')) v1.push(r.url()); });
  await page.goto(base + '/?demo=1');
  await page.waitForSelector('#detail_panel:not([hidden])');
  let rows = await tableRows(page);
  assert.strictEqual(rows.length, 2);
  assert.strictEqual(rows[0].cells[COL.date], '2024-03-07');
  assert.strictEqual(rows[0].cells[COL.due], '2024-04-06');
  assert.match(rows[0].classes, /\bselected\b/);
  assert.strictEqual(await page.$eval('#detail_title', (n) => n.textContent), rows[0].cells[COL.file]);
  await page.screenshot({ path: path.join(artifacts, 'screen-demo.png'), fullPage: true });

  await page.goto(base + '/?close_demo=confirm');
  await page.waitForSelector('#clear_confirm_backdrop:not([hidden])');
  assert.strictEqual(await page.$eval('#clear_confirm_msg', (n) => n.textContent),
    'Clear 24 files from the table? Save first if you still need them.');
  rows = await tableRows(page);
  assert.strictEqual(rows[0].cells[COL.file], 'receipt_batch_01.pdf');
  assert.strictEqual(rows[23].cells[COL.file], 'receipt_batch_24.pdf');
  await page.screenshot({ path: path.join(artifacts, 'screen-clear-dialog.png') });

  await page.goto(base + '/?close_demo=cleared');
  await page.waitForSelector('#btn_undo');
  assert.strictEqual((await tableRows(page)).length, 0);
  assert.match(await page.$eval('#status_line', (n) => n.textContent), /cleared/);

  await page.goto(base + '/?close_demo=loaded');
  await page.waitForSelector('#detail_panel:not([hidden])');
  assert.strictEqual((await tableRows(page)).length, 24);
  await sleep(200);
  assert.deepStrictEqual(v1, []);
});

test('the folder and PDF picker', async ({ page, base }) => {
  await page.goto(base + '/');
  // The feature panels carry the openers; one is put on the page here.
  await page.evaluate(() => {
    const box = document.createElement('input');
    box.id = 't_folder';
    const b1 = document.createElement('button');
    b1.id = 't_browse_folder';
    b1.textContent = 'Browse';
    b1.setAttribute('data-browse-for', 't_folder');
    b1.setAttribute('data-browse-kind', 'folder');
    const b2 = b1.cloneNode(true);
    b2.id = 't_browse_pdf';
    b2.setAttribute('data-browse-kind', 'pdf');
    window.__changes = 0;
    box.addEventListener('change', () => { window.__changes++; });
    document.querySelector('main').append(box, b1, b2);
  });
  const home = fs.realpathSync(dirs.home);
  await page.click('#t_browse_folder');
  await page.waitForSelector('#browse_backdrop:not([hidden])');
  assert.strictEqual(await page.$eval('#browse_title', (n) => n.textContent), 'Pick a folder');
  await page.waitForFunction((h) => document.getElementById('browse_current_path').textContent === h, home, { timeout: WAIT_MS });
  await page.click('#browse_list button:text-is("Receipts/")');
  await page.waitForFunction((p) => document.getElementById('browse_current_path').textContent === p, home + '/Receipts', { timeout: WAIT_MS });
  const items = await page.$$eval('#browse_list > *', (n) => n.map((x) => x.textContent));
  assert.deepStrictEqual(items, ['2024/']);
  assert.strictEqual(await page.$eval('#browse_use', (b) => b.textContent + '|' + b.disabled), 'Use this folder|false');
  await page.click('#browse_use');
  assert.strictEqual(await page.$eval('#t_folder', (b) => b.value), home + '/Receipts');
  assert.strictEqual(await page.evaluate(() => window.__changes), 1);
  assert.strictEqual(await page.$eval('#browse_backdrop', (n) => n.hidden), true);

  // A PDF: the listing starts at the box's folder; "Use this file" waits for a pick.
  await page.click('#t_browse_pdf');
  await page.waitForFunction((p) => document.getElementById('browse_current_path').textContent === p, home + '/Receipts', { timeout: WAIT_MS });
  assert.strictEqual(await page.$eval('#browse_title', (n) => n.textContent), 'Pick a PDF');
  assert.strictEqual(await page.$eval('#browse_use', (b) => b.textContent + '|' + b.disabled), 'Use this file|true');
  await page.click('#browse_list button:text-is("scan.pdf")');
  assert.strictEqual(await page.$eval('#browse_picked', (n) => n.textContent), home + '/Receipts/scan.pdf');
  await page.click('#browse_use');
  assert.strictEqual(await page.$eval('#t_folder', (b) => b.value), home + '/Receipts/scan.pdf');

  // "Up" goes to the parent; "Cancel" leaves the box alone.
  await page.fill('#t_folder', home + '/Receipts/2024');
  await page.click('#t_browse_folder');
  await page.waitForFunction((p) => document.getElementById('browse_current_path').textContent === p, home + '/Receipts/2024', { timeout: WAIT_MS });
  assert.strictEqual(await page.$eval('#browse_list', (n) => n.textContent), 'No folders here.');
  await page.click('#browse_up');
  await page.waitForFunction((p) => document.getElementById('browse_current_path').textContent === p, home + '/Receipts', { timeout: WAIT_MS });
  await page.click('#browse_cancel');
  assert.strictEqual(await page.$eval('#t_folder', (b) => b.value), home + '/Receipts/2024');
});

// ---- Feature panels ---------------------------------------------------------------------------
// The panels front routes that arrive with other parts of the program. Each case asks the running
// program whether its route exists: an unbuilt route answers the plain 404 page, and the panel
// must then say its feature is not available; a built one is exercised for real.

const NOT_AVAILABLE = {
  taxpack: 'The tax-time pack is not available in this version of Corvalen.',
  budget: 'The budget from bank statements is not available in this version of Corvalen.',
  fill: 'Form filling is not available in this version of Corvalen.',
  profile: 'Saving your details is not available in this version of Corvalen.',
  watch: 'Watching a folder is not available in this version of Corvalen.',
  tidy: 'Tidying a folder is not available in this version of Corvalen.',
};
const DISCLAIMER = 'Totals to hand to your accountant. Corvalen adds up what it read; it doesn\'t decide what\'s deductible.';
const LAST_YEAR = new Date().getFullYear() - 1;

function request(base, method, route, body) {
  return new Promise((resolve, reject) => {
    const u = new URL(base + route);
    const req = http.request({ host: u.hostname, port: u.port, path: u.pathname + u.search, method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('timeout')));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// False when the program answers the route with its plain 404 page (the route is not built).
// The probes are requests that change nothing: an empty body fails the routes' own checks.
async function routeBuilt(base, method, route) {
  const r = await request(base, method, route, method === 'POST' ? '{}' : undefined);
  return !(r.status === 404 && r.body.trim() === '404 page not found');
}

// A picture of one panel, whole and clear of the sticky header, in a window tall enough for it.
async function shootPanel(page, id, name) {
  const size = page.viewportSize();
  const height = await page.$eval('#' + id, (n) => n.getBoundingClientRect().height);
  await page.setViewportSize({ width: size.width, height: Math.max(size.height, Math.ceil(height) + 240) });
  await page.$eval('#' + id, (n) => {
    const header = document.querySelector('.app-header');
    window.scrollTo(0, n.getBoundingClientRect().top + window.scrollY - header.offsetHeight - 16);
  });
  await page.$eval('#' + id, (n) => n.getBoundingClientRect().top);
  await (await page.$('#' + id)).screenshot({ path: path.join(artifacts, name) });
  await page.setViewportSize(size);
}

async function waitText(page, selector, want) {
  try {
    await page.waitForFunction(([s, t]) => {
      const n = document.querySelector(s);
      return n && n.textContent === t;
    }, [selector, want], { timeout: WAIT_MS });
  } catch (e) {
    const got = await page.$eval(selector, (n) => n.textContent).catch(() => '(missing)');
    throw new Error(selector + ' never read ' + JSON.stringify(want) + '; it reads ' + JSON.stringify(got));
  }
}

async function waitStatusMatch(page, re) {
  try {
    await page.waitForFunction((src) => {
      const n = document.querySelector('#status_line .status-text');
      return n && new RegExp(src).test(n.textContent);
    }, re.source, { timeout: WAIT_MS });
  } catch (e) {
    throw new Error('status line never matched ' + re + '; it reads ' + JSON.stringify(await statusText(page)));
  }
  return statusText(page);
}

// Answers one route from the test (a list of answers, the last one repeated) and records the
// JSON bodies the page sent.
async function mockRoute(page, route, answers) {
  const sent = [];
  const queue = answers.slice();
  await page.route('**' + route, async (r) => {
    const body = r.request().postData();
    sent.push(body ? JSON.parse(body) : null);
    const next = queue.length > 1 ? queue.shift() : queue[0];
    await r.fulfill({
      status: next.status || 200,
      contentType: next.status && next.status >= 400 ? 'text/plain; charset=utf-8' : 'application/json',
      body: typeof next.body === 'string' ? next.body : JSON.stringify(next.body),
    });
  });
  return sent;
}

function makeFolder(name, filesByName) {
  const d = path.join(scratch, name);
  fs.mkdirSync(d, { recursive: true });
  for (const [n, body] of Object.entries(filesByName)) fs.writeFileSync(path.join(d, n), body);
  return fs.realpathSync(d);
}

function receipt(vendor, number, date, total) {
  return vendor + '\n\nINVOICE\nInvoice No: ' + number + '\nDate: ' + date + '\nBill To: Harbor Bakery\n\nTotal: ' + total + '\n';
}

test('six panels below the drop zone, with their jump buttons and starting states', async ({ page, base }) => {
  await page.goto(base + '/');
  const ids = await page.$$eval('.panel', (n) => n.map((x) => x.id));
  assert.deepStrictEqual(ids, ['taxpack_panel', 'budget_panel', 'fill_panel', 'profile_panel', 'watch_panel', 'tidy_panel']);
  const order = await page.evaluate(() => {
    const a = document.getElementById('drop_zone');
    const b = document.getElementById('taxpack_panel');
    const c = document.querySelector('.results');
    return [a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING, b.compareDocumentPosition(c) & Node.DOCUMENT_POSITION_FOLLOWING];
  });
  assert.ok(order[0] && order[1], 'drop zone, panels, results');
  const jumps = await page.$$eval('nav.jumps button', (n) => n.map((b) => b.textContent + '|' + b.hidden));
  assert.deepStrictEqual(jumps, ['Tax-time pack|false', 'Budget from bank statements|false', 'Fill a form|false', 'My details|false']);
  assert.strictEqual(await page.$eval('#taxpack_year', (n) => n.value), String(LAST_YEAR));
  assert.strictEqual(await page.$eval('#taxpack_year', (n) => n.title), 'Calendar year to total (default: last year)');
  assert.strictEqual(await page.$eval('#budget_year', (n) => n.value), String(LAST_YEAR + 1));
  assert.strictEqual(await page.$eval('#budget_year', (n) => n.title), 'Calendar year for the budget');
  for (const id of ['btn_taxpack_save', 'btn_budget_save', 'btn_fill_apply', 'btn_watch_stop', 'btn_tidy_apply']) {
    assert.strictEqual(await page.$eval('#' + id, (b) => b.disabled), true, id + ' starts off');
  }
  assert.strictEqual(await page.$eval('#btn_tidy_undo', (b) => b.hidden), true);
  assert.strictEqual(await page.$eval('#fill_out_path', (b) => b.hidden), true);
  assert.strictEqual(await page.$eval('#prof_ssn', (b) => b.type), 'password');
  assert.strictEqual(await page.$eval('#prof_birth', (b) => b.placeholder), 'YYYY-MM-DD');
  // The watch panel asks for the status once when the page loads.
  const watchBuilt = await routeBuilt(base, 'GET', '/v1/watch/status');
  await waitText(page, '#watch_headline', watchBuilt ? 'Not watching a folder.' : NOT_AVAILABLE.watch);

  // Jumps put the cursor in the panel's first box.
  await page.click('#btn_budget_jump');
  assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'budget_folder');
  await page.click('#btn_fill_jump');
  assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'fill_form_path');

  // Every panel's first action asks for its box first.
  const empty = [
    ['#btn_taxpack_plan', 'Enter a folder path for the tax pack.'],
    ['#btn_budget_plan', 'Enter a folder path for the budget.'],
    ['#btn_fill_plan', 'Enter the full path to your form PDF.'],
    ['#btn_fill_apply', null],
    ['#btn_watch_start', 'Enter an Inbox folder path.'],
    ['#btn_tidy_plan', 'Enter a folder path to tidy.'],
  ];
  for (const [sel, want] of empty) {
    if (!want) continue;
    await page.click(sel);
    await waitStatus(page, want);
  }
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(artifacts, 'panels-page.png'), fullPage: true });
});

test('tax-time pack: preview, category, save and open against the program', async ({ page, base }) => {
  await page.goto(base + '/');
  const built = await routeBuilt(base, 'POST', '/v1/taxpack/plan');
  const folder = makeFolder('tax-receipts', {
    'northwind.txt': receipt('Northwind Traders', 'INV-1042', '3/7/' + LAST_YEAR, '$1,234.50'),
    'blue-ridge.txt': receipt('Blue Ridge Office Supply', 'BR-20931', 'March 12, ' + LAST_YEAR, '$152.35'),
    'cedar.txt': receipt('Cedar and Pine Hardware', 'CP-3310', '4/2/' + LAST_YEAR, '$48.10'),
    'note.txt': 'Remember to call the plumber about the sink.\n',
  });
  await page.fill('#taxpack_folder', folder);
  await page.click('#btn_taxpack_plan');
  if (!built) {
    await waitStatus(page, NOT_AVAILABLE.taxpack);
    assert.strictEqual(await page.$eval('#taxpack_headline', (n) => n.textContent), NOT_AVAILABLE.taxpack);
    assert.strictEqual(await page.$eval('#btn_taxpack_save', (b) => b.disabled), true);
    await shootPanel(page, 'taxpack_panel', 'panel-taxpack.png');
    return;
  }
  await waitStatusMatch(page, /^Preview ready \(\d+ ms\)\. Save when you want the workbook\.$/);
  assert.match(await page.$eval('#taxpack_headline', (n) => n.textContent), new RegExp('^' + LAST_YEAR + ': \\d+ documents'));
  assert.strictEqual(await page.$eval('#taxpack_disclaimer', (n) => n.textContent), DISCLAIMER);
  assert.strictEqual(await page.$eval('#taxpack_totals h3', (n) => n.textContent), 'By category');
  assert.strictEqual(await page.$eval('#taxpack_needs h3', (n) => n.textContent), 'Needs a look');
  const lines = await page.$$eval('#taxpack_totals li', (n) => n.map((x) => x.textContent));
  for (const l of lines) assert.match(l, /^.+ \u2014 -?\$[\d,]+\.\d\d$/);
  const rows = await page.$$eval('#taxpack_body tr', (trs) => trs.map((tr) => Array.from(tr.cells).map((c) => c.textContent)));
  assert.ok(rows.length >= 1, 'documents are listed');
  assert.strictEqual(await page.$eval('#taxpack_table_wrap', (n) => n.hidden), false);
  const files = rows.map((r) => r[4]);
  assert.ok(files.includes('northwind.txt'), files.join(','));
  const select = '#taxpack_body tr:nth-child(' + (files.indexOf('northwind.txt') + 1) + ') select';
  assert.strictEqual(await page.$eval(select, (s) => s.title), 'Change category; your choice is remembered for this vendor');
  assert.ok(await page.$eval(select, (s) => s.options.length) >= 13);
  assert.strictEqual(await page.$eval('#btn_taxpack_save', (b) => b.disabled), false);
  await shootPanel(page, 'taxpack_panel', 'panel-taxpack.png');

  // A file button hands the document's path to /v1/open; only a thrown request is reported.
  const [open] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/v1/open')),
    page.click('#taxpack_body tr:nth-child(' + (files.indexOf('northwind.txt') + 1) + ') .file-link'),
  ]);
  assert.deepStrictEqual(JSON.parse(open.postData()), { path: path.join(folder, 'northwind.txt') });
  await (await open.response()).finished();
  assert.match(await statusText(page), /^Preview ready/);

  // Another category for a vendor is saved and drawn from the new preview.
  const other = await page.$eval(select, (s) => Array.from(s.options).map((o) => o.value).find((v) => v !== s.value));
  await page.selectOption(select, other);
  await waitStatus(page, 'Category saved for this vendor.');
  assert.strictEqual(await page.$eval(select, (s) => s.value), other);

  // Another folder turns Save off; typing the first back does not turn it on.
  await page.fill('#taxpack_folder', folder + '-other');
  assert.strictEqual(await page.$eval('#btn_taxpack_save', (b) => b.disabled), true);
  await page.fill('#taxpack_folder', folder);
  assert.strictEqual(await page.$eval('#btn_taxpack_save', (b) => b.disabled), true);
  await page.click('#btn_taxpack_plan');
  await waitStatusMatch(page, /^Preview ready/);
  await page.click('#btn_taxpack_save');
  const saved = await waitStatusMatch(page, /^Pack saved: /);
  const xlsx = saved.slice('Pack saved: '.length);
  assert.ok(xlsx.endsWith('Tax pack ' + LAST_YEAR + '.xlsx'), xlsx);
  assert.ok(fs.existsSync(xlsx), xlsx);

  // A folder that does not exist: the headline says why in a plain sentence.
  await page.fill('#taxpack_folder', path.join(scratch, 'no-such-folder'));
  await page.click('#btn_taxpack_plan');
  const failed = await waitStatusMatch(page, /^Could not build tax pack: .+\.$/);
  assert.strictEqual(await page.$eval('#taxpack_headline .error-sentence', (n) => n.textContent), failed);
  assert.strictEqual(await page.$eval('#btn_taxpack_plan', (b) => b.disabled), false);
});

test('budget: preview and save against the program', async ({ page, base }) => {
  await page.goto(base + '/');
  const built = await routeBuilt(base, 'POST', '/v1/budget/plan');
  const folder = makeFolder('bank-statements', {
    'harbor-bank.csv': 'Date,Description,Amount,Balance\n' +
      (LAST_YEAR + 1) + '-01-04,GREENLEAF GROCERS,-82.16,917.84\n' +
      (LAST_YEAR + 1) + '-01-15,PAYROLL HARBOR BAKERY,1500.00,2417.84\n',
  });
  await page.fill('#budget_folder', folder);
  await page.click('#btn_budget_plan');
  if (!built) {
    await waitStatus(page, NOT_AVAILABLE.budget);
    assert.strictEqual(await page.$eval('#btn_budget_save', (b) => b.disabled), true);
    await shootPanel(page, 'budget_panel', 'panel-budget.png');
    return;
  }
  await waitStatus(page, 'Preview ready. Save when you want the workbook.');
  assert.match(await page.$eval('#budget_headline', (n) => n.textContent), new RegExp('^' + (LAST_YEAR + 1) + ': '));
  assert.strictEqual(await page.$eval('#budget_totals h3', (n) => n.textContent), 'By month and category');
  assert.strictEqual(await page.$eval('#budget_balance h3', (n) => n.textContent), 'Balance check');
  const balance = await page.$$eval('#budget_balance li', (n) => n.map((x) => x.textContent));
  assert.ok(balance.length >= 1, 'one line per check, or the note that there is none');
  await shootPanel(page, 'budget_panel', 'panel-budget.png');
  await page.click('#btn_budget_save');
  const saved = await waitStatusMatch(page, /^Budget saved: /);
  assert.ok(fs.existsSync(saved.slice('Budget saved: '.length)), saved);
  // Another folder turns Save off; the first one typed back leaves it off until a new preview.
  await page.fill('#budget_folder', folder + '/');
  assert.strictEqual(await page.$eval('#btn_budget_save', (b) => b.disabled), true);
  await page.fill('#budget_folder', folder);
  assert.strictEqual(await page.$eval('#btn_budget_save', (b) => b.disabled), true);
});

test('tidy: preview, apply and undo against the program', async ({ page, base }) => {
  await page.goto(base + '/');
  const built = await routeBuilt(base, 'POST', '/v1/tidy/plan');
  const folder = makeFolder('messy', {
    'scan-001.txt': receipt('Northwind Traders', 'INV-1042', '3/7/2024', '$1,234.50'),
    'scan-002.txt': receipt('Blue Ridge Office Supply', 'BR-20931', 'March 12, 2024', '$152.35'),
  });
  const before = fs.readdirSync(folder).sort();
  await page.fill('#tidy_folder', folder);
  await page.click('#btn_tidy_plan');
  if (!built) {
    await waitStatus(page, NOT_AVAILABLE.tidy);
    assert.strictEqual(await page.$eval('#btn_tidy_apply', (b) => b.disabled), true);
    await shootPanel(page, 'tidy_panel', 'panel-tidy.png');
    return;
  }
  await waitStatus(page, 'Plan ready. Nothing has moved.');
  assert.deepStrictEqual(fs.readdirSync(folder).sort(), before, 'a preview moves nothing');
  assert.strictEqual(await page.$eval('#btn_tidy_apply', (b) => b.disabled + '|' + b.title), 'false|Moves the files. Nothing is deleted; you can undo.');
  const groups = await page.$$eval('#tidy_groups details.group', (n) => n.map((d) => d.open + '|' + d.querySelector('.group-count').textContent));
  assert.ok(groups.length >= 1, 'a group per folder');
  for (const g of groups) assert.match(g, /^true\|(1 file|\d+ files)$/);
  await shootPanel(page, 'tidy_panel', 'panel-tidy.png');

  await page.click('#btn_tidy_apply');
  await waitStatusMatch(page, /^Moved (1 file|\d+ files)\. You can undo\.$/);
  assert.match(await page.$eval('#tidy_headline', (n) => n.textContent), / \u2014 moved\.$/);
  assert.strictEqual(await page.$eval('#btn_tidy_undo', (b) => b.hidden), false);
  assert.notDeepStrictEqual(fs.readdirSync(folder).sort(), before, 'the files moved');
  await shootPanel(page, 'tidy_panel', 'panel-tidy-applied.png');

  const plans = [];
  page.on('request', (r) => { if (r.url().endsWith('/v1/tidy/plan')) plans.push(JSON.parse(r.postData())); });
  await page.click('#btn_tidy_undo');
  await waitStatus(page, 'Every file put back.');
  await page.waitForFunction(() => !document.getElementById('btn_tidy_apply').disabled);
  assert.deepStrictEqual(plans, [{ folder }], 'undo builds a new preview of the same folder');
  assert.strictEqual(await page.$eval('#btn_tidy_undo', (b) => b.hidden), true);
  assert.deepStrictEqual(fs.readdirSync(folder).filter((n) => !n.startsWith('.corvalen-undo-')).sort(), before);
});

test('watch: start, status and stop against the program', async ({ page, base }) => {
  await page.goto(base + '/');
  const built = await routeBuilt(base, 'GET', '/v1/watch/status');
  const inbox = makeFolder('inbox', {});
  await page.fill('#watch_folder', inbox);
  await page.click('#btn_watch_start');
  if (!built) {
    await waitStatus(page, NOT_AVAILABLE.watch);
    await shootPanel(page, 'watch_panel', 'panel-watch.png');
    return;
  }
  await waitStatus(page, 'Watching folder.');
  await page.waitForFunction(() => document.getElementById('btn_watch_stop').disabled === false, null, { timeout: WAIT_MS });
  assert.strictEqual(await page.$eval('#btn_watch_start', (b) => b.disabled), true);
  assert.match(await page.$eval('#watch_headline', (n) => n.textContent), /^Watching/);
  await shootPanel(page, 'watch_panel', 'panel-watch.png');
  await page.click('#btn_watch_stop');
  await waitStatus(page, 'Watch stopped.');
  // The watch ends when it notices the stop; the 3-second asking goes on until then.
  await waitText(page, '#watch_headline', 'Not watching a folder.');
  assert.strictEqual(await page.$eval('#btn_watch_start', (b) => b.disabled), false);
  assert.strictEqual(await page.$eval('#btn_watch_stop', (b) => b.disabled), true);
  const asked = [];
  page.on('request', (r) => { if (r.url().endsWith('/v1/watch/status')) asked.push(r.url()); });
  await sleep(3500);
  assert.deepStrictEqual(asked, [], 'no more status requests once the watch is over');
});

test('forms and my details against the program', async ({ page, base }) => {
  await page.goto(base + '/');
  const profileBuilt = await routeBuilt(base, 'GET', '/v1/form/profile');
  const planBuilt = await routeBuilt(base, 'POST', '/v1/form/plan');
  await page.fill('#prof_name', 'Alex Rivera');
  await page.fill('#prof_email', 'alex@example.com');
  await page.fill('#prof_city', 'Springfield');
  await page.fill('#prof_ssn', '123-45-6789');
  await page.click('#btn_profile_save');
  if (!profileBuilt) {
    await waitStatus(page, NOT_AVAILABLE.profile);
    assert.strictEqual(await page.$eval('#profile_status', (n) => n.textContent), NOT_AVAILABLE.profile);
  } else {
    await waitStatus(page, 'Profile saved.');
    assert.strictEqual(await page.$eval('#profile_status', (n) => n.textContent), 'Saved.');
    // A fresh page loads the details when "My details" is pressed.
    await page.goto(base + '/');
    await page.click('#btn_profile_jump');
    await page.waitForFunction(() => document.getElementById('prof_name').value === 'Alex Rivera', null, { timeout: WAIT_MS });
    assert.strictEqual(await page.$eval('#prof_city', (n) => n.value), 'Springfield');
    assert.strictEqual(await page.$eval('#prof_ssn', (n) => n.value), '123-45-6789');
  }
  await shootPanel(page, 'profile_panel', 'panel-profile.png');

  const noForm = path.join(CORPUS, 'pdf-text', 'ocrmypdf-trivial.pdf');
  await page.fill('#fill_form_path', noForm);
  await page.click('#btn_fill_plan');
  if (!planBuilt) {
    await waitStatus(page, NOT_AVAILABLE.fill);
  } else {
    await waitStatusMatch(page, /^(This PDF has no fill-in boxes\. Corvalen can only fill forms that have them\.|Could not read form: .+\.)$/);
    assert.strictEqual(await page.$eval('#btn_fill_apply', (b) => b.disabled), true);
  }
  await shootPanel(page, 'fill_panel', 'panel-fill.png');
  if (!planBuilt) return;

  // A real form, copied first: the filled copy is written beside it.
  const formDir = makeFolder('form', {});
  const form = path.join(formDir, 'application.pdf');
  fs.copyFileSync(path.join(CORPUS, 'pdf-forms', 'qpdf-form-no-need-appearances.pdf'), form);
  await page.fill('#fill_form_path', form);
  await page.click('#btn_fill_plan');
  await waitStatus(page, 'Preview ready.');
  const labels = await page.$$eval('#fill_body tr', (trs) => trs.map((tr) => tr.cells[0].textContent));
  assert.ok(labels.length >= 1, 'a row per field');
  await page.fill('#fill_body tr:nth-child(1) input', 'Harbor Bakery');
  await page.click('#btn_fill_apply');
  await waitStatus(page, 'Filled copy written.');
  const line = await page.$eval('#fill_out_path', (n) => n.textContent);
  assert.ok(line.startsWith('Filled copy: '), line);
  const out = line.slice('Filled copy: '.length);
  assert.ok(fs.existsSync(out) && out !== form, out);
  await shootPanel(page, 'fill_panel', 'panel-fill-real.png');
});

test('the page fits narrow windows, shows the results when done, and says why a panel failed', async ({ page, base }) => {
  const before = page.viewportSize();
  for (const width of [390, 768, 1366]) {
    await page.setViewportSize({ width, height: 900 });
    await page.goto(base + '/');
    await addFiles(page, [files.northwind, files.blueridge], 2);
    // No sideways scrolling of the page itself.
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(wide <= 0, 'the page is ' + wide + ' px wider than a ' + width + ' px window');
    // The results are brought into view once the run is done.
    await page.waitForFunction(() => {
      const r = document.querySelector('.results').getBoundingClientRect();
      return r.top < window.innerHeight && r.bottom > 0;
    }, null, { timeout: WAIT_MS });
    await page.screenshot({ path: path.join(artifacts, 'screen-width-' + width + '.png') });
  }
  await page.setViewportSize(before);

  // A panel that fails says why, in the status line and in its headline.
  await mockRoute(page, '/v1/budget/plan', [{ status: 400, body: 'folder path required and must exist\n' }]);
  await mockRoute(page, '/v1/tidy/plan', [{ status: 422, body: 'open /t/x: permission denied\n' }]);
  await page.fill('#budget_folder', '/nowhere');
  await page.click('#btn_budget_plan');
  await waitStatus(page, 'Could not build budget: it is not a folder that exists.');
  assert.strictEqual(await page.$eval('#budget_headline .error-sentence', (n) => n.textContent), 'Could not build budget: it is not a folder that exists.');
  assert.strictEqual(await page.$eval('#budget_headline .error-details pre', (n) => n.textContent), 'folder path required and must exist');
  await page.fill('#tidy_folder', '/t');
  await page.click('#btn_tidy_plan');
  await waitStatus(page, 'Could not build tidy plan: Corvalen is not allowed to open it.');
  assert.strictEqual(await page.$eval('#tidy_headline .error-sentence', (n) => n.textContent), 'Could not build tidy plan: Corvalen is not allowed to open it.');
  assert.strictEqual(await page.$eval('#tidy_headline .error-details pre', (n) => n.textContent), 'open /t/x: permission denied');
  // A move that fails after a good preview keeps the preview and says why in the panel's error line.
  await mockRoute(page, '/v1/tidy/plan', [{ body: { headline: '2 files, 1 renamed', groups: [] } }]);
  await mockRoute(page, '/v1/tidy/apply', [{ status: 409, body: 'destination exists: /t/Bills/a.pdf\n' }]);
  await page.click('#btn_tidy_plan');
  await waitText(page, '#tidy_headline', '2 files, 1 renamed');
  await page.click('#btn_tidy_apply');
  await waitStatus(page, 'Could not tidy the folder: destination exists: /t/Bills/a.pdf.');
  assert.strictEqual(await page.$eval('#tidy_error .error-sentence', (n) => n.textContent), 'Could not tidy the folder: destination exists: /t/Bills/a.pdf.');
  assert.strictEqual(await page.$eval('#tidy_headline', (n) => n.textContent), '2 files, 1 renamed');
  await page.screenshot({ path: path.join(artifacts, 'panel-tidy-error.png') });
  await page.click('#btn_tidy_plan');
  await waitText(page, '#tidy_error', '');

  // A watch that cannot start says why beside its button, in a plain sentence with the
  // system's text behind "Details".
  await mockRoute(page, '/v1/watch/start', [{ status: 400, body: 'stat /x: no such file or directory\n' }]);
  await page.fill('#watch_folder', '/x');
  await page.click('#btn_watch_start');
  await waitStatus(page, 'Could not start watching /x: it does not exist.');
  assert.strictEqual(await page.$eval('#watch_headline .error-sentence', (n) => n.textContent), 'Could not start watching /x: it does not exist.');
  assert.strictEqual(await page.$eval('#watch_headline .error-details pre', (n) => n.textContent), 'stat /x: no such file or directory');
  await page.unroute('**/v1/watch/start');

  // The watch names its sheet; a form box shows the value the form already holds.
  await mockRoute(page, '/v1/watch/start', [{ body: { ok: true, folder: '/in' } }]);
  await mockRoute(page, '/v1/watch/status', [{ body: { running: true, folder: '/in', headline: 'Watching in: 0 files read today, 0 filed, 0 needs a look.',
    sheet: '/in/Corvalen sheet.xlsx', events: null } }]);
  await page.fill('#watch_folder', '/in');
  await page.click('#btn_watch_start');
  await waitText(page, '#watch_headline', 'Watching in: 0 files read today, 0 filed, 0 needs a look. Rows go to /in/Corvalen sheet.xlsx.');
  await mockRoute(page, '/v1/form/plan', [{ body: { rows: [
    { field: { id: '1', name: 'city', label: 'City', type: 'text', current_value: 'Springfield' }, answer: '', status: 'empty' },
    { field: { id: '2', name: 'name', label: 'Name', type: 'text', current_value: 'Old Name' }, answer: 'Ada Lovelace', status: 'filled', source: 'profile' },
  ] } }]);
  await page.fill('#fill_form_path', '/forms/f.pdf');
  await page.click('#btn_fill_plan');
  await waitStatus(page, 'Preview ready.');
  assert.deepStrictEqual(await page.$$eval('#fill_body input', (n) => n.map((i) => i.value)), ['Springfield', 'Ada Lovelace']);
});

test('panels draw the answers they are given, as text', async ({ page, base }) => {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const plan = {
    headline: XSS, disclaimer: DISCLAIMER, categories: ['Office & supplies', 'Travel', XSS],
    summary: { grand_total: {}, by_category: { USD: { Travel: 40213, 'Office & supplies': 214590, [XSS]: -5 }, EUR: { Meals: 100 } } },
    needs_look: [{ FileName: XSS + '.jpg', FullPath: '/x/' + XSS + '.jpg', Reason: 'no total found' }],
    documents: [{ Date: '2025-01-14', Vendor: XSS, Category: 'Travel', Total: '$402.13', FileName: 'a.pdf', FullPath: '/x/a.pdf' },
      { Date: '2025-02-01', Vendor: 'Unknown vendor', Category: 'Other', Total: '$1.00', FileName: 'b.pdf', FullPath: '/x/b.pdf' }],
  };
  const taxPlan = await mockRoute(page, '/v1/taxpack/plan', [{ body: plan }]);
  const taxCat = await mockRoute(page, '/v1/taxpack/category', [{ status: 422, body: 'unknown category "X"\n' },
    { body: Object.assign({}, plan, { documents: [Object.assign({}, plan.documents[0], { Category: 'Office & supplies' })] }) }]);
  const taxSave = await mockRoute(page, '/v1/taxpack/save', [{ body: { xlsx: '/x/Tax pack 2025/Tax pack 2025.xlsx' } }]);
  await page.goto(base + '/');
  await page.fill('#taxpack_folder', '  /x  ');
  await page.fill('#taxpack_year', '2025');
  await page.click('#btn_taxpack_plan');
  await waitStatusMatch(page, /^Preview ready/);
  assert.deepStrictEqual(taxPlan[0], { folder: '/x', year: 2025 });
  assert.strictEqual(await page.$eval('#taxpack_headline', (n) => n.textContent), XSS);
  // Every currency's lines, each sum in its own currency with thousands separators.
  assert.deepStrictEqual(await page.$$eval('#taxpack_totals li', (n) => n.map((x) => x.textContent)),
    ['Meals (EUR) \u2014 \u20ac1.00', XSS + ' (USD) \u2014 -$0.05', 'Office & supplies (USD) \u2014 $2,145.90',
      'Travel (USD) \u2014 $402.13']);
  // A document without a vendor offers no category choice.
  assert.strictEqual(await page.$$eval('#taxpack_body tr:nth-child(2) select', (n) => n.length), 0);
  assert.strictEqual(await page.$eval('#taxpack_body tr:nth-child(2) td:nth-child(3)', (n) => n.textContent), 'Other');
  assert.deepStrictEqual(await page.$$eval('#taxpack_needs li', (n) => n.map((x) => x.textContent)),
    [XSS + '.jpg \u2014 no total found']);
  const row = await page.$eval('#taxpack_body tr', (tr) => Array.from(tr.cells).map((c) => c.textContent));
  assert.deepStrictEqual([row[0], row[1], row[3], row[4]], ['2025-01-14', XSS, '$402.13', 'a.pdf']);
  await page.selectOption('#taxpack_body select', 'Office & supplies');
  await waitStatus(page, 'Could not save category: unknown category "X".');
  assert.strictEqual(await page.$eval('#taxpack_error .error-sentence', (n) => n.textContent), 'Could not save category: unknown category "X".');
  await page.selectOption('#taxpack_body select', 'Travel');
  await page.selectOption('#taxpack_body select', 'Office & supplies');
  await waitStatus(page, 'Category saved for this vendor.');
  assert.deepStrictEqual(taxCat[0], { folder: '/x', year: 2025, vendor: XSS, category: 'Office & supplies' });
  await page.click('#btn_taxpack_save');
  await waitStatus(page, 'Pack saved: /x/Tax pack 2025/Tax pack 2025.xlsx');
  // Without a folder in the box no category is sent, and the choice goes back.
  const catRequests = taxCat.length;
  await page.fill('#taxpack_folder', '');
  await page.selectOption('#taxpack_body select', 'Travel');
  assert.strictEqual(await page.$eval('#taxpack_body select', (s) => s.value), 'Office & supplies');
  await sleep(200);
  assert.strictEqual(taxCat.length, catRequests);
  await page.fill('#taxpack_folder', '/x');
  assert.deepStrictEqual(taxSave[0], { folder: '/x', year: 2025 });
  await page.fill('#taxpack_year', '');
  await page.click('#btn_taxpack_plan');
  await waitStatusMatch(page, /^Preview ready/);
  assert.strictEqual(taxPlan[taxPlan.length - 1].year, 0, 'an empty year box sends 0');

  // Budget: the month lines of every currency, each in its own.
  const budget = {
    headline: 'Budget headline', categories: ['Groceries', 'Housing'],
    summary: { left_over: { EUR: 5, USD: 7 }, month_category: { USD: { '2026-01': { Z: 1 } }, EUR: {
      '2026-02': { Housing: 145000, Groceries: 250 }, '2026-01': { Groceries: 48213 } } } },
    needs_look: null, balance_checks: [{ Result: 'a.csv: lines add up to the bank\'s closing balance.', file_name: 'a.csv' }],
    transactions: [{ Date: '2026-01-04', Description: XSS, Category: 'Groceries', Amount: '-\u20ac82.16', FileName: 'a.csv', FullPath: '/b/a.csv' }],
  };
  await mockRoute(page, '/v1/budget/plan', [{ body: budget }]);
  const budCat = await mockRoute(page, '/v1/budget/category', [{ body: Object.assign({}, budget, { balance_checks: null }) }]);
  await page.fill('#budget_folder', '/b');
  await page.click('#btn_budget_plan');
  await waitStatus(page, 'Preview ready. Save when you want the workbook.');
  assert.deepStrictEqual(await page.$$eval('#budget_totals li', (n) => n.map((x) => x.textContent)), [
    '2026-01 \u2014 Groceries (EUR) \u2014 \u20ac482.13', '2026-02 \u2014 Groceries (EUR) \u2014 \u20ac2.50',
    '2026-02 \u2014 Housing (EUR) \u2014 \u20ac1,450.00', '2026-01 \u2014 Z (USD) \u2014 $0.01']);
  assert.deepStrictEqual(await page.$$eval('#budget_needs li', (n) => n.map((x) => x.textContent)), ['Nothing flagged.']);
  assert.deepStrictEqual(await page.$$eval('#budget_balance li', (n) => n.map((x) => x.textContent)),
    ['a.csv: lines add up to the bank\'s closing balance.']);
  assert.strictEqual(await page.$eval('#budget_body select', (s) => s.title), 'Change category; your choice is remembered for this description');
  await page.selectOption('#budget_body select', 'Housing');
  await waitStatus(page, 'Category saved.');
  assert.deepStrictEqual(budCat[0], { folder: '/b', year: LAST_YEAR + 1, description: XSS, category: 'Housing' });
  assert.deepStrictEqual(await page.$$eval('#budget_balance li', (n) => n.map((x) => x.textContent)), ['No opening/closing balances to check.']);
  // Money out that was all transfers is said as such, not as no money out.
  const allTransfers = Object.assign({}, budget, {
    summary: { left_over: { USD: -1592303 }, money_out: { USD: 1592303 }, month_category: { USD: { '2026-01': {} } } } });
  await mockRoute(page, '/v1/budget/plan', [{ body: allTransfers }]);
  await page.click('#btn_budget_plan');
  await waitStatus(page, 'Preview ready. Save when you want the workbook.');
  assert.deepStrictEqual(await page.$$eval('#budget_totals li', (n) => n.map((x) => x.textContent)),
    ['No spending by category in this year: $15,923.03 went out as transfers.']);
  await page.unroute('**/v1/budget/plan');
  await mockRoute(page, '/v1/budget/plan', [{ body: budget }]);

  // Tidy: groups in sorted order without group_order, how each was chosen, unreadable files.
  const tidyPlans = await mockRoute(page, '/v1/tidy/plan', [{ body: { headline: '3 files, 0 renamed, 0 duplicates, nothing deleted', group_order: [],
    plan: { group_counts: { 'Statements/Bank': 1, 'Bills/Acme/2024': 2 }, how_decided: { 'Statements/Bank': XSS }, left_alone: 2 } } }]);
  const tidyApply = await mockRoute(page, '/v1/tidy/apply', [{ body: { headline: '3 files, 0 renamed, 0 duplicates, nothing deleted', moved: 3, undo_path: '/t/.corvalen-undo-1.json' } }]);
  const tidyUndo = await mockRoute(page, '/v1/tidy/undo', [{ status: 422, body: 'undo refused: cannot read\n' }, { body: { ok: true } }]);
  await page.fill('#tidy_folder', '/t');
  await page.click('#btn_tidy_plan');
  await waitStatus(page, 'Plan ready. Nothing has moved.');
  assert.deepStrictEqual(await page.$$eval('#tidy_groups > *', (n) => n.map((x) => x.textContent)), [
    'Bills/Acme/20242 filesType, vendor, and year from the document', 'Statements/Bank1 file' + XSS, '2 left alone (unreadable)']);
  assert.strictEqual(await page.$eval('#tidy_groups .group-how', (n) => n.title), 'How Corvalen chose this folder');
  await page.click('#btn_tidy_apply');
  await waitStatus(page, 'Moved 3 files. You can undo.');
  assert.deepStrictEqual(tidyApply, [{ folder: '/t' }]);
  assert.strictEqual(await page.$eval('#tidy_headline', (n) => n.textContent), '3 files, 0 renamed, 0 duplicates, nothing deleted \u2014 moved.');
  await page.click('#btn_tidy_undo');
  await waitStatus(page, 'Could not put the files back: undo refused: cannot read.');
  assert.strictEqual(await page.$eval('#tidy_error .error-sentence', (n) => n.textContent),
    'Could not put the files back: undo refused: cannot read.');
  assert.strictEqual(await page.$eval('#btn_tidy_undo', (b) => b.hidden), false);
  await page.click('#btn_tidy_undo');
  await waitStatus(page, 'Every file put back.');
  assert.deepStrictEqual(tidyUndo[1], { undo_path: '/t/.corvalen-undo-1.json' });
  await page.waitForFunction(() => !document.getElementById('btn_tidy_apply').disabled);
  assert.strictEqual(tidyPlans.length, 2, 'undo builds a new preview');
  await page.fill('#tidy_folder', '/elsewhere');
  assert.strictEqual(await page.$eval('#btn_tidy_apply', (b) => b.disabled + '|' + b.title), 'true|Preview first, so you can see where every file goes.');
  await page.click('#btn_tidy_apply', { force: true });
  assert.strictEqual(tidyApply.length, 1);

  await sleep(200);
  assert.strictEqual(await page.$$eval('main img', (n) => n.length), 0);
  assert.strictEqual(await page.evaluate(() => window.__x), undefined);
  assert.deepStrictEqual(errors, []);
});

test('fill a form: conflicts, sensitive rows, edits and the filled copy', async ({ page, base }) => {
  const rows = [
    { field: { id: 'f1', name: 'full_name', label: 'Full name', type: 'text' }, answer: 'Alex Rivera', source: 'your profile', status: 'filled' },
    { field: { id: 'f2', name: 'ssn', label: 'Social security number', tooltip: 'Your SSN', type: 'text' }, answer: '123-45-6789',
      source: 'your profile (sensitive)', sensitive: true, status: 'sensitive' },
    { field: { id: 'f3', name: 'email', label: '', type: 'text' }, answer: '', source: '', status: 'conflict',
      candidates: [{ value: 'a@example.com', source: 'a.pdf page 1' }, { value: 'b@example.com', source: 'your profile' }] },
    { field: { id: 'f4', name: '', label: '', type: 'text' }, answer: '', source: '', status: 'empty' },
  ];
  const plans = await mockRoute(page, '/v1/form/plan', [{ body: { form_path: '/abs/form.pdf', rows } },
    { body: { form_path: '/abs/plain.pdf', rows: null, no_fields: true, message: 'This PDF has no fill-in boxes. Corvalen can only fill forms that have them.' } }]);
  const applies = await mockRoute(page, '/v1/form/apply', [{ status: 422, body: 'boom\n' }, { body: { out_path: '/abs/form-filled.pdf', fields_written: 3 } }]);
  await page.goto(base + '/');
  await page.fill('#fill_form_path', ' form.pdf ');
  await page.fill('#fill_from_path', '/docs');
  await page.click('#btn_fill_plan');
  await waitStatus(page, 'Preview ready.');
  assert.deepStrictEqual(plans[0], { form: 'form.pdf', from: '/docs' });
  assert.strictEqual(await page.$eval('#fill_headline', (n) => n.textContent), 'Check every answer, then press Fill.');
  const drawn = await page.$$eval('#fill_body tr', (trs) => trs.map((tr) => ({
    label: tr.cells[0].textContent, tip: tr.cells[0].title, type: tr.querySelector('input').type,
    value: tr.querySelector('input').value, inputTip: tr.querySelector('input').title, source: tr.cells[2].textContent,
  })));
  assert.deepStrictEqual(drawn.map((d) => d.label), ['Full name', 'Social security number', 'email', 'f4']);
  assert.deepStrictEqual(drawn.map((d) => d.tip), ['Full name', 'Your SSN', 'email', 'f4']);
  assert.deepStrictEqual(drawn.map((d) => d.type), ['text', 'password', 'text', 'text']);
  assert.strictEqual(drawn[1].inputTip, 'Sensitive \u2014 only from your profile');
  assert.strictEqual(drawn[0].inputTip, 'You can edit before Fill');
  assert.deepStrictEqual(drawn.map((d) => d.source), ['your profile', 'your profile (sensitive)',
    'a@example.com (a.pdf page 1) \u00b7 b@example.com (your profile)', 'no answer found']);
  await shootPanel(page, 'fill_panel', 'panel-fill-preview.png');

  await page.fill('#fill_body tr:nth-child(3) input', 'a@example.com');
  await page.click('#btn_fill_apply');
  await waitStatus(page, 'Could not write filled copy: boom.');
  // Said beside the panel too, not only in the status line at the top.
  assert.strictEqual(await page.$eval('#fill_headline .error-sentence', (n) => n.textContent), 'Could not write filled copy: boom.');
  await page.click('#btn_fill_apply');
  await waitStatus(page, 'Filled copy written.');
  assert.strictEqual(applies[1].form, 'form.pdf');
  assert.strictEqual(applies[1].rows.length, 4);
  assert.strictEqual(applies[1].rows[2].answer, 'a@example.com');
  assert.deepStrictEqual(applies[1].rows[2].candidates, rows[2].candidates, 'rows go back as they came');
  assert.strictEqual(await page.$eval('#fill_out_path', (n) => n.hidden + '|' + n.textContent), 'false|Filled copy: /abs/form-filled.pdf');

  // A PDF without fields: the service's message, an empty table and Fill off.
  await page.fill('#fill_form_path', '/abs/plain.pdf');
  await page.click('#btn_fill_plan');
  await waitStatus(page, 'This PDF has no fill-in boxes. Corvalen can only fill forms that have them.');
  assert.strictEqual(await page.$eval('#fill_headline', (n) => n.textContent), 'This PDF has no fill-in boxes. Corvalen can only fill forms that have them.');
  assert.strictEqual(await page.$$eval('#fill_body tr', (n) => n.length), 0);
  assert.strictEqual(await page.$eval('#btn_fill_apply', (b) => b.disabled), true);
});

test('my details: loading fills the ten boxes, saving sends them in the profile shape', async ({ page, base }) => {
  const gets = [];
  let release = null;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/v1/form/profile', async (r) => {
    if (r.request().method() === 'GET') {
      if (gets.length === 0) await held;  // the first load takes its time
      gets.push(1);
      return r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ path: '/w/profile.json', profile: {
        name: 'Alex Rivera', email: 'alex@example.com', birth_date: '1990-04-02', address: { city: 'Springfield', postal_code: '01101' },
        sensitive: { ssn: '123-45-6789' }, extra: { pet: 'cat' } } }) });
    }
    gets.push(JSON.parse(r.request().postData()));
    return r.fulfill({ status: gets.length > 2 ? 200 : 500, contentType: 'text/plain', body: gets.length > 2 ? '{"ok":true,"path":"/w/profile.json"}' : 'disk full\n' });
  });
  await page.goto(base + '/');
  await page.click('#btn_profile_jump');
  await sleep(200);
  assert.strictEqual(await page.$eval('#btn_profile_save', (b) => b.disabled), true, 'no save before the details loaded');
  release();
  await page.waitForFunction(() => document.getElementById('prof_ssn').value === '123-45-6789');
  assert.strictEqual(await page.$eval('#btn_profile_save', (b) => b.disabled), false);
  gets.splice(0, gets.length, 1);  // one load, whatever asked for it
  const values = await page.$$eval('#profile_panel input', (n) => n.map((x) => x.id + '=' + x.value));
  assert.deepStrictEqual(values, ['prof_name=Alex Rivera', 'prof_email=alex@example.com', 'prof_phone=', 'prof_birth=1990-04-02',
    'prof_employer=', 'prof_street=', 'prof_city=Springfield', 'prof_state=', 'prof_zip=01101', 'prof_ssn=123-45-6789']);
  await page.fill('#prof_phone', '555-0100');
  await page.click('#btn_profile_save');
  await waitText(page, '#profile_status', 'Could not save: disk full.');
  await page.click('#btn_profile_save');
  await waitStatus(page, 'Profile saved.');
  assert.strictEqual(await page.$eval('#profile_status', (n) => n.textContent), 'Saved.');
  assert.deepStrictEqual(gets[2], { profile: {
    name: 'Alex Rivera', email: 'alex@example.com', phone: '555-0100', birth_date: '1990-04-02', employer: '',
    address: { street: '', city: 'Springfield', state: '', postal_code: '01101' }, sensitive: { ssn: '123-45-6789' } } });
});

test('my details load when their panel is shown, and a save keeps every stored answer', async ({ page, base }) => {
  if (!(await routeBuilt(base, 'GET', '/v1/form/profile'))) return;
  const stored = { name: 'Jane Roe', email: 'jane@example.org', address: { city: 'Springfield' },
    sensitive: { ssn: '987-65-4321', tax_id: 'T-9' }, extra: { passport: 'X1' } };
  const put = await request(base, 'POST', '/v1/form/profile', JSON.stringify({ profile: stored }));
  assert.strictEqual(put.status, 200, put.body);
  await page.goto(base + '/');
  // Scrolled to by hand, not by the header's button.
  await page.$eval('#profile_panel', (n) => n.scrollIntoView());
  await page.waitForFunction(() => document.getElementById('prof_name').value === 'Jane Roe', null, { timeout: WAIT_MS });
  assert.strictEqual(await page.$eval('#btn_profile_save', (b) => b.disabled), false);
  await page.fill('#prof_phone', '555-0100');
  await page.click('#btn_profile_save');
  await waitText(page, '#profile_status', 'Saved.');
  const got = JSON.parse((await request(base, 'GET', '/v1/form/profile')).body).profile;
  assert.deepStrictEqual(got, { name: 'Jane Roe', email: 'jane@example.org', phone: '555-0100', address: { city: 'Springfield' },
    extra: { passport: 'X1' }, sensitive: { ssn: '987-65-4321', tax_id: 'T-9' } });
  await request(base, 'POST', '/v1/form/profile', JSON.stringify({ profile: { name: '', email: '', phone: '',
    address: { city: '' }, sensitive: { ssn: '', tax_id: '' }, extra: { passport: '' } } }));
});

test('empty folder boxes are said beside their panel, a new budget clears the old figures, a text file as the form reads plainly', async ({ page, base }) => {
  await page.goto(base + '/');
  for (const [button, headline, sentence] of [
    ['#btn_taxpack_plan', '#taxpack_headline', 'Enter a folder path for the tax pack.'],
    ['#btn_budget_plan', '#budget_headline', 'Enter a folder path for the budget.'],
    ['#btn_tidy_plan', '#tidy_headline', 'Enter a folder path to tidy.'],
  ]) {
    await page.click(button);
    await waitText(page, headline, sentence);
    await waitStatus(page, sentence);
  }

  // The figures of one folder are gone once another is asked for, whatever its answer.
  const budget = {
    headline: 'First folder', categories: ['Groceries'],
    summary: { month_category: { USD: { '2026-01': { Groceries: 1200 } } } },
    needs_look: null, balance_checks: null,
    transactions: [{ Date: '2026-01-04', Description: 'Shop', Category: 'Groceries', Amount: '-$12.00', FileName: 'a.csv', FullPath: '/b/a.csv' }],
  };
  await mockRoute(page, '/v1/budget/plan', [{ body: budget }, { status: 400, body: 'stat /other: no such file or directory\n' }]);
  await page.fill('#budget_folder', '/first');
  await page.click('#btn_budget_plan');
  await waitStatus(page, 'Preview ready. Save when you want the workbook.');
  assert.strictEqual(await page.$$eval('#budget_body tr', (n) => n.length), 1);
  await page.fill('#budget_folder', '/other');
  await page.click('#btn_budget_plan');
  await waitStatus(page, 'Could not build budget: it does not exist.');
  assert.strictEqual(await page.$eval('#budget_headline .error-sentence', (n) => n.textContent), 'Could not build budget: it does not exist.');
  assert.strictEqual(await page.$$eval('#budget_body tr', (n) => n.length), 0, 'no transactions of the first folder');
  assert.strictEqual(await page.$eval('#budget_totals', (n) => n.textContent), '', 'no totals of the first folder');
  assert.strictEqual(await page.$eval('#btn_budget_save', (b) => b.disabled), true);
  await page.fill('#budget_folder', '');
  await mockRoute(page, '/v1/budget/plan', [{ body: budget }]);
  await page.fill('#budget_folder', '/first');
  await page.click('#btn_budget_plan');
  await waitStatus(page, 'Preview ready. Save when you want the workbook.');
  await page.fill('#budget_folder', '');
  await page.click('#btn_budget_plan');
  await waitText(page, '#budget_headline', 'Enter a folder path for the budget.');
  assert.strictEqual(await page.$$eval('#budget_body tr', (n) => n.length), 0, 'an empty box clears the figures too');
  await page.unroute('**/v1/budget/plan');

  // A text file given as the form, against the program: a plain headline, the reader's words
  // behind "Details".
  const notAForm = fixture('not-a-form.txt', 'This is a letter, not a form.\n');
  await page.fill('#fill_form_path', notAForm);
  await page.click('#btn_fill_plan');
  await waitStatus(page, 'Could not read form: ' + notAForm + ': unable to find trailer dictionary while recovering damaged file.');
  assert.strictEqual(await page.$eval('#fill_headline .error-sentence', (n) => n.textContent), 'Could not read form: it is not a PDF Corvalen can read.');
  assert.match(await page.$eval('#fill_headline .error-details pre', (n) => n.textContent), /trailer dictionary/);
});

test('a failed form preview forgets the answers planned for the form before', async ({ page, base }) => {
  await page.goto(base + '/');
  await mockRoute(page, '/v1/form/plan', [
    { body: { rows: [{ field: { id: '1', name: 'name', label: 'Name', type: 'text' }, answer: 'Ada', status: 'filled', source: 'profile' }] } },
    { status: 422, body: 'open /forms/other.pdf: no such file or directory\n' },
  ]);
  const applied = await mockRoute(page, '/v1/form/apply', [{ body: { out_path: '/forms/f (filled).pdf' } }]);
  await page.fill('#fill_form_path', '/forms/f.pdf');
  await page.click('#btn_fill_plan');
  await waitStatus(page, 'Preview ready.');
  assert.strictEqual(await page.$eval('#btn_fill_apply', (b) => b.disabled), false);
  await page.fill('#fill_form_path', '/forms/other.pdf');
  await page.click('#btn_fill_plan');
  await waitStatusMatch(page, /^Could not read form: /);
  assert.strictEqual(await page.$eval('#btn_fill_apply', (b) => b.disabled), true, 'Fill is off');
  assert.strictEqual(await page.$$eval('#fill_body tr', (n) => n.length), 0, 'no planned answers are left');
  await page.$eval('#btn_fill_apply', (b) => { b.disabled = false; b.click(); });
  await sleep(200);
  assert.deepStrictEqual(applied, [], 'nothing was written');
});

test('the table reads at 390, 768 and 1366 px, and the jump buttons show their panel titles', async ({ page, base }) => {
  const before = page.viewportSize();
  await mockParse(page, [
    parseAnswer({ vendor: 'Northwind Traders', customer: 'Harbor Bakery', invoice_number: 'INV-1042', date: '2024-03-07', total: '1234.50' }),
    parseAnswer({ vendor: 'Northwind Traders', customer: 'Harbor Bakery', invoice_number: 'INV-1042', date: '2024-03-07', total: '1234.50' }),
    { status: 422, body: { error: 'open /tmp/up/x.txt: permission denied' } },
  ]);
  await page.goto(base + '/');
  await addFiles(page, [files.northwind, files.blueridge, files.third], 3);
  const jumps = [['btn_taxpack_jump', 'taxpack_title'], ['btn_budget_jump', 'budget_title'], ['btn_fill_jump', 'fill_title'],
    ['btn_profile_jump', 'profile_title']];
  for (const width of [390, 768, 1366]) {
    await page.setViewportSize({ width, height: 800 });
    await page.$eval('.results', (n) => n.scrollIntoView());
    await sleep(150);
    const cells = await page.$$eval('#results_body tr.data-row', (trs) => trs.map((tr) =>
      Array.from(tr.cells).map((td) => Math.round(td.getBoundingClientRect().width))));
    for (const row of cells) {
      for (const [name, i] of [['File', 0], ['Vendor', 2], ['Customer', 3], ['Invoice no.', 4], ['Notes', 8]]) {
        assert.ok(row[i] >= 60, name + ' is ' + row[i] + ' px wide at ' + width + ' px');
      }
    }
    // Every note can be seen whole inside the window.
    const notes = await page.$$eval('#results_body .tag', (tags) => tags.map((t) => {
      const r = t.getBoundingClientRect();
      return { text: t.textContent, width: r.width, left: r.left, right: r.right, full: t.scrollWidth <= t.clientWidth + 1 };
    }));
    for (const want of ['Duplicate', 'Could not read this file']) {
      const n = notes.find((x) => x.text === want);
      assert.ok(n && n.width > 0 && n.left >= 0 && n.right <= width && n.full, want + ' is not seen whole at ' + width + ' px: ' + JSON.stringify(n));
    }
    await page.screenshot({ path: path.join(artifacts, 'table-width-' + width + '.png') });
    const header = await page.$eval('.app-header', (h) => ({ height: h.offsetHeight, sticky: getComputedStyle(h).position === 'sticky' }));
    if (width <= 760) assert.ok(!header.sticky, 'the header scrolls away at ' + width + ' px');
    for (const [button, title] of jumps) {
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.click('#' + button);
      await page.waitForFunction((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        const h = document.querySelector('.app-header');
        const cover = getComputedStyle(h).position === 'sticky' ? h.getBoundingClientRect().bottom : 0;
        return r.top >= cover - 1 && r.bottom <= window.innerHeight;
      }, title, { timeout: 5000 }).catch(async () => {
        const r = await page.$eval('#' + title, (n) => JSON.stringify(n.getBoundingClientRect()));
        throw new Error(title + ' is hidden after ' + button + ' at ' + width + ' px: ' + r + ', header ' + JSON.stringify(header));
      });
    }
    await sleep(500);  // the smooth scroll comes to rest
    await page.screenshot({ path: path.join(artifacts, 'jump-width-' + width + '.png') });
  }
  await page.setViewportSize(before);
});

test('watch: asks every 3 seconds while running and stops asking when it is not', async ({ page, base }) => {
  await page.clock.install();
  let running = false;
  let statusCalls = 0;
  const events = [
    { kind: 'read', file_name: 'a.pdf', summary_line: 'Read a.pdf: Acme invoice, $5.00, 2026-01-02. Added to the sheet.' },
    { kind: 'needs_look', file_name: 'b.jpg' },
    { kind: 'read', SummaryLine: XSS },
  ];
  await page.route('**/v1/watch/status', (r) => {
    statusCalls++;
    const body = running ? { running: true, folder: '/inbox', file_them: true, headline: '', events } : { running: false, events: [], headline: 'Not watching a folder.' };
    return r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  });
  const starts = await mockRoute(page, '/v1/watch/start', [{ status: 409, body: 'watch already running\n' }, { body: { ok: true, folder: '/inbox' } }]);
  await page.route('**/v1/watch/stop', (r) => { running = false; return r.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}\n' }); });
  await page.goto(base + '/');
  await page.waitForFunction(() => document.getElementById('watch_headline').textContent === 'Not watching a folder.');
  assert.strictEqual(statusCalls, 1, 'asked once when the page loads');
  await page.clock.runFor(7000);
  assert.strictEqual(statusCalls, 1, 'and not again while nothing runs');

  await page.fill('#watch_folder', '/inbox');
  await page.click('label.toggle:has(#watch_file_them)');
  await page.click('#btn_watch_start');
  await waitStatus(page, 'Could not start watching /inbox: watch already running.');
  running = true;
  await page.click('#btn_watch_start');
  await waitStatus(page, 'Watching folder.');
  assert.deepStrictEqual(starts[1], { folder: '/inbox', file_them: true });
  await page.waitForFunction(() => document.getElementById('watch_headline').textContent === 'Watching\u2026');
  const calls = statusCalls;
  assert.deepStrictEqual(await page.$$eval('#watch_events li', (n) => n.map((x) => x.textContent + '|' + x.title)), [
    XSS + '|' + XSS, 'b.jpg|b.jpg', 'Read a.pdf: Acme invoice, $5.00, 2026-01-02. Added to the sheet.|Read a.pdf: Acme invoice, $5.00, 2026-01-02. Added to the sheet.']);
  assert.strictEqual(await page.$eval('#btn_watch_start', (b) => b.disabled), true);
  assert.strictEqual(await page.$eval('#btn_watch_stop', (b) => b.disabled), false);
  await page.clock.runFor(3000);
  await sleep(300);
  assert.ok(statusCalls >= calls + 1, 'asked again after 3 seconds');

  await page.click('#btn_watch_stop');
  await waitStatus(page, 'Watch stopped.');
  assert.strictEqual(await page.$eval('#watch_headline', (n) => n.textContent), 'Not watching a folder.');
  assert.deepStrictEqual(await page.$$eval('#watch_events li', (n) => n.length), 0);
  const after = statusCalls;
  await page.clock.runFor(9000);
  await sleep(100);
  assert.strictEqual(statusCalls, after, 'the 3-second asking ended');
});

test('a build without the feature routes says so in every panel', async ({ page, base }) => {
  // Every feature route answers as the program does for a path nobody registered.
  await page.route(/\/v1\/(taxpack|budget|form|watch|tidy)\//, (r) => r.fulfill({
    status: 404, contentType: 'text/plain; charset=utf-8', body: '404 page not found\n' }));
  await page.goto(base + '/');
  await waitText(page, '#watch_headline', NOT_AVAILABLE.watch);
  const boxes = [['#taxpack_folder', '#btn_taxpack_plan', NOT_AVAILABLE.taxpack], ['#budget_folder', '#btn_budget_plan', NOT_AVAILABLE.budget],
    ['#fill_form_path', '#btn_fill_plan', NOT_AVAILABLE.fill], [null, '#btn_profile_save', NOT_AVAILABLE.profile],
    ['#watch_folder', '#btn_watch_start', NOT_AVAILABLE.watch], ['#tidy_folder', '#btn_tidy_plan', NOT_AVAILABLE.tidy]];
  for (const [box, button, message] of boxes) {
    if (box) await page.fill(box, '/somewhere');
    await page.click(button);
    await waitStatus(page, message);
  }
  assert.strictEqual(await page.$eval('#taxpack_headline', (n) => n.textContent), NOT_AVAILABLE.taxpack);
  assert.strictEqual(await page.$eval('#budget_headline', (n) => n.textContent), NOT_AVAILABLE.budget);
  assert.strictEqual(await page.$eval('#fill_headline', (n) => n.textContent), NOT_AVAILABLE.fill);
  assert.strictEqual(await page.$eval('#profile_status', (n) => n.textContent), NOT_AVAILABLE.profile);
  assert.strictEqual(await page.$eval('#tidy_headline', (n) => n.textContent), NOT_AVAILABLE.tidy);
  for (const id of ['btn_taxpack_save', 'btn_budget_save', 'btn_fill_apply', 'btn_tidy_apply']) {
    assert.strictEqual(await page.$eval('#' + id, (b) => b.disabled), true, id + ' stays off');
  }
  // "My details" finds nothing to load and says so beside its button.
  await page.reload();
  await page.click('#btn_profile_jump');
  await waitText(page, '#profile_status', NOT_AVAILABLE.profile);
  await page.fill('#taxpack_folder', '/somewhere');
  await page.click('#btn_taxpack_plan');
  await waitStatus(page, NOT_AVAILABLE.taxpack);
  await shootPanel(page, 'taxpack_panel', 'panel-not-available.png');
});

test('panel screenshot modes draw sample content and send nothing', async ({ page, base }) => {
  const v1 = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/v1/')) v1.push(r.url()); });
  await page.goto(base + '/?taxpack_demo=1');
  assert.strictEqual(await page.$eval('#taxpack_year', (n) => n.value), '2026');
  assert.strictEqual(await page.$$eval('#taxpack_totals li', (n) => n.length), 4);
  assert.strictEqual(await page.$$eval('#taxpack_needs li', (n) => n.length), 1);
  assert.strictEqual(await page.$eval('#taxpack_disclaimer', (n) => n.textContent), DISCLAIMER);
  assert.strictEqual(await page.$eval('#btn_taxpack_save', (b) => b.disabled), false);
  await shootPanel(page, 'taxpack_panel', 'panel-taxpack-demo.png');

  await page.goto(base + '/?budget_demo=1&folder=' + encodeURIComponent('/home/sam/' + XSS));
  assert.strictEqual(await page.$eval('#budget_folder', (n) => n.value), '/home/sam/' + XSS);
  assert.strictEqual(await page.$$eval('#budget_totals li', (n) => n.length), 2);
  assert.match(await page.$eval('#budget_balance li', (n) => n.textContent), /lines add up to the bank's closing balance\.$/);
  assert.strictEqual(await page.$eval('#btn_budget_save', (b) => b.disabled), false);
  const top = await page.$eval('#budget_panel', (n) => n.getBoundingClientRect().top);
  assert.ok(top >= 0 && top < 200, 'scrolled into view: ' + top);
  await shootPanel(page, 'budget_panel', 'panel-budget-demo.png');

  await page.goto(base + '/?watch_demo=1');
  assert.strictEqual(await page.$$eval('#watch_events li', (n) => n.length), 4);
  assert.strictEqual(await page.$eval('#btn_watch_stop', (b) => b.disabled), false);
  await page.click('#btn_watch_stop');
  await shootPanel(page, 'watch_panel', 'panel-watch-demo.png');

  for (const [mode, status, undo, moved] of [['1', 'Tidy preview demo (screenshot mode).', true, false],
    ['plan', 'Tidy preview demo (screenshot mode).', true, false], ['apply', 'Tidy applied (screenshot demo).', false, true],
    ['undo', 'Tidy undone (screenshot demo).', true, false]]) {
    await page.goto(base + '/?tidy_demo=' + mode);
    await waitStatus(page, status);
    assert.strictEqual(await page.$eval('#tidy_headline', (n) => n.textContent),
      '37 files, 9 renamed, 5 duplicates, nothing deleted' + (moved ? ' \u2014 moved.' : ''));
    assert.strictEqual(await page.$$eval('#tidy_groups details', (n) => n.length), 3);
    assert.strictEqual(await page.$eval('#tidy_groups .left-alone', (n) => n.textContent), '6 left alone (unreadable)');
    assert.strictEqual(await page.$eval('#btn_tidy_apply', (b) => b.disabled), false);
    assert.strictEqual(await page.$eval('#btn_tidy_undo', (b) => b.hidden), undo);
    if (mode === 'apply') await shootPanel(page, 'tidy_panel', 'panel-tidy-demo.png');
  }
  await sleep(200);
  assert.deepStrictEqual(v1, []);
  assert.strictEqual(await page.evaluate(() => window.__x), undefined);
});

// ---- Running ----------------------------------------------------------------------------------

test('a busy service: the file is sent again after its Retry-After, never shown as unreadable', async ({ page, base }) => {
  let busy = 2;
  await page.route('**/v1/parse**', async (route) => {
    if (busy-- > 0) {
      return route.fulfill({ status: 503, headers: { 'Retry-After': '1' }, contentType: 'text/plain; charset=utf-8',
        body: 'service busy: too many documents being read at once\n' });
    }
    return route.continue();
  });
  await page.goto(base + '/');
  await page.setInputFiles('#file_input', [files.northwind]);
  await waitStatusMatch(page, /^The service is busy; sending northwind-invoice\.txt again in 1 s/);
  await waitStatus(page, 'Done. 1 file(s) in the table.');
  const rows = await tableRows(page);
  assert.strictEqual(rows[0].cells[COL.vendor], 'Northwind Traders');
  assert.ok(!rows[0].tags.includes('Could not read this file'), rows[0].tags.join(','));
  await page.unroute('**/v1/parse**');

  // A stopping service: the row says the file was not read and what to do, no field is "not
  // found", and the status line does not say "Done".
  await page.route('**/v1/parse**', (route) => route.fulfill({ status: 503, headers: { 'Retry-After': '0' },
    contentType: 'text/plain; charset=utf-8', body: 'the service is stopping\n' }));
  await page.setInputFiles('#file_input', [files.blueridge]);
  await waitStatus(page, '1 of 1 file(s) not read; the table says why. 2 file(s) in the table.');
  const rows2 = await tableRows(page);
  assert.deepStrictEqual(rows2[1].tags, ['The service stopped before this file was read']);
  assert.strictEqual(rows2[1].cells[COL.type], '\u2014');
  const titles = await page.$$eval('#results_body tr.data-row:nth-child(2) td.empty', (tds) => tds.map((t) => t.title));
  assert.strictEqual(titles.length, 7);
  for (const t of titles) assert.strictEqual(t, 'This file was not read');
  const tip = await page.$eval('#results_body tr.data-row:nth-child(2) .tag-error', (t) => t.title);
  assert.strictEqual(tip, 'Start Corvalen again and add it again.');
  await page.unroute('**/v1/parse**');
});

test('a file read in part keeps its fields and says what was not read', async ({ page, base }) => {
  const warning = 'page 2 could not be read: content stream 7 0 R could not be read (unknown filter)';
  await mockParse(page, [parseAnswer({ document_type: 'invoice', vendor: 'Potato Farm', total: '12.00' },
    { status: 'partial', warnings: [warning] })]);
  await page.goto(base + '/');
  await addFiles(page, [files.northwind], 1);
  const rows = await tableRows(page);
  assert.strictEqual(rows[0].cells[COL.vendor], 'Potato Farm');
  assert.deepStrictEqual(rows[0].tags, ['Read in part']);
  assert.doesNotMatch(rows[0].classes, /has-error/);
  assert.strictEqual(await page.$eval('#results_body tr.data-row .tag-partial', (t) => t.title), warning);
  assert.strictEqual(await page.$eval('#results_body tr.data-row td.empty', (t) => t.title),
    'Not found in the part of this document that was read');
  await page.click('#results_body tr.data-row >> nth=0');
  await page.waitForSelector('#detail_panel:not([hidden])');
  assert.strictEqual(await page.$eval('#fields_list .fields-note', (n) => n.textContent), 'Read in part: ' + warning);
});

test('byte-identical files are duplicates whatever was read from them', async ({ page, base }) => {
  const body = 'Corner Cafe\nThank you for your visit\nFlat white 4.50\n';
  const a = fixture('cafe-copy-1.txt', body);
  const b = fixture('cafe-copy-2.txt', body);
  const c = fixture('cafe-other.txt', body + 'Croissant 3.00\n');
  await page.goto(base + '/');
  await addFiles(page, [a, c, b], 3);
  const rows = await tableRows(page);
  for (const i of [0, 2]) {
    assert.match(rows[i].classes, /\bduplicate\b/, rows[i].cells[COL.file]);
    assert.ok(rows[i].tags.includes('Duplicate'), rows[i].tags.join(','));
  }
  assert.doesNotMatch(rows[1].classes, /\bduplicate\b/);
  const tip = await page.$eval('#results_body tr.duplicate .tag-dup', (t) => t.title);
  assert.strictEqual(tip, 'The same file (byte for byte) as another row');
});

test('a new tax pack or tidy preview clears the old folder\'s figures first', async ({ page, base }) => {
  await page.goto(base + '/');
  const pack = {
    headline: 'First folder: 1 document', disclaimer: 'Not tax advice.', categories: ['Office'],
    summary: { by_category: { USD: { Office: 10 } } }, needs_look: [{ file_name: 'x.pdf', full_path: '/f/x.pdf', reason: 'no date' }],
    documents: [{ date: '2025-01-02', vendor: 'Paper Co', category: 'Office', total: '$10.00', file_name: 'a.pdf', full_path: '/f/a.pdf' }],
  };
  await mockRoute(page, '/v1/taxpack/plan', [{ body: pack }, { status: 400, body: 'stat /other: no such file or directory\n' }]);
  await page.fill('#taxpack_folder', '/first');
  await page.click('#btn_taxpack_plan');
  await waitStatusMatch(page, /^Preview ready/);
  assert.strictEqual(await page.$$eval('#taxpack_body tr', (n) => n.length), 1);
  await page.fill('#taxpack_folder', '/other');
  await page.click('#btn_taxpack_plan');
  await waitStatusMatch(page, /^Could not build tax pack/);
  assert.strictEqual(await page.$$eval('#taxpack_body tr', (n) => n.length), 0, 'no documents of the first folder');
  for (const id of ['taxpack_totals', 'taxpack_needs', 'taxpack_disclaimer']) {
    assert.strictEqual(await page.$eval('#' + id, (n) => n.textContent), '', id);
  }
  assert.strictEqual(await page.$eval('#btn_taxpack_save', (b) => b.disabled), true);
  await page.unroute('**/v1/taxpack/plan');

  const plan = { headline: '3 files, 1 renamed', group_order: ['Bills'], plan: { group_counts: { Bills: 3 }, how_decided: {} } };
  await mockRoute(page, '/v1/tidy/plan', [{ body: plan }, { status: 400, body: 'stat /other: no such file or directory\n' }]);
  await page.fill('#tidy_folder', '/first');
  await page.click('#btn_tidy_plan');
  await waitStatus(page, 'Plan ready. Nothing has moved.');
  assert.strictEqual(await page.$$eval('#tidy_groups details', (n) => n.length), 1);
  await page.fill('#tidy_folder', '/other');
  await page.click('#btn_tidy_plan');
  await waitStatusMatch(page, /^Could not build tidy plan/);
  assert.strictEqual(await page.$$eval('#tidy_groups details', (n) => n.length), 0, 'no groups of the first folder');
  assert.strictEqual(await page.$eval('#btn_tidy_apply', (b) => b.disabled), true);
  await page.unroute('**/v1/tidy/plan');
});

test('at 390 px the budget\'s category boxes and file names read whole', async ({ page, base }) => {
  const before = page.viewportSize();
  const budget = {
    headline: 'Budget 2019', categories: ['Income', 'Groceries', 'Transport'],
    summary: { month_category: { USD: { '2019-04': { Income: 2500 } } } }, needs_look: null, balance_checks: null,
    transactions: [{ Date: '2019-04-01', Description: 'Salary from Harbor Bakery', Category: 'Income', Amount: '$2,500.00',
      FileName: '2019-04 checking statement.csv', FullPath: '/b/2019-04 checking statement.csv' }],
  };
  await mockRoute(page, '/v1/budget/plan', [{ body: budget }]);
  await page.setViewportSize({ width: 390, height: 800 });
  await page.goto(base + '/');
  await page.fill('#budget_folder', '/b');
  await page.click('#btn_budget_plan');
  await waitStatus(page, 'Preview ready. Save when you want the workbook.');
  const seen = await page.$eval('#budget_body tr', (tr) => {
    const sel = tr.querySelector('select');
    const file = tr.querySelector('td .file-link');
    const probe = document.createElement('span');
    probe.style.font = getComputedStyle(sel).font;
    probe.textContent = sel.options[sel.selectedIndex].text;
    document.body.appendChild(probe);
    const textWidth = probe.getBoundingClientRect().width;
    probe.remove();
    return { select: sel.getBoundingClientRect().width, textWidth, fileWhole: file.scrollWidth <= file.clientWidth + 1,
      fileCell: file.parentElement.scrollWidth <= file.parentElement.clientWidth + 1, right: tr.getBoundingClientRect().right };
  });
  assert.ok(seen.select >= seen.textWidth + 30, 'the category box shows its choice whole: ' + JSON.stringify(seen));
  assert.ok(seen.fileWhole && seen.fileCell, 'the file name is not cut: ' + JSON.stringify(seen));
  assert.ok(seen.right <= 390, 'the line fits the window: ' + JSON.stringify(seen));
  await shootPanel(page, 'budget_panel', 'budget-390.png');
  await page.unroute('**/v1/budget/plan');
  await page.setViewportSize(before);
});

test('the skill and training buttons say they take the whole table, and name what was left out', async ({ page, base }) => {
  await page.addInitScript(noSaveDialog);
  const words = [];
  for (let i = 0; i < 120; i++) words.push('word' + i);
  const long = fixture('long-letter.txt', 'Dear customer,\n' + words.join(' ') + '\nKind regards\n');
  await page.goto(base + '/');
  await addFiles(page, [files.northwind, long], 2);
  await page.click('#results_body tr.data-row:nth-child(1) td.file');
  await page.waitForSelector('#detail_panel:not([hidden])');
  assert.strictEqual(await page.$eval('#btn_train', (b) => b.textContent), 'Save training file of all 2 files in the table');
  assert.strictEqual(await page.$eval('#btn_skill', (b) => b.textContent), 'Make AI skill from all 2 files in the table');
  const saved = await download(page, '#btn_train');
  assert.ok(saved.name.endsWith('.jsonl'), saved.name);
  const status = await waitStatusMatch(page, /Left out: northwind-invoice\.txt \(too short for a training line: \d+ words, 50 needed\)\./);
  assert.match(await page.$eval('#detail_error', (n) => n.textContent), /northwind-invoice\.txt \(too short for a training line/);
  // One count: the screen's number of words is the one `train` gives for the same file.
  const cli = childProcess.spawnSync(vasquil, ['train', '-q', '-o', path.join(os.tmpdir(), 'corvalen-count-' + process.pid + '.jsonl'), files.northwind], { encoding: 'utf8' });
  const told = /too short for a training line: (\d+) words/.exec(cli.stderr);
  assert.ok(told, 'train says the count: ' + cli.stderr);
  assert.ok(status.includes('too short for a training line: ' + told[1] + ' words'), status + ' / ' + cli.stderr);

  // A file with the same bytes as one in the table is in the training file once, and the panel says so.
  const copy = fixture('long-letter-copy.txt', fs.readFileSync(long, 'utf8'));
  await addFiles(page, [copy], 3);
  const again = await download(page, '#btn_train');
  const lines = fs.readFileSync(again.target, 'utf8').split('\n').filter((l) => l !== '');
  assert.strictEqual(lines.length, 1, 'one line for the text both files hold: ' + lines.length);
  await waitStatusMatch(page, /long-letter-copy\.txt \(the same bytes as long-letter\.txt, whose text is in the file once\)/);
});

async function main() {
  let context = null;
  let failed = 0;
  const overall = setTimeout(() => {
    console.error('screen_test: gave up after ' + OVERALL_MS / 1000 + ' s');
    if (server) { try { server.kill('SIGKILL'); } catch (e) { /* gone */ } }
    process.exit(1);
  }, OVERALL_MS);
  try {
    const base = await startServer();
    context = await chromium.launchPersistentContext(dirs.profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--no-first-run', '--disable-quic'],
      acceptDownloads: true,
      downloadsPath: dirs.saved,
      viewport: { width: 1366, height: 768 },
      colorScheme: 'dark',
    });
    for (const c of cases) {
      const page = await context.newPage();
      page.setDefaultTimeout(WAIT_MS);
      try {
        await c.fn({ page, base, context });
        console.log('ok - ' + c.name);
      } catch (err) {
        failed++;
        console.error('FAIL - ' + c.name + '\n' + (err && err.stack ? err.stack : err));
        const shot = path.join(artifacts, 'failed-' + c.name.replace(/[^a-z0-9]+/gi, '-').toLowerCase() + '.png');
        await page.screenshot({ path: shot, fullPage: true }).catch(() => {});
      } finally {
        await context.clearPermissions().catch(() => {});
        await page.close().catch(() => {});
      }
    }
  } catch (err) {
    failed++;
    console.error('screen_test: ' + (err && err.stack ? err.stack : err));
  } finally {
    if (context) await context.close().catch(() => {});
    await stopServer();
    clearTimeout(overall);
    if (failed > 0 && serverLog) console.error('--- vasquil output ---\n' + serverLog.slice(-4000));
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  console.log(failed === 0 ? 'screen_test: ok (' + cases.length + ' cases)' : 'screen_test: ' + failed + ' failed');
  process.exit(failed === 0 ? 0 : 1);
}

main();
