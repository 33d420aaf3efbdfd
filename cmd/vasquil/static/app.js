// Corvalen web screen: adds files through /v1/parse, keeps the results table in the page, and
// saves it as Excel (through /v1/export), CSV, JSON or the clipboard. Every text that comes from a
// document or from the service reaches the page through textContent or value, never as markup.
(function () {
  'use strict';

  // ---- Row operations (the shared module, or the same operations inline) --------------------

  var RowTable = window.CorvalenRowTable || {
    deepCloneRows: function (rows) {
      return (Array.isArray(rows) ? rows : []).map(function (r) {
        var copy = Object.assign({}, r || {});
        copy.fields = Object.assign({}, (r && r.fields) || {});
        return copy;
      });
    },
    removeRowAt: function (rows, index) {
      var list = Array.isArray(rows) ? rows.slice() : [];
      if (Number.isInteger(index) && index >= 0 && index < list.length) list.splice(index, 1);
      return list;
    },
    clearRows: function () { return []; },
    rowsEqualOrder: function (a, b) {
      a = Array.isArray(a) ? a : [];
      b = Array.isArray(b) ? b : [];
      if (a.length !== b.length) return false;
      for (var i = 0; i < a.length; i++) {
        if (String((a[i] && a[i].file_name) || '') !== String((b[i] && b[i].file_name) || '')) return false;
      }
      return true;
    }
  };

  var UNDO_MS = 10000;
  var EXPORT_KEYS = ['file', 'type', 'vendor', 'customer', 'invoice_number', 'date', 'date_on_document',
    'due', 'due_on_document', 'total', 'notes'];
  var TYPE_LABELS = {
    invoice: 'Invoice', receipt: 'Receipt', bank_statement: 'Bank statement', letter: 'Letter',
    medical_record: 'Medical record', document: 'Document'
  };
  var MONTHS = ['january', 'february', 'march', 'april', 'may', 'june', 'july', 'august', 'september',
    'october', 'november', 'december'];
  var FILE_TYPES = {
    xlsx: { description: 'Excel workbook', mime: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', ext: '.xlsx' },
    csv: { description: 'CSV file', mime: 'text/csv', ext: '.csv' },
    json: { description: 'JSON file', mime: 'application/json', ext: '.json' },
    mdzip: { description: 'Markdown zip (text + pictures)', mime: 'application/zip', ext: '.zip' },
    md: { description: 'Markdown', mime: 'text/markdown', ext: '.md' },
    skill: { description: 'Skill zip', mime: 'application/zip', ext: '.zip' },
    jsonl: { description: 'Training JSONL', mime: 'application/jsonlines', ext: '.jsonl' }
  };

  var state = {
    rows: [],
    selected: -1,
    undoRows: null,
    undoTimer: null,
    lastAdded: 0,
    lastSaved: 0,
    queue: Promise.resolve()
  };

  function $(id) { return document.getElementById(id); }

  var els = {};
  ['medical_pack', 'btn_excel', 'btn_csv', 'btn_json', 'btn_copy', 'btn_clear_table', 'drop_zone',
    'btn_files', 'btn_folder', 'file_input', 'folder_input', 'status_line', 'progress', 'progress_bar',
    'results_table', 'results_body', 'row_count', 'detail_panel', 'detail_title', 'btn_md', 'btn_skill',
    'btn_train', 'btn_close_detail', 'preview_box', 'fields_list', 'browse_backdrop', 'browse_title',
    'browse_current_path', 'browse_list', 'browse_picked', 'browse_up', 'browse_use', 'browse_cancel',
    'clear_confirm_backdrop', 'clear_confirm_msg', 'clear_confirm_unsaved', 'btn_clear_confirm',
    'btn_clear_keep'].forEach(function (id) { els[id] = $(id); });

  // ---- Small helpers ------------------------------------------------------------------------

  function text(v) {
    if (v === null || v === undefined) return '';
    return typeof v === 'string' ? v : String(v);
  }

  function isBlank(v) { return text(v).trim() === ''; }

  function field(row, key) {
    var f = row && row.fields;
    return f && Object.prototype.hasOwnProperty.call(f, key) ? text(f[key]) : '';
  }

  function el(tag, className, content) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined && content !== null) node.textContent = text(content);
    return node;
  }

  function pad2(n) { return (n < 10 ? '0' : '') + n; }

  // ---- Status line ----------------------------------------------------------------------------

  // kind: "reading" (work in progress), "done", "failed" or "" (a plain message). Every message
  // replaces the one before it, Undo button included.
  function setStatus(message, kind) {
    var line = els.status_line;
    line.textContent = '';
    line.className = 'status' + (kind ? ' is-' + kind : '');
    if (message) line.appendChild(el('span', 'status-text', message));
  }

  function setStatusWithUndo(message) {
    setStatus(message, 'done');
    var btn = el('button', 'btn-link', 'Undo');
    btn.type = 'button';
    btn.id = 'btn_undo';
    btn.title = 'Put the rows back in the table for a few seconds.';
    btn.addEventListener('click', undo);
    els.status_line.appendChild(btn);
  }

  function dropUndoButton() {
    var btn = document.getElementById('btn_undo');
    if (btn && btn.parentNode) btn.parentNode.removeChild(btn);
  }

  function showProgress(done, total) {
    if (total <= 1) { els.progress.hidden = true; return; }
    els.progress.hidden = false;
    els.progress_bar.style.width = Math.round((done / total) * 100) + '%';
  }

  // ---- Row facts ------------------------------------------------------------------------------

  function isNotBill(fields) {
    if (!fields || typeof fields !== 'object' || Object.keys(fields).length === 0) return true;
    var type = text(fields.document_type).trim();
    if (type !== '' && type !== 'invoice' && type !== 'receipt') return true;
    var keys = ['vendor', 'customer', 'invoice_number', 'date', 'due_date', 'total'];
    for (var i = 0; i < keys.length; i++) {
      if (!isBlank(fields[keys[i]])) return false;
    }
    return true;
  }

  function typeLabel(row) {
    var type = field(row, 'document_type');
    return Object.prototype.hasOwnProperty.call(TYPE_LABELS, type) ? TYPE_LABELS[type] : 'Document';
  }

  // Marks every bill whose vendor, invoice number and total (ignoring case and outer spaces)
  // match another bill's; bills with all three empty take no part.
  function markDuplicates(rows) {
    var first = Object.create(null);
    rows.forEach(function (row) { row.duplicate = false; });
    rows.forEach(function (row, i) {
      if (row.not_bill) return;
      var parts = ['vendor', 'invoice_number', 'total'].map(function (k) { return field(row, k).trim().toLowerCase(); });
      if (parts.join('') === '') return;
      var key = parts.join('|');
      if (key in first) {
        row.duplicate = true;
        rows[first[key]].duplicate = true;
      } else {
        first[key] = i;
      }
    });
  }

  // The screen's way of writing a date: year-month-day where the text is plainly one.
  function displayDate(value) {
    var s = text(value).trim();
    if (s === '') return '';
    if (/^\d{4}-\d{2}-\d{2}$/.test(s)) return s;
    var m = /^(\d{1,2})\/(\d{1,2})\/(\d{2,4})$/.exec(s);
    if (m) {
      var year = parseInt(m[3], 10);
      if (year < 100) year += 2000;
      return year + '-' + pad2(parseInt(m[1], 10)) + '-' + pad2(parseInt(m[2], 10));
    }
    m = /^([A-Za-z]+) +(\d{1,2}), *(\d{4})$/.exec(s);
    if (m) {
      var month = MONTHS.indexOf(m[1].toLowerCase());
      if (month >= 0) return m[3] + '-' + pad2(month + 1) + '-' + pad2(parseInt(m[2], 10));
    }
    return s;
  }

  function exportRow(row) {
    return {
      file: text(row.file_name),
      type: typeLabel(row),
      vendor: field(row, 'vendor'),
      customer: field(row, 'customer'),
      invoice_number: field(row, 'invoice_number'),
      date: displayDate(field(row, 'date')),
      date_on_document: field(row, 'date_on_document') || field(row, 'date').trim(),
      due: displayDate(field(row, 'due_date')),
      due_on_document: field(row, 'due_date_on_document') || field(row, 'due_date').trim(),
      total: field(row, 'total'),
      notes: row.duplicate ? 'Duplicate' : ''
    };
  }

  function exportRows() {
    markDuplicates(state.rows);
    return state.rows.map(exportRow);
  }

  // ---- Drawing the table ----------------------------------------------------------------------

  function valueCell(value, className) {
    var td = el('td', className || '');
    if (isBlank(value)) {
      td.classList.add('empty');
      td.textContent = '\u2014';
      td.title = 'Not found in this document';
    } else {
      td.textContent = value;
      td.title = value;
    }
    return td;
  }

  function tag(label, tooltip, extra) {
    var t = el('span', 'tag' + (extra ? ' ' + extra : ''), label);
    t.title = tooltip;
    return t;
  }

  function emptyRow() {
    var tr = el('tr', 'empty-row');
    var td = el('td');
    td.colSpan = 10;
    td.appendChild(el('strong', '', 'No files in the table yet'));
    td.appendChild(el('span', '', 'Drop receipts or invoices above, or choose files or a folder.'));
    tr.appendChild(td);
    return tr;
  }

  function redraw() {
    markDuplicates(state.rows);
    var body = els.results_body;
    var frag = document.createDocumentFragment();
    state.rows.forEach(function (row, index) {
      var tr = el('tr', 'data-row');
      tr.tabIndex = 0;
      tr.dataset.index = String(index);
      if (row.not_bill) tr.classList.add('not-bill');
      if (row.duplicate) tr.classList.add('duplicate');
      if (row.error) tr.classList.add('has-error');
      if (index === state.selected) {
        tr.classList.add('selected');
        tr.setAttribute('aria-selected', 'true');
      }
      var label = typeLabel(row);
      var fileTd = el('td', 'file', row.file_name);
      fileTd.title = text(row.file_name);
      tr.appendChild(fileTd);
      tr.appendChild(valueCell(label, 'type'));
      tr.appendChild(valueCell(field(row, 'vendor'), 'vendor'));
      tr.appendChild(valueCell(field(row, 'customer'), 'customer'));
      tr.appendChild(valueCell(field(row, 'invoice_number'), 'number'));
      tr.appendChild(valueCell(displayDate(field(row, 'date')), 'date'));
      tr.appendChild(valueCell(displayDate(field(row, 'due_date')), 'date due'));
      tr.appendChild(valueCell(field(row, 'total'), 'num total'));

      var notes = el('td', 'notes');
      var tags = el('div', 'tags');
      if (row.not_bill) tags.appendChild(tag(label, 'Document type from the text on the page', 'tag-type'));
      if (row.duplicate) tags.appendChild(tag('Duplicate', 'Same vendor, invoice number and total as another row', 'tag-dup'));
      if (row.error) tags.appendChild(tag(row.error, 'Could not read this file', 'tag-error'));
      notes.appendChild(tags);
      tr.appendChild(notes);

      var removeTd = el('td', 'remove');
      var btn = el('button', 'remove-btn', '\u2715');
      btn.type = 'button';
      btn.title = 'Remove this file from the table.';
      btn.setAttribute('aria-label', 'Remove ' + text(row.file_name) + ' from the table');
      btn.dataset.remove = String(index);
      removeTd.appendChild(btn);
      tr.appendChild(removeTd);
      frag.appendChild(tr);
    });
    if (state.rows.length === 0) frag.appendChild(emptyRow());
    body.textContent = '';
    body.appendChild(frag);
    els.btn_clear_table.disabled = state.rows.length === 0;
    els.row_count.textContent = state.rows.length === 0 ? '' :
      state.rows.length + (state.rows.length === 1 ? ' file' : ' files');
  }

  // ---- Detail view ----------------------------------------------------------------------------

  function safePreviewUrl(url) {
    var u = text(url);
    // Only the service's own preview route, never another scheme or host.
    return /^\/v1\/preview\?/.test(u) ? u : '';
  }

  function showDetail(index) {
    var row = state.rows[index];
    if (!row) return closeDetail();
    state.selected = index;
    els.detail_title.textContent = text(row.file_name);
    els.detail_title.title = text(row.file_name);

    var box = els.preview_box;
    box.textContent = '';
    var url = safePreviewUrl(row.preview_url);
    if (row.preview_kind === 'image' && url) {
      var img = document.createElement('img');
      img.alt = 'Picture of ' + text(row.file_name);
      img.src = url;
      box.appendChild(img);
    } else if (!isBlank(row.raw_text)) {
      box.appendChild(el('pre', '', row.raw_text));
    } else if (row.error) {
      box.appendChild(el('div', 'preview-error', row.error));
    } else {
      box.appendChild(el('div', 'preview-note', 'No preview available.'));
    }

    var list = els.fields_list;
    list.textContent = '';
    var keys = Object.keys(row.fields || {}).sort();
    if (keys.length === 0) {
      var empty = el('div', 'fields-empty');
      empty.appendChild(el('strong', '', 'No fields'));
      empty.appendChild(el('span', '', 'Nothing was found in this document.'));
      list.appendChild(empty);
    } else {
      var dl = document.createElement('dl');
      keys.forEach(function (k) {
        dl.appendChild(el('dt', '', k.replace(/_/g, ' ')));
        dl.appendChild(el('dd', '', text(row.fields[k])));
      });
      list.appendChild(dl);
    }
    var wasHidden = els.detail_panel.hidden;
    var hadFocus = els.results_body.contains(document.activeElement);
    els.detail_panel.hidden = false;
    redraw();
    if (hadFocus) {
      // The table was drawn anew: keep the keyboard on the chosen row.
      var tr = els.results_body.querySelector('tr.selected');
      if (tr) tr.focus({ preventScroll: true });
    }
    if (wasHidden) scrollIntoViewIfNeeded(els.detail_panel);
  }

  function scrollIntoViewIfNeeded(node) {
    var r = node.getBoundingClientRect();
    if (r.top < 0 || r.top > window.innerHeight - 120) {
      node.scrollIntoView({ behavior: 'smooth', block: 'start' });
    }
  }

  function closeDetail() {
    state.selected = -1;
    els.detail_panel.hidden = true;
    redraw();
  }

  // ---- Adding files ---------------------------------------------------------------------------

  function usableFiles(list) {
    var out = [];
    for (var i = 0; i < list.length; i++) {
      var f = list[i];
      if (!f || !f.name || f.name.charAt(0) === '.') continue;
      out.push(f);
    }
    return out;
  }

  function readJSON(res) {
    return res.text().then(function (body) {
      try {
        var v = JSON.parse(body);
        return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
      } catch (e) {
        return {};
      }
    });
  }

  function failedRow(file, message) {
    return {
      file_name: text(file.name), fields: {}, raw_text: '', stored_path: '', preview_kind: 'text',
      preview_url: '', not_bill: true, error: text(message) || 'Could not read this file', duplicate: false
    };
  }

  function uploadOne(file) {
    var form = new FormData();
    form.append('file', file, file.name);
    form.append('include_raw', 'true');
    var url = '/v1/parse' + (els.medical_pack.checked ? '?pack=medical' : '');
    return fetch(url, { method: 'POST', body: form }).then(function (res) {
      return readJSON(res).then(function (body) {
        if (!res.ok) return failedRow(file, typeof body.error === 'string' ? body.error : '');
        var fields = body.fields && typeof body.fields === 'object' && !Array.isArray(body.fields) ? body.fields : {};
        var warnings = Array.isArray(body.warnings) ? body.warnings : [];
        return {
          file_name: text(file.name),
          fields: fields,
          raw_text: typeof body.raw_text === 'string' ? body.raw_text : '',
          stored_path: typeof body.path === 'string' ? body.path : '',
          preview_kind: typeof body.preview_kind === 'string' && body.preview_kind ? body.preview_kind : 'text',
          preview_url: typeof body.preview_url === 'string' ? body.preview_url : '',
          not_bill: isNotBill(fields),
          error: body.status === 'ok' ? '' : text(warnings.length ? warnings[0] : ''),
          duplicate: false
        };
      });
    }).catch(function () {
      return failedRow(file, '');
    });
  }

  // Batches wait for the one before them, so files always reach the service one at a time.
  function addFiles(list) {
    var files = usableFiles(list);
    if (files.length === 0) return state.queue;
    state.queue = state.queue.then(function () {
      setStatus('Reading ' + files.length + ' file(s)\u2026', 'reading');
      showProgress(0, files.length);
      // The batch joins the table when it is complete, so rows removed or cleared meanwhile
      // keep their places and the table never shows half a batch.
      var batch = [];
      return files.reduce(function (p, file) {
        return p.then(function () {
          return uploadOne(file).then(function (row) {
            batch.push(row);
            showProgress(batch.length, files.length);
          });
        });
      }, Promise.resolve()).then(function () {
        showProgress(0, 0);
        state.rows = state.rows.concat(batch);
        redraw();
        state.lastAdded = Date.now();
        setStatus('Done. ' + state.rows.length + ' file(s) in the table.', 'done');
      });
    }).catch(function () {
      // Keeps the queue usable for the next batch whatever went wrong in this one.
      showProgress(0, 0);
      redraw();
      setStatus('Could not read these files.', 'failed');
    });
    return state.queue;
  }

  // Walks dropped folders (every file in them, in the order the browser lists them).
  function entriesToFiles(entries) {
    var files = [];
    var budget = 100000; // an upper bound on entries visited, whatever the folder holds
    function walk(entry) {
      if (!entry || budget-- <= 0) return Promise.resolve();
      if (entry.isFile) {
        return new Promise(function (resolve) {
          entry.file(function (f) { files.push(f); resolve(); }, function () { resolve(); });
        });
      }
      if (entry.isDirectory) {
        var reader = entry.createReader();
        var children = [];
        return new Promise(function (resolve) {
          (function readMore() {
            reader.readEntries(function (batch) {
              if (!batch.length || budget <= 0) return resolve();
              children = children.concat(Array.prototype.slice.call(batch));
              readMore();
            }, function () { resolve(); });
          })();
        }).then(function () {
          return children.reduce(function (p, c) { return p.then(function () { return walk(c); }); }, Promise.resolve());
        });
      }
      return Promise.resolve();
    }
    return entries.reduce(function (p, e) { return p.then(function () { return walk(e); }); }, Promise.resolve())
      .then(function () { return files; });
  }

  function onDrop(ev) {
    ev.preventDefault();
    els.drop_zone.classList.remove('dragging');
    var dt = ev.dataTransfer;
    if (!dt) return;
    var entries = [];
    if (dt.items && dt.items.length && typeof dt.items[0].webkitGetAsEntry === 'function') {
      for (var i = 0; i < dt.items.length; i++) {
        if (dt.items[i].kind !== 'file') continue;
        var entry = dt.items[i].webkitGetAsEntry();
        if (entry) entries.push(entry);
      }
    }
    if (entries.length) {
      entriesToFiles(entries).then(addFiles);
    } else if (dt.files && dt.files.length) {
      addFiles(Array.prototype.slice.call(dt.files));
    }
  }

  // ---- Removing, clearing and undo --------------------------------------------------------------

  function keepUndoCopy() {
    state.undoRows = RowTable.deepCloneRows(state.rows);
    if (state.undoTimer) clearTimeout(state.undoTimer);
    state.undoTimer = setTimeout(function () {
      state.undoRows = null;
      state.undoTimer = null;
      dropUndoButton();
    }, UNDO_MS);
  }

  function removeRow(index) {
    if (index < 0 || index >= state.rows.length) return;
    keepUndoCopy();
    state.rows = RowTable.removeRowAt(state.rows, index);
    if (index === state.selected) {
      state.selected = -1;
      els.detail_panel.hidden = true;
    } else if (index < state.selected) {
      state.selected--;
    }
    redraw();
    setStatusWithUndo('Removed from table.');
  }

  function clearTable() {
    closeClearDialog();
    keepUndoCopy();
    state.rows = RowTable.clearRows();
    state.selected = -1;
    els.detail_panel.hidden = true;
    redraw();
    setStatusWithUndo('Table cleared. Drop the next batch in.');
  }

  function undo() {
    if (!state.undoRows) {
      setStatus('Nothing to undo.', '');
      return;
    }
    state.rows = state.undoRows;
    state.undoRows = null;
    if (state.undoTimer) clearTimeout(state.undoTimer);
    state.undoTimer = null;
    state.selected = -1;
    els.detail_panel.hidden = true;
    redraw();
    setStatus('Restored the table.', 'done');
  }

  function openClearDialog() {
    var n = state.rows.length;
    if (n === 0) return;
    els.clear_confirm_msg.textContent = 'Clear ' + n + ' file' + (n === 1 ? '' : 's') +
      ' from the table? Save first if you still need them.';
    els.clear_confirm_unsaved.hidden = !(state.lastSaved === 0 || state.lastSaved < state.lastAdded);
    els.clear_confirm_backdrop.hidden = false;
    els.btn_clear_keep.focus();
  }

  function closeClearDialog() { els.clear_confirm_backdrop.hidden = true; }

  // ---- Saving ---------------------------------------------------------------------------------

  function stampName(ext) {
    var d = new Date();
    return 'Corvalen ' + d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' +
      pad2(d.getHours()) + pad2(d.getMinutes()) + '.' + ext;
  }

  function markSaved() { state.lastSaved = Date.now(); }

  function download(blob, name) {
    var url = URL.createObjectURL(blob);
    var a = document.createElement('a');
    a.href = url;
    a.download = name;
    a.rel = 'noopener';
    document.body.appendChild(a);
    a.click();
    document.body.removeChild(a);
    setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
    markSaved();
    setStatus('Saved ' + name + ' to your downloads.', 'done');
  }

  // Offers the browser's save dialog where there is one; closing it saves nothing. Without a
  // dialog, or when it fails for another reason, the file is downloaded under the suggested name.
  function saveFile(blob, name, kind) {
    var type = FILE_TYPES[kind];
    if (typeof window.showSaveFilePicker !== 'function') {
      download(blob, name);
      return Promise.resolve();
    }
    var accept = {};
    accept[type.mime] = [type.ext];
    var handle;
    return Promise.resolve().then(function () {
      return window.showSaveFilePicker({ suggestedName: name, types: [{ description: type.description, accept: accept }] });
    }).then(function (h) {
      handle = h;
      return handle.createWritable();
    }).then(function (w) {
      return Promise.resolve(w.write(blob)).then(function () { return w.close(); });
    }).then(function () {
      markSaved();
      setStatus('Saved ' + text((handle && handle.name) || name) + '.', 'done');
    }, function (err) {
      if (err && err.name === 'AbortError') return;
      download(blob, name);
    });
  }

  function needRows() {
    if (state.rows.length > 0) return true;
    setStatus('Add some files first.', 'failed');
    return false;
  }

  function withBusy(button, work) {
    button.disabled = true;
    return Promise.resolve().then(work).then(function () { button.disabled = false; },
      function () { button.disabled = false; });
  }

  function saveExcel() {
    if (!needRows()) return;
    var rows = exportRows();
    var name = stampName('xlsx');
    withBusy(els.btn_excel, function () {
      setStatus('Building Excel file\u2026', 'reading');
      return fetch('/v1/export?format=xlsx', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(rows)
      }).then(function (res) {
        if (!res.ok) throw new Error('export failed');
        return res.blob();
      }).then(function (blob) {
        return saveFile(new Blob([blob], { type: FILE_TYPES.xlsx.mime }), name, 'xlsx');
      }).catch(function () {
        setStatus('Could not build Excel file.', 'failed');
      });
    });
  }

  // Quotes a value that holds a comma, a double quote, a line feed or a carriage return.
  function csvValue(v) {
    var s = text(v);
    return /[",\n\r]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
  }

  function buildCSV() {
    var lines = [EXPORT_KEYS.join(',')];
    exportRows().forEach(function (r) {
      lines.push(EXPORT_KEYS.map(function (k) { return csvValue(r[k]); }).join(','));
    });
    return lines.join('\r\n');
  }

  function saveCSV() {
    if (!needRows()) return;
    saveFile(new Blob([buildCSV()], { type: 'text/csv;charset=utf-8' }), stampName('csv'), 'csv');
  }

  function saveJSON() {
    if (!needRows()) return;
    var list = state.rows.map(function (row) {
      return {
        file_name: text(row.file_name),
        path: text(row.stored_path),
        status: row.error ? 'failed' : 'ok',
        fields: row.fields || {},
        document_type: field(row, 'document_type'),
        warnings: row.error ? [row.error] : [],
        raw_text: text(row.raw_text)
      };
    });
    saveFile(new Blob([JSON.stringify(list, null, 2)], { type: 'application/json' }), stampName('json'), 'json');
  }

  // Tabs and line breaks inside a value would split the pasted cell, so they become spaces.
  function tsvValue(v) { return text(v).replace(/[\t\r\n]+/g, ' '); }

  function copyTable() {
    if (!needRows()) return;
    var lines = [EXPORT_KEYS.join('\t')];
    exportRows().forEach(function (r) {
      lines.push(EXPORT_KEYS.map(function (k) { return tsvValue(r[k]); }).join('\t'));
    });
    var n = state.rows.length;
    var clip = navigator.clipboard;
    var p = clip && typeof clip.writeText === 'function' ? Promise.resolve().then(function () { return clip.writeText(lines.join('\n')); })
      : Promise.reject(new Error('no clipboard'));
    p.then(function () {
      markSaved();
      setStatus('Copied ' + n + ' rows. Paste into any spreadsheet.', 'done');
    }, function () {
      setStatus('Could not copy to the clipboard.', 'failed');
    });
  }

  // ---- Exports of the detail view ---------------------------------------------------------------

  // The export routes arrive with a later part of the program; until then the service answers
  // them with its plain 404 page.
  function routeMissing(res, body) {
    return res.status === 404 && text(body).trim() === '404 page not found';
  }

  function notAvailable(what) {
    setStatus(what + ' export is not available in this version of Corvalen.', 'failed');
  }

  function baseName(name) {
    var s = text(name);
    var dot = s.lastIndexOf('.');
    return dot > 0 ? s.slice(0, dot) : s;
  }

  function storedPaths() {
    return state.rows.map(function (r) { return text(r.stored_path); }).filter(function (p) { return p !== ''; });
  }

  // Sends a request and hands back the answer and its bytes; a 404 of a missing route is told apart.
  function fetchFile(url, options) {
    return fetch(url, options).then(function (res) {
      if (res.ok) return res.blob().then(function (blob) { return { res: res, blob: blob }; });
      return res.text().then(function (body) {
        var err = new Error('request failed');
        err.missing = routeMissing(res, body);
        throw err;
      });
    });
  }

  function saveMarkdown() {
    var row = state.rows[state.selected];
    if (!row || isBlank(row.stored_path)) {
      setStatus('Open a document from the table first.', 'failed');
      return;
    }
    withBusy(els.btn_md, function () {
      setStatus('Building Markdown\u2026', 'reading');
      return fetchFile('/v1/markdown?path=' + encodeURIComponent(row.stored_path), { method: 'GET' }).then(function (r) {
        var ct = r.res.headers.get('Content-Type') || '';
        if (ct.indexOf('zip') >= 0) {
          return saveFile(new Blob([r.blob], { type: 'application/zip' }), baseName(row.file_name) + '-markdown.zip', 'mdzip');
        }
        return saveFile(new Blob([r.blob], { type: 'text/markdown' }), baseName(row.file_name) + '.md', 'md');
      }).catch(function (err) {
        if (err && err.missing) return notAvailable('Markdown');
        setStatus('Could not build Markdown.', 'failed');
      });
    });
  }

  function makeSkill() {
    var paths = storedPaths();
    if (paths.length === 0) {
      setStatus('Add some files first.', 'failed');
      return;
    }
    var name = window.prompt('Short skill name (letters and dashes):', 'corvalen-docs');
    if (name === null || name.trim() === '') return;
    name = name.trim();
    var description = window.prompt('One-line description for your AI (when should it open this skill?):\n\n' +
      'A clear sentence helps the AI use the skill at the right time.', 'Reference material from the documents you read in Corvalen.');
    if (description === null) description = '';
    withBusy(els.btn_skill, function () {
      setStatus('Building skill\u2026', 'reading');
      return fetchFile('/v1/skill', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ paths: paths, name: name, description: description })
      }).then(function (r) {
        return saveFile(new Blob([r.blob], { type: 'application/zip' }), name + '-skill.zip', 'skill');
      }).catch(function (err) {
        if (err && err.missing) return notAvailable('Skill');
        setStatus('Could not build skill.', 'failed');
      });
    });
  }

  function saveTraining() {
    var paths = storedPaths();
    if (paths.length === 0) {
      setStatus('Add some files first.', 'failed');
      return;
    }
    withBusy(els.btn_train, function () {
      setStatus('Building training file\u2026', 'reading');
      return fetchFile('/v1/train', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ paths: paths, words: 800 })
      }).then(function (r) {
        return saveFile(new Blob([r.blob], { type: 'application/jsonlines' }), stampName('jsonl'), 'jsonl');
      }).catch(function (err) {
        if (err && err.missing) return notAvailable('Training');
        setStatus('Could not build training file.', 'failed');
      });
    });
  }

  // ---- Folder and PDF picker --------------------------------------------------------------------

  var picker = { target: null, kind: 'folder', path: '', parent: '', picked: '', seq: 0 };

  function getJSON(url) {
    return fetch(url).then(function (res) {
      if (!res.ok) throw new Error('status ' + res.status);
      return res.json();
    });
  }

  function pickerNote(message, failed) {
    els.browse_list.appendChild(el('div', 'browse-note' + (failed ? ' is-failed' : ''), message));
  }

  function updateUseButton() {
    if (picker.kind === 'pdf') {
      els.browse_use.textContent = 'Use this file';
      els.browse_use.disabled = picker.picked === '';
    } else {
      els.browse_use.textContent = 'Use this folder';
      els.browse_use.disabled = false;
    }
  }

  function listFolder(path) {
    var seq = ++picker.seq;
    var url = '/v1/browse?kind=' + (picker.kind === 'pdf' ? 'pdf' : 'folder') +
      (path ? '&path=' + encodeURIComponent(path) : '');
    return getJSON(url).then(function (listing) {
      if (seq !== picker.seq) return listing;
      picker.path = text(listing.path);
      picker.parent = text(listing.parent);
      picker.picked = '';
      els.browse_picked.hidden = true;
      els.browse_current_path.textContent = picker.path;
      els.browse_up.disabled = picker.parent === '';
      els.browse_list.textContent = '';
      var dirs = Array.isArray(listing.dirs) ? listing.dirs : [];
      var files = Array.isArray(listing.files) ? listing.files : [];
      dirs.forEach(function (name) {
        var b = el('button', 'browse-item is-dir', text(name) + '/');
        b.type = 'button';
        b.addEventListener('click', function () {
          listFolder(picker.path.replace(/[\/\\]+$/, '') + '/' + text(name));
        });
        els.browse_list.appendChild(b);
      });
      if (picker.kind === 'pdf') {
        files.forEach(function (name) {
          var full = picker.path.replace(/[\/\\]+$/, '') + '/' + text(name);
          var b = el('button', 'browse-item is-file', name);
          b.type = 'button';
          b.addEventListener('click', function () {
            picker.picked = full;
            Array.prototype.forEach.call(els.browse_list.querySelectorAll('.is-picked'), function (n) { n.classList.remove('is-picked'); });
            b.classList.add('is-picked');
            els.browse_picked.textContent = full;
            els.browse_picked.hidden = false;
            updateUseButton();
          });
          els.browse_list.appendChild(b);
        });
        if (files.length === 0) pickerNote('No PDF files here.');
      } else if (dirs.length === 0) {
        pickerNote('No folders here.');
      }
      updateUseButton();
      return listing;
    }).catch(function () {
      if (seq !== picker.seq) return null;
      els.browse_list.textContent = '';
      pickerNote('Could not list that folder.', true);
      return null;
    });
  }

  function openPicker(targetId, kind) {
    var target = document.getElementById(targetId);
    if (!target) return;
    picker.target = target;
    picker.kind = kind === 'pdf' ? 'pdf' : 'folder';
    picker.picked = '';
    picker.path = '';
    picker.parent = '';
    els.browse_title.textContent = picker.kind === 'pdf' ? 'Pick a PDF' : 'Pick a folder';
    els.browse_current_path.textContent = '';
    els.browse_list.textContent = '';
    els.browse_picked.hidden = true;
    els.browse_up.disabled = true;
    updateUseButton();
    els.browse_backdrop.hidden = false;
    var start = text(target.value).trim();
    var first = start ? Promise.resolve(start) : getJSON('/v1/browse/home').then(function (v) {
      return text(v && v.path);
    }, function () { return ''; });
    first.then(listFolder);
  }

  function closePicker() {
    els.browse_backdrop.hidden = true;
    picker.seq++;
  }

  function pickerUp() {
    if (!picker.parent) return;
    listFolder(picker.path).then(function (listing) {
      if (listing && text(listing.parent)) listFolder(text(listing.parent));
    });
  }

  function pickerUse() {
    var target = picker.target;
    if (!target) return closePicker();
    var value = picker.kind === 'pdf' && picker.picked ? picker.picked : picker.path;
    if (picker.kind === 'pdf' && !picker.picked) return;
    target.value = value;
    target.dispatchEvent(new Event('input', { bubbles: true }));
    target.dispatchEvent(new Event('change', { bubbles: true }));
    closePicker();
  }

  // ---- Screenshot modes -----------------------------------------------------------------------

  var DEMO_TEXT_1 = 'INVOICE\n\nNorthwind Traders\n12 Harbor Road, Springfield\n\nBill To: Harbor Bakery\n' +
    'Invoice Number: INV-1042\nInvoice Date: 3/7/24\nDue Date: April 6, 2024\n\n' +
    'Description            Qty     Amount\nBread flour, 25 kg      40  $1,080.00\nDelivery                 1     $154.50\n\n' +
    'Total: $1,234.50\n';
  var DEMO_TEXT_2 = 'Blue Ridge Office Supply\nINVOICE\n\nCustomer: Harbor Bakery\nInvoice # BR-20931\n' +
    'Date: 2024-03-12\nPayment due: 2024-04-11\n\nPrinter paper, 10 reams     $62.40\nToner cartridge              $89.95\n\n' +
    'Amount due: $152.35\n';

  function demoRow(name, fields, raw) {
    return {
      file_name: name, fields: fields, raw_text: raw, stored_path: 'demo/' + name, preview_kind: 'text',
      preview_url: '', not_bill: isNotBill(fields), error: '', duplicate: false
    };
  }

  function demoRows() {
    return [
      demoRow('northwind-invoice-1042.pdf', {
        document_type: 'invoice', vendor: 'Northwind Traders', customer: 'Harbor Bakery', invoice_number: 'INV-1042',
        date: '3/7/24', due_date: 'April 6, 2024', total: '$1,234.50'
      }, DEMO_TEXT_1),
      demoRow('blue-ridge-BR-20931.pdf', {
        document_type: 'invoice', vendor: 'Blue Ridge Office Supply', customer: 'Harbor Bakery', invoice_number: 'BR-20931',
        date: '2024-03-12', due_date: '2024-04-11', total: '$152.35'
      }, DEMO_TEXT_2)
    ];
  }

  function batchRows() {
    var vendors = ['Northwind Traders', 'Blue Ridge Office Supply', 'Cedar & Pine Hardware', 'Lakeside Utilities',
      'Metro Fuel Co.', 'Greenleaf Grocers'];
    var rows = [];
    for (var i = 1; i <= 24; i++) {
      var name = 'receipt_batch_' + pad2(i) + '.pdf';
      var cents = 1250 + i * 4373 % 90000;
      var fields = {
        document_type: i % 3 === 0 ? 'receipt' : 'invoice',
        vendor: vendors[i % vendors.length],
        customer: 'Harbor Bakery',
        invoice_number: 'INV-' + (2400 + i),
        date: (1 + i % 12) + '/' + (1 + (i * 7) % 28) + '/24',
        total: (cents / 100).toFixed(2)
      };
      rows.push(demoRow(name, fields, 'Receipt ' + i + '\n' + fields.vendor + '\nTotal: ' + fields.total + '\n'));
    }
    return rows;
  }

  function startScreenshotMode() {
    var params = new URLSearchParams(window.location.search);
    if (params.get('demo') === '1') {
      state.rows = demoRows();
      state.lastAdded = Date.now();
      redraw();
      showDetail(0);
      setStatus('Demo: two sample invoices, nothing was sent anywhere.', 'done');
      return true;
    }
    var mode = params.get('close_demo');
    if (mode === null) return false;
    if (['1', 'loaded', 'confirm', 'cleared'].indexOf(mode) < 0) return false;
    state.rows = batchRows();
    state.lastAdded = Date.now();
    redraw();
    if (mode === 'confirm') {
      setStatus('Screenshot mode (confirm): 24 sample rows, clear dialog open.', 'done');
      openClearDialog();
    } else if (mode === 'cleared') {
      clearTable();
      setStatusWithUndo('Screenshot mode (cleared): Table cleared. Drop the next batch in.');
    } else {
      showDetail(0);
      setStatus('Screenshot mode (loaded): 24 sample rows.', 'done');
    }
    return true;
  }

  // ---- Wiring -----------------------------------------------------------------------------------

  function rowIndexOf(node) {
    var tr = node && node.closest ? node.closest('tr.data-row') : null;
    return tr ? parseInt(tr.dataset.index, 10) : -1;
  }

  els.results_body.addEventListener('click', function (ev) {
    var btn = ev.target.closest ? ev.target.closest('button[data-remove]') : null;
    if (btn) {
      ev.stopPropagation();
      removeRow(parseInt(btn.dataset.remove, 10));
      return;
    }
    var index = rowIndexOf(ev.target);
    if (index >= 0) showDetail(index);
  });
  els.results_body.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Enter' && ev.key !== ' ') return;
    if (ev.target.closest && ev.target.closest('button')) return;
    var index = rowIndexOf(ev.target);
    if (index >= 0) {
      ev.preventDefault();
      showDetail(index);
    }
  });

  els.btn_files.addEventListener('click', function () { els.file_input.click(); });
  els.btn_folder.addEventListener('click', function () { els.folder_input.click(); });
  [els.file_input, els.folder_input].forEach(function (input) {
    input.addEventListener('change', function () {
      var files = Array.prototype.slice.call(input.files || []);
      input.value = '';
      addFiles(files);
    });
  });

  var dragDepth = 0;
  els.drop_zone.addEventListener('dragenter', function (ev) {
    ev.preventDefault();
    dragDepth++;
    els.drop_zone.classList.add('dragging');
  });
  els.drop_zone.addEventListener('dragover', function (ev) {
    ev.preventDefault();
    if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'copy';
  });
  els.drop_zone.addEventListener('dragleave', function () {
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0) els.drop_zone.classList.remove('dragging');
  });
  els.drop_zone.addEventListener('drop', function (ev) {
    dragDepth = 0;
    onDrop(ev);
  });
  // A file dropped beside the zone must not make the browser leave the page to show it.
  window.addEventListener('dragover', function (ev) { ev.preventDefault(); });
  window.addEventListener('drop', function (ev) { ev.preventDefault(); });

  els.btn_excel.addEventListener('click', saveExcel);
  els.btn_csv.addEventListener('click', saveCSV);
  els.btn_json.addEventListener('click', saveJSON);
  els.btn_copy.addEventListener('click', copyTable);
  els.btn_clear_table.addEventListener('click', openClearDialog);
  els.btn_clear_confirm.addEventListener('click', clearTable);
  els.btn_clear_keep.addEventListener('click', closeClearDialog);
  els.clear_confirm_backdrop.addEventListener('click', function (ev) {
    if (ev.target === els.clear_confirm_backdrop) closeClearDialog();
  });

  els.btn_md.addEventListener('click', saveMarkdown);
  els.btn_skill.addEventListener('click', makeSkill);
  els.btn_train.addEventListener('click', saveTraining);
  els.btn_close_detail.addEventListener('click', closeDetail);

  document.addEventListener('click', function (ev) {
    var opener = ev.target.closest ? ev.target.closest('[data-browse-for]') : null;
    if (!opener) return;
    ev.preventDefault();
    openPicker(opener.getAttribute('data-browse-for'), opener.getAttribute('data-browse-kind'));
  });
  els.browse_up.addEventListener('click', pickerUp);
  els.browse_use.addEventListener('click', pickerUse);
  els.browse_cancel.addEventListener('click', closePicker);
  els.browse_backdrop.addEventListener('click', function (ev) {
    if (ev.target === els.browse_backdrop) closePicker();
  });

  document.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Escape') return;
    if (!els.clear_confirm_backdrop.hidden) closeClearDialog();
    else if (!els.browse_backdrop.hidden) closePicker();
  });

  // Jump buttons of the header show only for the panels this page carries.
  Array.prototype.forEach.call(document.querySelectorAll('[data-jump]'), function (btn) {
    var panel = document.getElementById(btn.getAttribute('data-jump'));
    if (!panel) return;
    btn.hidden = false;
    btn.addEventListener('click', function () {
      panel.scrollIntoView({ behavior: 'smooth', block: 'start' });
      var box = panel.querySelector('input, select, textarea');
      if (box) box.focus({ preventScroll: true });
    });
  });

  redraw();
  startScreenshotMode();
})();
