// Self-check of the results table's row operations, run with node. Exits non-zero on the first
// failed check and prints "row_table_logic_test: ok" when all pass.
'use strict';

const assert = require('assert');
const path = require('path');

const table = require(path.join(__dirname, 'row_table_logic.js'));

function row(name, fields) {
  return { file_name: name, fields: fields, error: '' };
}

const checks = [
  ['registers the global as well as the export', () => {
    assert.strictEqual(globalThis.CorvalenRowTable, table);
    for (const op of ['deepCloneRows', 'removeRowAt', 'clearRows', 'rowsEqualOrder']) {
      assert.strictEqual(typeof table[op], 'function', op);
    }
  }],
  ['deepCloneRows copies rows and their fields', () => {
    const rows = [row('a.pdf', { vendor: 'Acme' }), row('b.pdf', { total: '12.00' })];
    const copy = table.deepCloneRows(rows);
    assert.deepStrictEqual(copy, rows);
    assert.notStrictEqual(copy, rows);
    copy[0].fields.vendor = 'Changed';
    copy[1].file_name = 'renamed.pdf';
    copy.push(row('c.pdf', {}));
    assert.strictEqual(rows[0].fields.vendor, 'Acme');
    assert.strictEqual(rows[1].file_name, 'b.pdf');
    assert.strictEqual(rows.length, 2);
  }],
  ['deepCloneRows gives a row without fields an empty object', () => {
    const copy = table.deepCloneRows([{ file_name: 'x.txt' }, { file_name: 'y.txt', fields: null }]);
    assert.deepStrictEqual(copy[0].fields, {});
    assert.deepStrictEqual(copy[1].fields, {});
    assert.deepStrictEqual(table.deepCloneRows(undefined), []);
  }],
  ['removeRowAt drops one row and leaves the input alone', () => {
    const rows = [row('a', {}), row('b', {}), row('c', {})];
    const out = table.removeRowAt(rows, 1);
    assert.deepStrictEqual(out.map((r) => r.file_name), ['a', 'c']);
    assert.strictEqual(rows.length, 3);
    assert.strictEqual(out[0], rows[0]);
  }],
  ['removeRowAt with an index outside the list gives an unchanged copy', () => {
    const rows = [row('a', {}), row('b', {})];
    for (const index of [-1, 2, 99, 0.5, NaN, '1', undefined]) {
      const out = table.removeRowAt(rows, index);
      assert.notStrictEqual(out, rows);
      assert.deepStrictEqual(out.map((r) => r.file_name), ['a', 'b'], String(index));
    }
  }],
  ['clearRows gives a new empty list', () => {
    const a = table.clearRows();
    const b = table.clearRows();
    assert.deepStrictEqual(a, []);
    assert.notStrictEqual(a, b);
  }],
  ['rowsEqualOrder compares names position by position', () => {
    const cases = [
      [[], [], true],
      [[row('a', {}), row('b', {})], [row('a', { vendor: 'x' }), row('b', {})], true],
      [[row('a', {}), row('b', {})], [row('b', {}), row('a', {})], false],
      [[row('a', {})], [row('a', {}), row('b', {})], false],
      [[{ fields: {} }], [{ file_name: '' }], true],
      [[{ file_name: 'a' }], [{}], false],
      [null, [], true],
    ];
    for (const [a, b, want] of cases) {
      assert.strictEqual(table.rowsEqualOrder(a, b), want, JSON.stringify([a, b]));
    }
  }],
  ['remove then restore from a deep copy brings the order back', () => {
    const rows = [row('a', {}), row('b', {}), row('c', {})];
    const undo = table.deepCloneRows(rows);
    const removed = table.removeRowAt(rows, 1);
    assert.ok(!table.rowsEqualOrder(removed, rows));
    assert.ok(table.rowsEqualOrder(undo, rows));
  }],
];

let failed = 0;
for (const [name, fn] of checks) {
  try {
    fn();
  } catch (err) {
    failed++;
    console.error('FAIL ' + name + ': ' + (err && err.message));
  }
}
if (failed > 0) {
  console.error('row_table_logic_test: ' + failed + ' check(s) failed');
  process.exit(1);
}
console.log('row_table_logic_test: ok');
