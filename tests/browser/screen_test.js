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
const CSV_HEADER = 'file,type,vendor,customer,invoice_number,date,date_on_document,due,due_on_document,total,notes';
const XSS = '<img src=x onerror="window.__x=1">';
const STAMP = /^Corvalen \d{4}-\d{2}-\d{2} \d{4}\.(xlsx|csv|json)$/;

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

  // The exports of the detail view come with a later version: they say so plainly.
  await page.click('#btn_md');
  await waitStatus(page, 'Markdown export is not available in this version of Corvalen.');
  const prompts = [];
  page.on('dialog', (d) => { prompts.push([d.message(), d.defaultValue()]); d.accept(d.defaultValue()); });
  await page.click('#btn_skill');
  await waitStatus(page, 'Skill export is not available in this version of Corvalen.');
  assert.deepStrictEqual(prompts, [
    ['Short skill name (letters and dashes):', 'corvalen-docs'],
    ['One-line description for your AI (when should it open this skill?):\n\nA clear sentence helps the AI use the skill at the right time.',
      'Reference material from the documents you read in Corvalen.'],
  ]);
  await page.click('#btn_train');
  await waitStatus(page, 'Training export is not available in this version of Corvalen.');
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
  assert.deepStrictEqual(rows[4].tags, ['Document', 'file not found at /nowhere']);
  assert.strictEqual(await page.$eval('#results_body tr.data-row:nth-child(1) td.empty', (n) => n.title), 'Not found in this document');
  await page.screenshot({ path: path.join(artifacts, 'screen-row-kinds.png') });
  await page.click('#results_body tr.data-row >> nth=4');
  assert.strictEqual(await page.$eval('#preview_box', (n) => n.textContent), 'file not found at /nowhere');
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
  assert.ok(['float', 'int'].includes(out.types[0]), 'total is a number cell: ' + out.types[0]);

  // A third row with a double quote and a lone carriage return, to see the CSV quoting.
  await mockParse(page, [parseAnswer({ document_type: 'receipt', vendor: 'Say "hi"', customer: 'Line one\rLine two', total: '3.50' })]);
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
  assert.ok(lines[1].includes(',"1,234.50",'), lines[1]);
  assert.ok(lines[3].includes(',"Say ""hi""","Line one\rLine two",'), JSON.stringify(lines[3]));

  const json = await download(page, '#btn_json');
  assert.ok(json.name.endsWith('.json') && STAMP.test(json.name), json.name);
  const saved = JSON.parse(fs.readFileSync(json.target, 'utf8'));
  assert.strictEqual(saved.length, 3);
  assert.deepStrictEqual(Object.keys(saved[0]), ['file_name', 'path', 'status', 'fields', 'document_type', 'warnings', 'raw_text']);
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
  assert.strictEqual(clipLines[1].split('\t')[9], '1,234.50');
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
  assert.deepStrictEqual(rows[1].tags, [XSS]);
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

// ---- Running ----------------------------------------------------------------------------------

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
