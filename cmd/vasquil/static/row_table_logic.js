// Row operations of the results table: pure functions on lists of table rows, shared by the page
// (as the global CorvalenRowTable) and by the self-check under node (as a module export).
// None of them changes the list or the rows it is given.
(function (root, factory) {
  'use strict';
  var api = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = api;
  }
  if (root) {
    root.CorvalenRowTable = api;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  // A new list of row copies; each copy owns its own fields object (empty when the row had none),
  // so editing a copy never reaches the original.
  function deepCloneRows(rows) {
    var list = Array.isArray(rows) ? rows : [];
    var out = [];
    for (var i = 0; i < list.length; i++) {
      var row = list[i] && typeof list[i] === 'object' ? list[i] : {};
      var copy = Object.assign({}, row);
      var fields = row.fields && typeof row.fields === 'object' ? row.fields : {};
      copy.fields = Object.assign({}, fields);
      out.push(copy);
    }
    return out;
  }

  // A copy of the list without the row at index; an index outside the list (or not a whole
  // number) gives an unchanged copy.
  function removeRowAt(rows, index) {
    var list = Array.isArray(rows) ? rows.slice() : [];
    if (typeof index === 'number' && Number.isInteger(index) && index >= 0 && index < list.length) {
      list.splice(index, 1);
    }
    return list;
  }

  // An empty list.
  function clearRows() {
    return [];
  }

  // True when both lists are as long and name the same file at every position; a missing name
  // counts as an empty one.
  function rowsEqualOrder(a, b) {
    var x = Array.isArray(a) ? a : [];
    var y = Array.isArray(b) ? b : [];
    if (x.length !== y.length) return false;
    for (var i = 0; i < x.length; i++) {
      var nx = (x[i] && x[i].file_name) || '';
      var ny = (y[i] && y[i].file_name) || '';
      if (String(nx) !== String(ny)) return false;
    }
    return true;
  }

  return {
    deepCloneRows: deepCloneRows,
    removeRowAt: removeRowAt,
    clearRows: clearRows,
    rowsEqualOrder: rowsEqualOrder
  };
});
